#pragma once
// Checks a file against a minisign signature made with the release key, before the
// file is trusted for anything.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pixmoor::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// The two-line public-key text ("untrusted comment: …" then the key line), or that
// text in Base64 as the build settings carry it.
[[nodiscard]] std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

struct Signature {
  bool prehashed = false;  // signed over BLAKE2b-512 of the file, not the file itself
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The four-line signature text, or that text in Base64 as release manifests carry it.
[[nodiscard]] std::expected<Signature, std::string> parse_signature(std::string_view text);

// Both the file's signature and the global one over the trusted comment must verify
// with `key`, whose id must be the signature's.
[[nodiscard]] std::expected<void, std::string> verify_file(const PublicKey& key,
                                                           const Signature& signature,
                                                           const std::filesystem::path& file);

}  // namespace pixmoor::updater
