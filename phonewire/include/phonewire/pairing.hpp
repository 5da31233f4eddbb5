#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "phonewire/error.hpp"

namespace phonewire {

// Key material that is wiped when released and has no text form, so it can
// never end up in a log or a formatted message.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes other) noexcept;
  ~SecretBytes();

  std::span<const std::uint8_t> view() const { return bytes_; }
  bool operator==(const SecretBytes& other) const { return bytes_ == other.bytes_; }

 private:
  void wipe();
  std::vector<std::uint8_t> bytes_;
};

// A phone's pairing record as the multiplexer keeps it; held in memory only.
struct PairingRecord {
  std::vector<std::uint8_t> device_certificate;  // DER
  SecretBytes host_private_key;                  // as stored (PEM)
  std::vector<std::uint8_t> host_certificate;    // DER
  SecretBytes root_private_key;                  // as stored
  std::vector<std::uint8_t> root_certificate;    // DER
  std::string system_buid;
  std::string host_id;
  std::optional<std::vector<std::uint8_t>> escrow_bag;
  std::string wifi_mac_address;
  std::optional<std::string> udid;
};

// The ten values as stored, certificates not yet normalised.
using RawPairingRecord = PairingRecord;

DeviceResult<RawPairingRecord> parse_raw_pairing_record(std::span<const std::uint8_t> bytes);
DeviceResult<PairingRecord> pairing_record_from_bytes(std::span<const std::uint8_t> bytes);
// PEM text for a certificate stored as PEM, raw DER or bare base64.
std::string normalize_certificate_pem(std::span<const std::uint8_t> stored);

}  // namespace phonewire
