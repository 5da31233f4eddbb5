/*
 * Serves byte reads from memory or from a file descriptor, and decodes the box headers by which
 * containers are walked. A read either fills the whole output span or returns false, and
 * read_box_header relies on that before it decodes anything. Small file reads go through one
 * cached window, which even a const read may refill, so calls on one FileSource share that state.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "metadata/checked.hpp"
#include "metadata/reader.hpp"
#include "platform/files.hpp"

namespace pixmoor::metadata {

bool MemorySource::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (!range_fits(offset, out.size(), bytes_.size())) return false;
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), out.size(), out.begin());
  return true;
}

std::unique_ptr<FileSource> FileSource::open(const std::filesystem::path& path) {
  struct stat info;
  auto fd = platform::open_regular_for_read(path, &info, platform::Links::follow);
  if (!fd) return nullptr;
  auto file = std::make_unique<FileSource>(fd->release(), static_cast<std::uint64_t>(info.st_size));
  // The destructor closes the descriptor only when this flag is set; release() has already given
  // it up, so without the flag it would stay open.
  file->owned_ = true;
  return file;
}

FileSource::~FileSource() {
  if (owned_) ::close(fd_);
}

bool FileSource::read_from_file(std::uint64_t offset, std::span<std::uint8_t> out) const {
  while (!out.empty()) {
    const ssize_t got = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended before the span was filled, which fails just as an error does.
    if (got <= 0) return false;
    out = out.subspan(static_cast<std::size_t>(got));
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

bool FileSource::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (!range_fits(offset, out.size(), size_)) return false;
  if (out.empty()) return true;
  if (out.size() > window_.size()) return read_from_file(offset, out);
  // With window_start_ 1000 and window_length_ 500, 100 bytes at 1400 come from the window, while
  // 101 bytes refill it from 1400.
  if (offset < window_start_ || !range_fits(offset - window_start_, out.size(), window_length_)) {
    const std::uint64_t length = std::min<std::uint64_t>(window_.size(), size_ - offset);
    // Emptied first, because a failed read may already have overwritten part of the window.
    window_length_ = 0;
    if (!read_from_file(offset, std::span(window_).first(length))) return false;
    window_start_ = offset;
    window_length_ = length;
  }
  std::copy_n(window_.begin() + static_cast<std::ptrdiff_t>(offset - window_start_), out.size(),
              out.begin());
  return true;
}

std::optional<BoxHeader> read_box_header(const ByteSource& source, std::uint64_t position,
                                         std::uint64_t parent_end) {
  if (position > parent_end || parent_end - position < 8) return std::nullopt;
  std::array<std::uint8_t, 16> header{};
  if (!source.read(position, std::span(header).first(8))) return std::nullopt;
  const std::uint32_t size32 = load_be<std::uint32_t>(header.data());
  const std::uint32_t type = load_be<std::uint32_t>(header.data() + 4);
  std::uint64_t header_size = 8;
  std::uint64_t size = size32;
  // Size 0 runs to the parent's end; size 1 announces a 64-bit size, which makes the header 16
  // bytes long.
  if (size32 == 0) {
    size = parent_end - position;
  } else if (size32 == 1) {
    if (parent_end - position < 16 || !source.read(position + 8, std::span(header).subspan(8, 8)))
      return std::nullopt;
    header_size = 16;
    size = load_be<std::uint64_t>(header.data() + 8);
    if (size < 16) return std::nullopt;
  } else if (size32 < 8) {
    return std::nullopt;
  }
  // Compared with the space left, so position + size below cannot wrap.
  if (size > parent_end - position) return std::nullopt;
  return BoxHeader{position + header_size, position + size, type};
}

}  // namespace pixmoor::metadata
