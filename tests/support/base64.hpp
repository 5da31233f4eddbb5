#pragma once
// Base64 as release manifests and update settings carry keys and signatures.

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace pixmoor::test_support {

inline std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                  reinterpret_cast<const unsigned char*>(bytes.data()),
                  static_cast<int>(bytes.size()));
  return out;
}

}  // namespace pixmoor::test_support
