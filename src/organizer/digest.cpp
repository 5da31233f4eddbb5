#include "organizer/digest.hpp"

#include <fmt/format.h>

#include <memory>

#include "organizer/file_io.hpp"
#include "organizer/hash_pool.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace pixmoor::organizer {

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

}  // namespace pixmoor::organizer
