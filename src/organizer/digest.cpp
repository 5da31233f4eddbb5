/*
 * Hashes a file's content to hex text, and converts such text to 32 raw bytes and back.
 * sha256_file_hex reads through a buffer of chunk_bytes kept per thread, while binary_digest and
 * hex_digest are inverses of each other for valid digests.
 */
#include "organizer/digest.hpp"

#include <fmt/format.h>

#include <memory>

#include "organizer/file_io.hpp"
#include "organizer/hash_pool.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace pixmoor::organizer {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Upper-case digits are refused as well, so a digest has a single accepted spelling.
  return -1;
}

}  // namespace

std::expected<ContentDigest, std::string> sha256_file_hex(const std::filesystem::path& file) {
  auto fd = platform::open_regular_for_read(file);
  if (!fd)
    return std::unexpected(fmt::format("无法读取 {}: {}", platform::path_to_text_lossy(file),
                                       platform::os_error_text(fd.error())));
  // Reused by every call on this thread: hashing many small files costs no allocation.
  thread_local const auto buffer = std::make_unique_for_overwrite<char[]>(detail::chunk_bytes);
  auto digest = detail::hash_descriptor(fd->get(), {buffer.get(), detail::chunk_bytes});
  if (!digest) return std::unexpected(platform::os_error_text(digest.error()));
  return std::move(*digest);
}

std::optional<BinaryDigest> binary_digest(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  BinaryDigest out;
  for (std::size_t i = 0; i < 32; ++i) {
    const int high = hex_value(hex[2 * i]);
    const int low = hex_value(hex[2 * i + 1]);
    // Tested before the shift, so that the -1 of a bad digit never reaches the result.
    if (high < 0 || low < 0) return std::nullopt;
    // The first digit is the high half: "a3" gives 10 << 4 | 3 = 163.
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

ContentDigest hex_digest(const BinaryDigest& binary) {
  static constexpr char digits[] = "0123456789abcdef";
  ContentDigest hex(64, '0');
  for (std::size_t i = 0; i < 32; ++i) {
    // The reverse split: 163 >> 4 = 10 gives 'a', and 163 & 15 = 3 gives '3'.
    hex[2 * i] = digits[binary[i] >> 4];
    hex[2 * i + 1] = digits[binary[i] & 15];
  }
  return hex;
}

}  // namespace pixmoor::organizer
