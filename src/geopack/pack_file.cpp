#include "geopack/pack_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <span>

#include "geopack/reader.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"

namespace pixmoor::geopack {
namespace {

constexpr std::uint64_t kMaxHeaderLength = 1'048'576;

std::unexpected<PackFileError> system_error(const std::error_code& error) {
  return std::unexpected(
      PackFileError{PackFileError::Kind::system, platform::os_error_text(error)});
}

// Appends up to `count` bytes from `fd` to `out`; stops early only at the end of the file.
std::expected<void, std::error_code> read_more(int fd, std::vector<std::uint8_t>& out,
                                               std::size_t count) {
  const std::size_t start = out.size();
  out.resize(start + count);
  std::size_t have = 0;
  while (have < count) {
    auto got = platform::read_some(
        fd, std::span(reinterpret_cast<char*>(out.data() + start + have), count - have));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    have += *got;
  }
  out.resize(start + have);
  return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, PackFileError> read_pack_file(
    const std::filesystem::path& file) {
  // Only a regular file is read: a pipe or device named as a pack would otherwise hold
  // the caller until someone writes to it.
  struct stat info {};
  auto fd = platform::open_regular_for_read(file, &info, platform::Links::follow);
  if (!fd) return system_error(fd.error());
  const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);

  std::vector<std::uint8_t> bytes;
  if (auto read = read_more(fd->get(), bytes, kContainerPrefixBytes); !read)
    return system_error(read.error());
  if (bytes.size() == kContainerPrefixBytes) {
    const std::uint64_t headerLength =
        bytes[6] | bytes[7] << 8 | bytes[8] << 16 | static_cast<std::uint64_t>(bytes[9]) << 24;
    const std::uint64_t wanted = std::min({headerLength, kMaxHeaderLength, size});
    if (auto read = read_more(fd->get(), bytes, static_cast<std::size_t>(wanted)); !read)
      return system_error(read.error());
  }
  if (auto checked = check_geo_pack_container(bytes, std::max<std::uint64_t>(size, bytes.size()));
      !checked)
    return std::unexpected(PackFileError{PackFileError::Kind::format, checked.error()});

  // Read to the end rather than to the size seen before, in case the file grew; the
  // reader judges whatever was read.
  for (;;) {
    const std::size_t before = bytes.size();
    const std::size_t step = std::max<std::size_t>(1 << 20, size > before ? size - before : 0);
    if (auto read = read_more(fd->get(), bytes, step); !read) return system_error(read.error());
    if (bytes.size() < before + step) break;
  }
  return bytes;
}

}  // namespace pixmoor::geopack
