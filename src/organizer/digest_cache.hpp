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
#include <vector>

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

  // A hit counts as seen by this run: it is kept by the next save. Entries recorded by
  // this run are found too.
  std::optional<BinaryDigest> find(const FileIdentity& id);
  // Room for `count` more records, so that a library's worth of them is not moved while
  // it grows.
  void expect_records(std::size_t count);
  void record(const FileIdentity& id, const BinaryDigest& digest);
  // Writes the cache in one step (the folder made private); failures are ignored, the
  // next run only hashes again. Keeps the entries of this run and, up to a limit, the
  // earlier ones of files this run did not see.
  void save();

  static std::filesystem::path default_file();

 private:
  // Kept flat and sorted rather than in a hash table: a library's worth of entries then
  // costs little more memory than the file they come from.
  struct Entry {
    FileIdentity id;
    BinaryDigest digest;
  };
  void sort_recorded();

  std::filesystem::path file_;
  std::int64_t trusted_before_ns_ = 0;
  std::vector<Entry> loaded_;  // from the file, in identity order
  std::vector<bool> found_;    // loaded_[i] was found by this run
  std::vector<Entry> recorded_;
  std::size_t recorded_sorted_ = 0;  // recorded_ is in identity order up to here
};

// The current time as nanoseconds since 1970, on the clock file times use.
std::int64_t wall_clock_ns();

}  // namespace pixmoor::organizer::detail
