#include "geopack/pack_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "geopack/reader.hpp"
#include "platform/os_error.hpp"
#include "platform/unique_fd.hpp"

namespace pixmoor::geopack {
namespace {

constexpr std::uint64_t kMaxHeaderLength = 1'048'576;

std::unexpected<PackFileError> system_error(int err) {
  return std::unexpected(PackFileError{PackFileError::Kind::system, platform::os_error_text(err)});
}

// Appends up to `count` bytes from `fd` to `out`; stops early only at the end of the file.
std::expected<void, int> read_more(int fd, std::vector<std::uint8_t>& out, std::size_t count) {
  const std::size_t start = out.size();
  out.resize(start + count);
  std::size_t have = 0;
  while (have < count) {
    const ssize_t got = ::read(fd, out.data() + start + have, count - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno);
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  out.resize(start + have);
  return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, PackFileError> read_pack_file(
    const std::filesystem::path& file) {
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return system_error(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return system_error(errno);
  if (S_ISDIR(info.st_mode)) return system_error(EISDIR);
  const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);

  std::vector<std::uint8_t> bytes;
  if (auto read = read_more(fd.get(), bytes, kContainerPrefixBytes); !read)
    return system_error(read.error());
  if (bytes.size() == kContainerPrefixBytes) {
    const std::uint64_t headerLength =
        bytes[6] | bytes[7] << 8 | bytes[8] << 16 | static_cast<std::uint64_t>(bytes[9]) << 24;
    const std::uint64_t wanted = std::min({headerLength, kMaxHeaderLength, size});
    if (auto read = read_more(fd.get(), bytes, static_cast<std::size_t>(wanted)); !read)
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
    if (auto read = read_more(fd.get(), bytes, step); !read) return system_error(read.error());
    if (bytes.size() < before + step) break;
  }
  return bytes;
}

}  // namespace pixmoor::geopack
