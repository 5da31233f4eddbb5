#pragma once
// Hashing many files on every core: a bounded set of worker threads, one reused read
// buffer each, the results handed back on the calling thread in the order of the list,
// so a run comes out the same whatever the number of threads.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <system_error>

#include "organizer/digest.hpp"

namespace pixmoor::organizer::detail {

// The SHA-256 of what is left to read from `fd`, read into `buffer`; `after_read` hears
// the bytes read so far after every read.
std::expected<ContentDigest, std::error_code> hash_descriptor(
    int fd, std::span<char> buffer, const std::function<void(std::uint64_t read)>& after_read = {});

// The SHA-256 of a regular file (never a link, device or pipe), as hash_descriptor.
std::expected<ContentDigest, std::error_code> hash_regular_file(
    const std::filesystem::path& file, std::span<char> buffer,
    const std::function<void(std::uint64_t read)>& after_read = {});

// One per core, at least one.
unsigned default_hash_threads();

struct HashWait {
  std::size_t index;            // the file the caller waits for
  std::uint64_t file_bytes;     // read of it so far
  std::uint64_t bytes_pending;  // read of files not yet handed back, this one included
};

// Hashes `count` files named by `path_of` (called from the workers) on up to `threads`
// threads. `done` (given the digest, none for a file that could not be read) runs on the calling
// thread for index 0, 1, 2, ... in that order; `waiting` runs there about ten times a second while
// the next result is not ready (and after every read with one thread, which hashes on the calling
// thread itself).
void hash_in_order(std::size_t count,
                   const std::function<std::filesystem::path(std::size_t)>& path_of,
                   unsigned threads,
                   const std::function<void(std::size_t, std::optional<BinaryDigest>)>& done,
                   const std::function<void(const HashWait&)>& waiting);

}  // namespace pixmoor::organizer::detail
