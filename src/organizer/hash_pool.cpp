#include "organizer/hash_pool.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "organizer/file_io.hpp"
#include "platform/files.hpp"

namespace pixmoor::organizer::detail {
namespace {

namespace fs = std::filesystem;

// More threads than this only wait for the disk and hold buffers.
constexpr unsigned max_threads = 16;
// How far the workers may run ahead of the results handed back: bounds what waits.
constexpr std::size_t ahead_per_thread = 8;

struct Slot {
  std::atomic<std::size_t> index{SIZE_MAX};
  std::atomic<std::uint64_t> bytes{0};
};

}  // namespace

std::expected<ContentDigest, std::error_code> hash_descriptor(
    int fd, std::span<char> buffer, const std::function<void(std::uint64_t)>& after_read) {
  platform::Sha256 sha;
  std::uint64_t read = 0;
  for (;;) {
    auto got = platform::read_some(fd, buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return sha.hex();
    sha.update(std::span<const char>(buffer.data(), *got));
    read += *got;
    if (after_read) after_read(read);
  }
}

std::expected<ContentDigest, std::error_code> hash_regular_file(
    const fs::path& file, std::span<char> buffer,
    const std::function<void(std::uint64_t)>& after_read) {
  auto fd = platform::open_regular_for_read(file);
  if (!fd) return std::unexpected(fd.error());
  return hash_descriptor(fd->get(), buffer, after_read);
}

unsigned default_hash_threads() {
  return std::clamp(std::thread::hardware_concurrency(), 1u, max_threads);
}

void hash_in_order(std::size_t count, const std::function<fs::path(std::size_t)>& path_of,
                   unsigned threads,
                   const std::function<void(std::size_t, std::optional<BinaryDigest>)>& done,
                   const std::function<void(const HashWait&)>& waiting) {
  threads = std::clamp<unsigned>(threads, 1, max_threads);
  if (threads == 1 || count < 2) {
    const auto buffer = std::make_unique_for_overwrite<char[]>(chunk_bytes);
    for (std::size_t i = 0; i < count; ++i) {
      auto digest =
          hash_regular_file(path_of(i), {buffer.get(), chunk_bytes}, [&](std::uint64_t read) {
            if (waiting) waiting({i, read, read});
          });
      done(i, digest ? binary_digest(*digest) : std::nullopt);
    }
    return;
  }

  std::mutex mutex;
  std::condition_variable ready_changed;
  std::condition_variable taken_changed;
  struct Result {
    std::optional<BinaryDigest> digest;
    std::uint64_t bytes;
  };
  std::vector<std::optional<Result>> results(count);
  std::size_t taken = 0;                     // results handed back so far
  std::size_t next = 0;                      // the next file a worker claims
  bool abandoned = false;                    // the caller left early: the workers stop
  std::atomic<std::uint64_t> bytes_read{0};  // of every file so far
  std::uint64_t bytes_taken = 0;             // of the files handed back
  std::vector<Slot> slots(threads);

  const auto work = [&](Slot& slot) {
    const auto buffer = std::make_unique_for_overwrite<char[]>(chunk_bytes);
    for (;;) {
      std::size_t i;
      {
        std::unique_lock lock(mutex);
        taken_changed.wait(lock, [&] {
          return abandoned || next >= count || next < taken + threads * ahead_per_thread;
        });
        if (abandoned || next >= count) return;
        i = next++;
      }
      slot.bytes = 0;
      slot.index = i;
      std::uint64_t counted = 0;
      auto digest =
          hash_regular_file(path_of(i), {buffer.get(), chunk_bytes}, [&](std::uint64_t read) {
            bytes_read += read - counted;
            counted = read;
            slot.bytes = read;
          });
      std::lock_guard lock(mutex);
      results[i].emplace(Result{digest ? binary_digest(*digest) : std::nullopt, counted});
      ready_changed.notify_one();  // only the caller waits for results
    }
  };
  std::vector<std::jthread> workers;
  workers.reserve(threads);
  for (Slot& slot : slots) workers.emplace_back(work, std::ref(slot));
  // Destroyed before the workers are joined, also when `done` or `waiting` throws.
  struct StopOnExit {
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& abandoned;
    ~StopOnExit() {
      {
        std::lock_guard lock(mutex);
        abandoned = true;
      }
      changed.notify_all();
    }
  } stop_on_exit{mutex, taken_changed, abandoned};

  for (std::size_t i = 0; i < count; ++i) {
    std::unique_lock lock(mutex);
    while (!results[i]) {
      if (ready_changed.wait_for(lock, std::chrono::milliseconds(100)) == std::cv_status::timeout &&
          waiting) {
        std::uint64_t file_bytes = 0;
        for (const Slot& slot : slots)
          if (slot.index == i) file_bytes = slot.bytes;
        lock.unlock();
        waiting({i, file_bytes, bytes_read.load() - bytes_taken});
        lock.lock();
      }
    }
    const std::optional<BinaryDigest> digest = results[i]->digest;
    bytes_taken += results[i]->bytes;
    results[i].reset();
    ++taken;
    taken_changed.notify_one();  // one more file may be claimed
    lock.unlock();
    done(i, digest);
  }
}

}  // namespace pixmoor::organizer::detail
