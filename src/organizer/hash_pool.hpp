#pragma once
// Hashing files: one at a time, and many on every core.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <system_error>

#include "organizer/digest.hpp"
#include "organizer/ordered_pool.hpp"

namespace pixmoor::organizer::detail {

// The SHA-256 of what is left to read from `fd`, read into `buffer`; `after_read` hears
// the bytes read so far after every read.
std::expected<ContentDigest, std::error_code> hash_descriptor(
    int fd, std::span<char> buffer, const std::function<void(std::uint64_t read)>& after_read = {});

// The SHA-256 of a regular file (never a link, device or pipe), as hash_descriptor.
std::expected<ContentDigest, std::error_code> hash_regular_file(
    const std::filesystem::path& file, std::span<char> buffer,
    const std::function<void(std::uint64_t read)>& after_read = {});

struct HashedFile {
  BinaryDigest digest;
  std::uint64_t bytes;  // the length of what was hashed
};

// Hashes `count` files named by `path_of` (called from the workers) on up to `threads`
// threads (see run_in_order). `done` is given none for a file that could not be read.
void hash_in_order(std::size_t count,
                   const std::function<std::filesystem::path(std::size_t)>& path_of,
                   unsigned threads,
                   const std::function<void(std::size_t, std::optional<HashedFile>)>& done,
                   const std::function<void(const PoolWait&)>& waiting);

}  // namespace pixmoor::organizer::detail
