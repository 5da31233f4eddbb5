#pragma once
// SHA-256, the digest every content check of the program uses: archive identities,
// phone pulls and geo pack payloads.

#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pixmoor::platform {

// A SHA-256 digest as 64 lower-case hexadecimal characters.
using ContentDigest = std::string;

// A digest fed piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const char> bytes);
  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything fed so far; the object is spent afterwards.
  ContentDigest hex();

 private:
  EVP_MD_CTX* ctx_;
};

ContentDigest sha256_hex(std::span<const std::uint8_t> bytes);
ContentDigest sha256_hex(std::string_view bytes);

}  // namespace pixmoor::platform
