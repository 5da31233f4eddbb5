#pragma once
// Keeps a secret out of texts without keeping the secret: only its length, a random
// salt and the salted SHA-256 of it stay in memory.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace pixmoor::platform {

class SecretMask {
 public:
  SecretMask() = default;  // hides nothing
  explicit SecretMask(std::string_view secret);

  // `text` with every occurrence of the secret replaced by "***".
  std::string hide(std::string_view text) const;

 private:
  std::string digest_of(std::string_view candidate) const;

  std::size_t length_ = 0;
  std::array<unsigned char, 16> salt_{};
  std::string digest_;
};

}  // namespace pixmoor::platform
