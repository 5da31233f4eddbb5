#include "iphone/pull.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <phonewire/provider.hpp>
#include <span>

#include "iphone/device_cache.hpp"
#include "iphone/devices.hpp"
#include "platform/app_data.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/sha256.hpp"
#include "platform/unique_fd.hpp"

namespace pixmoor::iphone {
namespace {

namespace fs = std::filesystem;
using phonewire::AfcFileHandle;
using phonewire::AfcSession;
using phonewire::fmt_device_link_error;

std::string step_error_text(std::string_view failed, const std::string& path,
                            const TimedStepError& error) {
  return std::string(failed) + path + ": " + fmt_device_link_error(*error.error);
}

// A step's limit, cut short where the whole copy's deadline comes first.
Millis bounded(Millis limit, std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) return limit;
  const auto left = std::chrono::ceil<Millis>(*deadline - std::chrono::steady_clock::now());
  return std::clamp(left, Millis{0}, limit);
}

// The open and close steps' limits, cut short where the whole copy's deadline comes
// first (each read's limit is cut in the copy itself).
DeviceTiming with_deadline(DeviceTiming timing,
                           std::optional<std::chrono::steady_clock::time_point> deadline) {
  timing.afc_open = bounded(timing.afc_open, deadline);
  timing.afc_close = bounded(timing.afc_close, deadline);
  return timing;
}

fs::path photos_db_file(const fs::path& folder, std::string_view suffix) {
  return folder / (std::string(kPhotosDbName) + std::string(suffix));
}

}  // namespace

// Writes the pieces of one copy in order. Whole pieces go to the disk directly where the
// file system allows it: a single stream of writes through the page cache falls far
// behind what the link delivers. The last, shorter piece, and every piece on a file
// system that refuses, go through the page cache; a copy of one piece never asks.
class ReceivedCopy::PieceWriter {
 public:
  PieceWriter(int fd, bool start_writeback)
      : fd_(fd), start_writeback_(start_writeback), start_(::lseek(fd, 0, SEEK_CUR)) {
    direct_allowed_ = start_ >= 0 && start_ % kDirectAlignment == 0;
  }

  // `offset`: of the piece within the copy.
  std::error_code write(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    if (bytes.size() == kPullPiece && direct_allowed_ && (aligned_ || go_direct())) {
      std::memcpy(aligned_.get(), bytes.data(), bytes.size());
      auto put =
          platform::write_all(fd_, {reinterpret_cast<const char*>(aligned_.get()), bytes.size()});
      if (put) return written(bytes.size(), offset);
      if (put.error() != std::errc::invalid_argument) return put.error();
    }
    direct_allowed_ = false;
    if (aligned_) {
      // Refused, or the last piece: from here on through the page cache, from where the
      // piece begins (a refused write may have moved the offset).
      aligned_.reset();
      const int flags = ::fcntl(fd_, F_GETFL);
      if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT) != 0 ||
          ::lseek(fd_, start_ + static_cast<off_t>(offset), SEEK_SET) < 0)
        return platform::last_os_error();
    }
    if (auto put =
            platform::write_all(fd_, {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
        !put)
      return put.error();
    return written(bytes.size(), offset);
  }

 private:
  static constexpr std::size_t kDirectAlignment = 4096;
  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };

  bool go_direct() {
    aligned_.reset(static_cast<std::uint8_t*>(std::aligned_alloc(kDirectAlignment, kPullPiece)));
    const int flags = ::fcntl(fd_, F_GETFL);
    if (aligned_ && (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_DIRECT) != 0)) aligned_.reset();
    return aligned_ != nullptr;
  }

  std::error_code written(std::size_t length, std::uint64_t offset) const {
    if (start_writeback_)
      (void)::sync_file_range(fd_, start_ + static_cast<off_t>(offset), static_cast<off_t>(length),
                              SYNC_FILE_RANGE_WRITE);
    return {};
  }

  int fd_;
  bool start_writeback_;
  off_t start_;
  bool direct_allowed_ = false;
  std::unique_ptr<std::uint8_t, Free> aligned_;  // while whole pieces are written directly
};

namespace {

// One received piece into the local file and the digest. Hashing and writing run side
// by side on the blocking pool over the same bytes; both are done when this returns.
runtime::Task<std::error_code> store_piece(ReceivedCopy::PieceWriter& writer,
                                           platform::Sha256& digest,
                                           std::span<const std::uint8_t> bytes,
                                           std::uint64_t offset) {
  using namespace asio::experimental::awaitable_operators;
  auto hash = runtime::spawn_blocking([&digest, bytes] { digest.update(bytes); });
  auto write =
      runtime::spawn_blocking([&writer, bytes, offset] { return writer.write(bytes, offset); });
  auto both = std::move(hash) && std::move(write);
  auto [hashed, written] = co_await std::move(both);
  // A job that threw (it cannot, short of memory) leaves the piece unstored.
  if (!hashed || !written) co_return std::make_error_code(std::errc::io_error);
  co_return *written;
}

}  // namespace

runtime::Task<Timed<AfcFileHandle>> afc_open_timed(AfcSession& session, std::string path,
                                                   DeviceTiming timing) {
  co_return co_await timed_step(
      timing.afc_open,
      phonewire::afc_open_file(session, std::move(path), phonewire::afc_mode_read_only));
}

runtime::Task<Timed<std::vector<std::uint8_t>>> afc_read_timed(AfcFileHandle& handle,
                                                               std::uint64_t count,
                                                               DeviceTiming timing) {
  co_return co_await timed_step(timing.afc_read, phonewire::afc_file_read(handle, count));
}

runtime::Task<Timed<void>> afc_close_timed(AfcFileHandle handle, DeviceTiming timing) {
  co_return co_await timed_step(timing.afc_close, phonewire::afc_file_close(std::move(handle)));
}

ReceivedCopy::ReceivedCopy(std::unique_ptr<PieceWriter> writer,
                           std::unique_ptr<platform::Sha256> digest, std::uint64_t stored,
                           std::vector<std::uint8_t> first, std::vector<std::uint8_t> before_last,
                           std::vector<std::uint8_t> last)
    : writer_(std::move(writer)),
      digest_(std::move(digest)),
      stored_(stored),
      first_(std::move(first)),
      before_last_(std::move(before_last)),
      last_(std::move(last)) {}
ReceivedCopy::ReceivedCopy(ReceivedCopy&&) noexcept = default;
ReceivedCopy& ReceivedCopy::operator=(ReceivedCopy&&) noexcept = default;
ReceivedCopy::~ReceivedCopy() = default;

std::vector<HeldPiece> ReceivedCopy::held_pieces() const {
  std::vector<HeldPiece> held;
  if (!first_.empty()) held.push_back({0, first_});
  if (!before_last_.empty()) held.push_back({stored_ - before_last_.size(), before_last_});
  if (!last_.empty()) held.push_back({stored_, last_});
  return held;
}

std::expected<PulledFile, std::error_code> ReceivedCopy::store_last() {
  if (!last_.empty()) {
    if (auto error = writer_->write(last_, stored_)) return std::unexpected(error);
    digest_->update(std::span<const std::uint8_t>(last_));
  }
  return PulledFile{bytes(), digest_->hex()};
}

runtime::Task<std::expected<ReceivedCopy, RemoteCopyError>> receive_open_file(
    AfcFileHandle& handle, LocalCopy local, DeviceTiming timing,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  using namespace asio::experimental::awaitable_operators;
  // The deadline shortens each read's own limit rather than wrapping the whole copy in
  // another time-out, so a read is abandoned exactly once, by its own limit.
  const auto read_limit = [&] { return bounded(timing.afc_read, deadline); };
  const auto send_next = [&] {
    return timed_step(read_limit(), phonewire::afc_send_file_read(handle, kPullPiece));
  };
  const auto read_next = [&] {
    return timed_step(read_limit(), phonewire::afc_read_frame(handle.session().connection));
  };
  const auto read_failed = [](TimedStepError error) {
    return std::unexpected(RemoteCopyError{{}, std::move(error)});
  };

  if (auto sent = co_await send_next(); !sent) co_return read_failed(sent.error());
  auto answer = co_await read_next();
  auto writer = std::make_unique<ReceivedCopy::PieceWriter>(local.fd, local.start_writeback);
  auto digest = std::make_unique<platform::Sha256>();
  std::uint64_t total = 0;
  std::vector<std::uint8_t> first, before_last;
  for (;;) {
    if (!answer) co_return read_failed(answer.error());
    std::vector<std::uint8_t> bytes = std::move(answer->payload);
    // No request is ahead here, so the session stays in step for a close.
    if (local.most_bytes && bytes.size() > *local.most_bytes - total)
      co_return std::unexpected(RemoteCopyError{{}, std::nullopt, true});
    if (bytes.size() < kPullPiece) {  // the last piece
      if (!bytes.empty() && local.received) local.received(total + bytes.size());
      co_return ReceivedCopy(std::move(writer), std::move(digest), total, std::move(first),
                             std::move(before_last), std::move(bytes));
    }
    if (auto sent = co_await send_next(); !sent) co_return read_failed(sent.error());
    // The piece is stored while the answer to the request ahead comes over the wire.
    auto both = store_piece(*writer, *digest, bytes, total) && read_next();
    auto [write, next] = co_await std::move(both);
    if (write) {
      std::optional<TimedStepError> read;
      if (!next) read = std::move(next.error());
      co_return std::unexpected(RemoteCopyError{write, std::move(read)});
    }
    (total == 0 ? first : before_last) = std::move(bytes);
    total += kPullPiece;
    if (local.received) local.received(total);
    answer = std::move(next);
  }
}

namespace {

// The whole copy, its last piece stored too.
runtime::Task<std::expected<PulledFile, RemoteCopyError>> copy_open_file(
    AfcFileHandle& handle, LocalCopy local, DeviceTiming timing,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto received = co_await receive_open_file(handle, std::move(local), timing, deadline);
  if (!received) co_return std::unexpected(std::move(received.error()));
  auto stored = co_await runtime::spawn_blocking([&copy = *received] { return copy.store_last(); });
  // A job that threw (it cannot, short of memory) leaves the piece unstored.
  if (!stored)
    co_return std::unexpected(
        RemoteCopyError{std::make_error_code(std::errc::io_error), std::nullopt});
  if (!*stored) co_return std::unexpected(RemoteCopyError{stored->error(), std::nullopt});
  co_return std::move(**stored);
}

}  // namespace

runtime::Task<std::expected<PulledFile, std::string>> pull_device_file(
    AfcSession& session, std::string remote, fs::path local, DeviceTiming timing,
    std::optional<std::chrono::steady_clock::time_point> deadline,
    std::optional<std::uint64_t> most_bytes) {
  // A file left at the name goes first, so that the copy never writes through a link.
  auto removed = platform::remove_file(local);
  auto created =
      removed ? platform::create_new_file(local, 0600)
              : std::expected<platform::UniqueFd, std::error_code>(std::unexpect, removed.error());
  if (!created)
    co_return std::unexpected("无法创建本地文件: " + platform::os_error_text(created.error()));
  platform::UniqueFd file = std::move(*created);

  auto opened = co_await afc_open_timed(session, remote, with_deadline(timing, deadline));
  if (!opened) {
    if (opened.error().timed_out()) co_return std::unexpected("打开设备文件超时 " + remote);
    co_return std::unexpected(step_error_text("无法打开设备文件 ", remote, opened.error()));
  }
  AfcFileHandle handle = std::move(*opened);

  // Named rather than a temporary in the co_await: GCC 12 destroys those twice.
  LocalCopy into{file.get(), false, nullptr, most_bytes};
  auto copied = co_await copy_open_file(handle, std::move(into), timing, deadline);
  if (!copied) {
    const RemoteCopyError& error = copied.error();
    if (error.write)
      co_return std::unexpected("写入本地文件失败: " + platform::os_error_text(error.write));
    if (error.overlong) {
      co_await afc_close_timed(std::move(handle), with_deadline(timing, deadline));
      co_return std::unexpected(
          fmt::format("设备文件超出其声明的大小 {}: 多于 {} 字节", remote, *most_bytes));
    }
    // The handle goes without a close request: the session may be unusable.
    if (error.read_abandoned()) co_return std::unexpected("读取设备文件超时 " + remote);
    co_return std::unexpected(step_error_text("读取设备文件中断 ", remote, *error.read));
  }
  co_await afc_close_timed(std::move(handle), with_deadline(timing, deadline));
  if (::close(file.release()) != 0)
    co_return std::unexpected("写入本地文件失败: " +
                              platform::os_error_text(platform::last_os_error()));
  co_return std::move(*copied);
}

runtime::Task<std::expected<void, std::string>> pull_photos_db(AfcSession& session,
                                                               fs::path device_dir,
                                                               PhotosDbPullLimits limits,
                                                               DeviceTiming timing) {
  const auto failed = [](std::string cause) {
    return std::unexpected("无法读取 Photos.sqlite: " + std::move(cause));
  };
  (void)platform::create_private_dir(device_dir);
  const fs::path incoming = device_dir / ".incoming";
  (void)platform::remove_tree(incoming);
  (void)platform::create_private_dir(incoming);

  std::vector<std::string_view> pulled;
  for (std::string_view suffix : kPhotosDbSuffixes) {
    const bool main_file = suffix.empty();
    const std::string remote = std::string(kRemotePhotosDb) + std::string(suffix);
    auto info =
        co_await timed_step(limits.file_info, phonewire::afc_get_file_info(session, remote));
    if (!info) {
      if (!main_file) continue;  // the phone has no such companion
      (void)platform::remove_tree(incoming);
      if (info.error().timed_out()) co_return failed("打开设备文件超时 " + remote);
      co_return failed(step_error_text("无法打开设备文件 ", remote, info.error()));
    }
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (limits.whole_file) deadline = std::chrono::steady_clock::now() + *limits.whole_file;
    const fs::path staged = photos_db_file(incoming, suffix);
    const std::uint64_t bound = info->size != 0 ? info->size : kPhotosDbCeiling;
    auto result = co_await pull_device_file(session, remote, staged, timing, deadline, bound);
    if (main_file) {
      if (!result) {
        (void)platform::remove_tree(incoming);
        co_return failed(result.error());
      }
      if (result->bytes < info->size) {
        (void)platform::remove_tree(incoming);
        co_return failed(fmt::format("读取设备文件中断 {}: {} of {} bytes received", remote,
                                     result->bytes, info->size));
      }
    }
    // A companion that came only in part stays: SQLite checks every WAL frame and
    // rebuilds an index it cannot trust, so a short companion costs rows, not truth.
    pulled.push_back(suffix);
  }

  remove_cached_photos_db(device_dir);
  for (std::string_view suffix : pulled) {
    std::error_code error;
    fs::rename(photos_db_file(incoming, suffix), photos_db_file(device_dir, suffix), error);
  }
  (void)platform::remove_tree(incoming);
  co_return std::expected<void, std::string>{};
}

runtime::Task<std::expected<PullConnection, std::string>> connect_pull_device(
    std::optional<std::string> udid, ConnectionPreference preference, bool strict,
    DeviceTiming timing) {
  auto listed = co_await list_mux_entries(timing.pull_mux_connect, timing.pull_list);
  if (!listed) {
    const TimedStepError& failure = listed.error().step;
    if (listed.error().stage == MuxListingError::Stage::connect)
      co_return std::unexpected(
          std::string(failure.timed_out() ? "连接苹果驱动服务超时" : "未检测到苹果官方驱动服务"));
    if (failure.timed_out()) co_return std::unexpected(std::string("查询已连接设备超时"));
    co_return std::unexpected(fmt_device_link_error(*failure.error));
  }

  auto candidates = pin_device_candidates(std::move(*listed), preference, udid, strict);
  if (candidates.empty()) {
    if (strict && nonblank_trimmed(udid))
      co_return std::unexpected(
          std::string("所选的 Apple 设备已断开或暂时不可用，请重新连接该设备后重试"));
    if (preference == ConnectionPreference::usb)
      co_return std::unexpected(std::string("已设为仅 USB 连接，未检测到 USB iPhone"));
    co_return std::unexpected(std::string("未检测到已连接的 iPhone"));
  }

  std::string last_error = "无法连接设备文件系统";
  const phonewire::MuxAddress address = phonewire::resolve_mux_address();
  for (const MuxDevice& candidate : candidates) {
    const auto provider = phonewire::mux_device_to_provider(candidate, address);
    auto session =
        co_await timed_step(timing.pull_afc_connect.pick(is_network(candidate.connection)),
                            phonewire::afc_connect(provider));
    if (session)
      co_return PullConnection{candidate.udid, connection_type_label(candidate.connection),
                               std::move(*session)};
    last_error = session.error().timed_out()
                     ? "连接设备文件系统超时，请检查连接"
                     : "无法连接设备文件系统: " + fmt_device_link_error(*session.error().error);
  }
  co_return std::unexpected(last_error);
}

}  // namespace pixmoor::iphone
