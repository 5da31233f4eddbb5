#include "organizer/verified_copy.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <semaphore>
#include <thread>

#include "organizer/file_io.hpp"
#include "organizer/layout.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace pixmoor::organizer::detail {
namespace {

namespace fs = std::filesystem;

std::atomic<std::uint64_t> next_temporary{0};

// Hashes the chunks handed to it, in order, on a thread of its own.
class BackgroundSha256 {
 public:
  BackgroundSha256() : thread_([this] { run(); }) {}
  BackgroundSha256(const BackgroundSha256&) = delete;
  BackgroundSha256& operator=(const BackgroundSha256&) = delete;
  ~BackgroundSha256() { stop(); }

  // Waits until the chunk handed in before is hashed: its bytes may be reused after.
  void add(std::span<const char> chunk) {
    idle_.acquire();
    chunk_ = chunk;
    busy_.release();
  }
  ContentDigest finish() {
    stop();
    return sha_.hex();
  }

 private:
  void run() {
    for (;;) {
      busy_.acquire();
      if (stopping_) return;
      sha_.update(chunk_);
      idle_.release();
    }
  }
  void stop() {
    if (!thread_.joinable()) return;
    idle_.acquire();
    stopping_ = true;
    busy_.release();
    thread_.join();
  }

  platform::Sha256 sha_;
  std::span<const char> chunk_;
  bool stopping_ = false;
  std::binary_semaphore idle_{1};
  std::binary_semaphore busy_{0};
  std::thread thread_;  // last: it starts once everything it uses is there
};

// The system's text alone: callers put it into their own user-facing texts.
std::unexpected<CopyError> io_failure(const std::error_code& error) {
  return std::unexpected(CopyError{CopyError::Kind::io, platform::os_error_text(error), error});
}

}  // namespace

bool is_out_of_space(const std::error_code& error) {
  return error == std::errc::no_space_on_device ||
         (error.category() == std::system_category() && error.value() == EDQUOT);
}

PendingCopy::PendingCopy(PendingCopy&& other) noexcept
    : unnamed_(std::move(other.unnamed_)), temp_(std::move(other.temp_)) {
  other.temp_.clear();
}

PendingCopy::~PendingCopy() {
  if (!temp_.empty()) (void)platform::remove_file(temp_);
}

std::expected<void, std::error_code> PendingCopy::publish(const fs::path& target) {
  auto named = unnamed_ ? platform::name_unnamed_file(unnamed_.get(), target)
                        : platform::rename_no_replace(temp_, target);
  if (named) {
    unnamed_.reset();
    temp_.clear();
    crash_point("copy-published");
  }
  return named;
}

fs::path temporary_name(const fs::path& folder, std::string_view name_hint) {
  const std::string tail = fmt::format(".{}-{}.pixmoor.tmp", ::getpid(), next_temporary++);
  // The name is shown in listings and logs: bytes that are not text give way to "copy".
  const std::string hint = platform::is_valid_utf8(name_hint) ? std::string(name_hint) : "copy";
  return folder / fit_file_name("." + hint, tail);
}

std::expected<PendingCopy, CopyError> write_verified_copy(const CopyRequest& request) {
  struct stat source_info;
  auto source = platform::open_regular_for_read(request.source, &source_info);
  if (!source) return io_failure(source.error());
  return write_verified_copy(request, source->get(), source_info);
}

std::expected<PendingCopy, CopyError> write_verified_copy(const CopyRequest& request, int source,
                                                          const struct stat& source_info) {
  const std::uint64_t expected =
      request.expected_size.value_or(static_cast<std::uint64_t>(source_info.st_size));

  auto unnamed = platform::create_unnamed_file(request.folder, 0644);
  if (!unnamed) return io_failure(unnamed.error());
  fs::path temp;
  platform::UniqueFd out;
  if (*unnamed) out = std::move(**unnamed);
  for (int attempt = 0; attempt < 16 && !out; ++attempt) {
    temp = temporary_name(request.folder, request.name_hint);
    auto created = platform::create_new_file(temp, 0644);
    if (created)
      out = std::move(*created);
    else if (created.error() != std::errc::file_exists)
      return io_failure(created.error());
  }
  if (!out) return io_failure(std::make_error_code(std::errc::file_exists));
  // Until the copy is returned, a failure drops it: the temporary file goes, an unnamed
  // one vanishes when `out` closes.
  std::optional<PendingCopy> named_temp;
  if (!temp.empty()) named_temp.emplace(temp);

  const auto source_size = static_cast<std::uint64_t>(source_info.st_size);
  std::unique_ptr<char[]> own_buffer;
  std::span<char> buffer = request.buffer;
  if (buffer.empty()) {
    // One more byte than a small file has finds its end in the first read.
    const std::size_t size =
        source_size < chunk_bytes ? static_cast<std::size_t>(source_size) + 1 : 2 * chunk_bytes;
    own_buffer = std::make_unique_for_overwrite<char[]>(size);
    buffer = {own_buffer.get(), size};
  }
  // A file of more than one chunk is hashed on a thread of its own, one chunk behind:
  // the next chunk is read and written meanwhile, into the other half of the buffer.
  const bool overlap = source_size >= chunk_bytes && buffer.size() >= 2 * chunk_bytes;
  const std::span<char> halves[2] = {overlap ? buffer.first(chunk_bytes) : buffer,
                                     overlap ? buffer.subspan(chunk_bytes, chunk_bytes) : buffer};
  std::optional<BackgroundSha256> background;
  if (overlap) background.emplace();
  platform::Sha256 sha;
  std::uint64_t copied = 0;
  for (int half = 0;; half ^= overlap ? 1 : 0) {
    auto got = platform::read_some(source, halves[half]);
    if (!got) return io_failure(got.error());
    if (*got == 0) break;
    const std::span<const char> chunk(halves[half].data(), *got);
    if (background)
      background->add(chunk);
    else
      sha.update(chunk);
    if (auto put = platform::write_all(out.get(), chunk); !put) return io_failure(put.error());
    copied += *got;
    if (request.on_chunk) request.on_chunk(copied, expected);
    crash_point("copy-chunk");
  }
  const ContentDigest digest = background ? background->finish() : sha.hex();
  if (copied != expected)
    return std::unexpected(
        CopyError{CopyError::Kind::length,
                  fmt::format("incomplete copy: copied {} of {} bytes", copied, expected)});
  if (request.digest && digest != *request.digest)
    return std::unexpected(
        CopyError{CopyError::Kind::content, "the content changed while it was copied"});

  const struct timespec modified = request.modified.value_or(source_info.st_mtim);
  const struct timespec times[2] = {{0, UTIME_OMIT}, modified};
  if (request.flush && ::fsync(out.get()) != 0) return io_failure(platform::last_os_error());
  if (::futimens(out.get(), times) != 0) return io_failure(platform::last_os_error());
  if (!named_temp) {
    crash_point("copy-written");
    return PendingCopy(std::move(out));
  }
  if (::close(out.release()) != 0) return io_failure(platform::last_os_error());
  crash_point("copy-written");
  return std::move(*named_temp);
}

}  // namespace pixmoor::organizer::detail
