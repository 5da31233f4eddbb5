#include "organizer/digest.hpp"

#include <fmt/format.h>

#include <vector>

#include "organizer/file_io.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace pixmoor::organizer {

std::expected<ContentDigest, std::string> sha256_file_hex(const std::filesystem::path& file) {
  auto fd = platform::open_regular_for_read(file);
  if (!fd)
    return std::unexpected(fmt::format("无法读取 {}: {}", platform::path_to_text_lossy(file),
                                       platform::os_error_text(fd.error())));
  platform::Sha256 sha;
  std::vector<char> buffer(detail::chunk_bytes);
  for (;;) {
    auto got = platform::read_some(fd->get(), buffer);
    if (!got) return std::unexpected(platform::os_error_text(got.error()));
    if (*got == 0) return sha.hex();
    sha.update(std::span<const char>(buffer.data(), *got));
  }
}

}  // namespace pixmoor::organizer
