/*
 * Reads a pairing record from a property list and brings its certificates into one form. The raw
 * parser checks the fields and moves them into a record. The second stage wraps each certificate
 * as PEM, whatever form it was stored in, and decodes that to DER. Private keys are kept in
 * SecretBytes, which overwrites its buffer before letting it go.
 */
#include "phonewire/pairing.hpp"

#include <openssl/crypto.h>

#include "codec.hpp"
#include "pem.hpp"
#include "plist_fields.hpp"

namespace phonewire {

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
  // A moved-from vector is only guaranteed to be valid, so the source is wiped to leave it
  // definitely empty.
  other.wipe();
}

SecretBytes& SecretBytes::operator=(SecretBytes other) noexcept {
  // The old bytes must be overwritten first, because the vector assignment below would release
  // their buffer as it stands.
  wipe();
  bytes_ = std::move(other.bytes_);
  return *this;
}

SecretBytes::~SecretBytes() { wipe(); }

void SecretBytes::wipe() {
  // An ordinary memset on memory about to be released may be optimised away; OPENSSL_cleanse is
  // not. It must run before clear, which sets the size to zero.
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

namespace {

DeviceLinkError parse_failure() {
  return DeviceLinkError::unexpected("failed to parse raw pairing file from bytes");
}

// Unicode White_Space, decoded from UTF-8 at `text[i]`; sets `length`.
bool is_white_space_at(std::string_view text, std::size_t i, std::size_t& length) {
  static constexpr std::string_view multi_byte[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  const char c = text[i];
  if (c == ' ' || (c >= '\t' && c <= '\r')) {
    length = 1;
    return true;
  }
  for (const std::string_view space : multi_byte) {
    // A prefix comparison on the remaining text cannot read past its end, so a sequence cut short
    // simply fails to match.
    if (text.substr(i).starts_with(space)) {
      length = space.size();
      return true;
    }
  }
  return false;
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

// The text without LF, CR and space when it is only base64 and white space.
std::optional<std::vector<std::string>> bare_base64_characters(std::string_view text) {
  // This sorts out most binary input early. A DER certificate commonly starts with 30 82, and 82
  // cannot start a UTF-8 character.
  if (!plist::is_valid_utf8(text)) return std::nullopt;
  // One element holds one whole character, so the later wrapping at 64 counts characters and
  // cannot split a multi-byte one.
  std::vector<std::string> characters;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    if (is_base64_char(text[i])) {
      characters.emplace_back(1, text[i]);
    } else if (is_white_space_at(text, i, length)) {
      if (text[i] != '\n' && text[i] != '\r' && text[i] != ' ')
        characters.emplace_back(text.substr(i, length));
    } else {
      return std::nullopt;
    }
    i += length;
  }
  return characters;
}

}  // namespace

// Handles three stored forms: PEM text is returned unchanged, bare base64 text is wrapped again,
// and other bytes are taken as binary and encoded first.
std::string normalize_certificate_pem(std::span<const std::uint8_t> stored) {
  const std::string_view text = detail::as_text(stored);
  if (plist::is_valid_utf8(text) && text.find("-----BEGIN") != std::string_view::npos &&
      text.find("-----END") != std::string_view::npos) {
    return std::string(text);
  }
  std::vector<std::string> characters;
  if (auto bare = bare_base64_characters(text)) {
    characters = std::move(*bare);
  } else {
    for (const char c : detail::base64_encode(stored)) characters.emplace_back(1, c);
  }
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  // Empty input still gives a body line, and find_pem_section then rejects the section because it
  // decodes to nothing.
  if (characters.empty()) pem += '\n';
  for (std::size_t i = 0; i < characters.size(); ++i) {
    pem += characters[i];
    // The two conditions share one newline, so 64 characters end with a single break, while 65
    // give lines of 64 and 1.
    if (i % 64 == 63 || i + 1 == characters.size()) pem += '\n';
  }
  pem += "-----END CERTIFICATE-----";
  return pem;
}

DeviceResult<RawPairingRecord> parse_raw_pairing_record(std::span<const std::uint8_t> bytes) {
  auto value = plist::read(bytes);
  if (!value) return std::unexpected(parse_failure());
  const auto* dict = value->get_if<plist::Dict>();
  if (!dict) return std::unexpected(parse_failure());
  auto device_certificate = detail::data_field(*dict, "DeviceCertificate");
  auto host_private_key = detail::data_field(*dict, "HostPrivateKey");
  auto host_certificate = detail::data_field(*dict, "HostCertificate");
  auto root_private_key = detail::data_field(*dict, "RootPrivateKey");
  auto root_certificate = detail::data_field(*dict, "RootCertificate");
  auto system_buid = detail::text_field(*dict, "SystemBUID");
  auto host_id = detail::text_field(*dict, "HostID");
  auto escrow_bag = detail::data_field(*dict, "EscrowBag");
  auto wifi_mac_address = detail::text_field(*dict, "WiFiMACAddress");
  auto udid = detail::text_field(*dict, "UDID");
  // These eight fields are required; a missing one and one of the wrong type fail alike.
  if (!device_certificate || !host_private_key || !host_certificate || !root_private_key ||
      !root_certificate || !system_buid || !host_id || !wifi_mac_address) {
    return std::unexpected(parse_failure());
  }
  // EscrowBag and UDID may be missing, but one that is present with the wrong type still fails the
  // whole record.
  if ((!escrow_bag && escrow_bag.error() == detail::FieldError::wrong) ||
      (!udid && udid.error() == detail::FieldError::wrong)) {
    return std::unexpected(parse_failure());
  }
  RawPairingRecord record;
  record.device_certificate = std::move(*device_certificate);
  record.host_private_key = SecretBytes(std::move(*host_private_key));
  record.host_certificate = std::move(*host_certificate);
  record.root_private_key = SecretBytes(std::move(*root_private_key));
  record.root_certificate = std::move(*root_certificate);
  record.system_buid = std::move(*system_buid);
  record.host_id = std::move(*host_id);
  if (escrow_bag) record.escrow_bag = std::move(*escrow_bag);
  record.wifi_mac_address = std::move(*wifi_mac_address);
  if (udid) record.udid = std::move(*udid);
  return record;
}

DeviceResult<PairingRecord> pairing_record_from_bytes(std::span<const std::uint8_t> bytes) {
  auto record = parse_raw_pairing_record(bytes);
  if (!record) return record;
  // Pointers to the members let the loop replace each certificate in place, from its stored form
  // to DER.
  for (std::vector<std::uint8_t>* certificate :
       {&record->device_certificate, &record->host_certificate, &record->root_certificate}) {
    const std::string pem = normalize_certificate_pem(*certificate);
    auto section = detail::find_pem_section(pem, {"CERTIFICATE"});
    // One certificate that cannot be decoded rejects the whole record.
    if (!section)
      return std::unexpected(
          DeviceLinkError::unexpected("failed to convert raw pairing file into pairing file"));
    *certificate = std::move(section->der);
  }
  return record;
}

}  // namespace phonewire
