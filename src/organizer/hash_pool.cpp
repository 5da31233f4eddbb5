/*
 * Computes SHA-256 digests for an open descriptor, a single path or a numbered batch on worker
 * threads. The batch function opens each path through the single-file function, which passes its
 * descriptor to the read loop. Byte counts flow back through the after_read callback, which gives
 * the batch both its progress reports and each file's length.
 */
#include "organizer/hash_pool.hpp"

#include "organizer/file_io.hpp"
#include "platform/files.hpp"

namespace pixmoor::organizer::detail {

namespace fs = std::filesystem;

std::expected<ContentDigest, std::error_code> hash_descriptor(
    int fd, std::span<char> buffer, const std::function<void(std::uint64_t)>& after_read) {
  platform::Sha256 sha;
  std::uint64_t read = 0;
  for (;;) {
    auto got = platform::read_some(fd, buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return sha.hex();
    sha.update(std::span<const char>(buffer.data(), *got));
    // A running total, not the size of the last read: reads of 4096 and 100 bytes report 4096,
    // then 4196.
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

void hash_in_order(std::size_t count, const std::function<fs::path(std::size_t)>& path_of,
                   unsigned threads,
                   const std::function<void(std::size_t, std::optional<HashedFile>)>& done,
                   const std::function<void(const PoolWait&)>& waiting) {
  run_in_order<std::optional<HashedFile>>(
      count, threads, chunk_bytes,
      [&](std::size_t i, PoolWorker& worker) -> std::optional<HashedFile> {
        // Stays 0 for an empty file, whose first read returns 0 before the callback is ever
        // called.
        std::uint64_t bytes = 0;
        auto digest = hash_regular_file(path_of(i), worker.buffer(), [&](std::uint64_t read) {
          bytes = read;
          worker.progress(read);
        });
        if (!digest) return std::nullopt;
        return HashedFile{*binary_digest(*digest), bytes};
      },
      [&](std::size_t i, std::optional<HashedFile> digest) {
        done(i, digest);
        // True keeps the pool going, so one unreadable file does not end the batch.
        return true;
      },
      waiting);
}

}  // namespace pixmoor::organizer::detail
