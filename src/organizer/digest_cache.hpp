#pragma once
// Digests of files this program has already hashed, so that a re-run over unchanged
// folders costs about a directory walk. A file's entry is keyed by what the system says
// about it (device, inode, size, modification and change time in ns); an entry is used
// only when all five still match. The cache only saves time: an unreadable or damaged
// cache file is dropped and rebuilt, and a file without a matching entry is hashed.

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <unordered_map>

#include "organizer/digest.hpp"

namespace pixmoor::organizer::detail {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  static FileIdentity of(const struct stat& info);
  bool operator==(const FileIdentity&) const = default;
};

struct FileIdentityHash {
  std::size_t operator()(const FileIdentity& id) const;
};

class DigestCache {
 public:
  // Empty: nothing is remembered and nothing is saved.
  DigestCache() = default;
  // Reads `file` (a missing, unreadable or damaged file gives an empty cache). Entries
  // are only recorded for files whose times lie at least 2 s before `now_ns` (nanoseconds
  // since 1970, taken before anything was read): a change made within the same clock tick as the
  // last one would leave the times as they were, so a digest of a file that was changing then
  // proves nothing.
  DigestCache(std::filesystem::path file, std::int64_t now_ns);

  // A hit counts as seen by this run: it is kept by the next save.
  std::optional<BinaryDigest> find(const FileIdentity& id);
  void record(const FileIdentity& id, const BinaryDigest& digest);
  // Writes the cache in one step (the folder made private); failures are ignored, the
  // next run only hashes again. Keeps the entries of this run and, up to a limit, the
  // earlier ones of files this run did not see.
  void save() const;

  static std::filesystem::path default_file();

 private:
  struct Entry {
    BinaryDigest digest;
    bool seen;  // recorded or found by this run
  };
  std::filesystem::path file_;
  std::int64_t trusted_before_ns_ = 0;
  std::unordered_map<FileIdentity, Entry, FileIdentityHash> entries_;
};

// The current time as nanoseconds since 1970, on the clock file times use.
std::int64_t wall_clock_ns();

}  // namespace pixmoor::organizer::detail
