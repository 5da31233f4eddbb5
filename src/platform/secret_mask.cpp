#include "platform/secret_mask.hpp"

#include <openssl/rand.h>

#include "platform/sha256.hpp"

namespace pixmoor::platform {

SecretMask::SecretMask(std::string_view secret) : length_(secret.size()) {
  if (secret.empty()) return;
  // Without random bytes the zero salt still finds the secret; it only guards the
  // digest against tables made in advance.
  (void)RAND_bytes(salt_.data(), static_cast<int>(salt_.size()));
  digest_ = digest_of(secret);
}

std::string SecretMask::digest_of(std::string_view candidate) const {
  Sha256 sha;
  sha.update(std::span<const std::uint8_t>(salt_));
  sha.update(std::span<const char>(candidate));
  return sha.hex();
}

std::string SecretMask::hide(std::string_view text) const {
  if (length_ == 0) return std::string(text);
  std::string shown;
  std::size_t at = 0;
  while (at < text.size()) {
    if (text.size() - at >= length_ && digest_of(text.substr(at, length_)) == digest_) {
      shown += "***";
      at += length_;
    } else {
      shown += text[at++];
    }
  }
  return shown;
}

}  // namespace pixmoor::platform
