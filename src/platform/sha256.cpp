/*
 * Computes SHA-256 through one OpenSSL context per object, which the constructor starts, update
 * feeds and hex finishes. The free functions run that whole sequence over a single buffer.
 */
#include "platform/sha256.hpp"

namespace pixmoor::platform {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::span<const char> bytes) {
  EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
}

ContentDigest Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_, digest, &length);
  static constexpr char digits[] = "0123456789abcdef";
  ContentDigest out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // The high half goes first, so byte 0xA7 gives "a7" and the 32 digest bytes give 64
    // characters.
    out.push_back(digits[digest[i] >> 4]);
    out.push_back(digits[digest[i] & 15]);
  }
  return out;
}

ContentDigest sha256_hex(std::span<const std::uint8_t> bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.hex();
}

ContentDigest sha256_hex(std::string_view bytes) {
  Sha256 sha;
  // A string_view converts only to the span of char, which selects that overload.
  sha.update(bytes);
  return sha.hex();
}

}  // namespace pixmoor::platform
