#include "organizer/digest_cache.hpp"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/app_data.hpp"
#include "platform/files.hpp"
#include "platform/sha256.hpp"

namespace pixmoor::organizer::detail {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view magic = "pixmoor digest cache 1\n";
constexpr std::int64_t racy_ns = 2'000'000'000;
// About 100 MB on disk: far more files than any one library, yet a bound.
constexpr std::size_t max_entries = 1'500'000;

struct Record {
  std::uint64_t device, inode, size;
  std::int64_t modified_ns, changed_ns;
  BinaryDigest digest;
};
static_assert(sizeof(Record) == 72);

std::int64_t ns_of(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool settled(const FileIdentity& id, std::int64_t before_ns) {
  return id.modified_ns < before_ns - racy_ns && id.changed_ns < before_ns - racy_ns;
}

}  // namespace

FileIdentity FileIdentity::of(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
          static_cast<std::uint64_t>(info.st_size), ns_of(info.st_mtim), ns_of(info.st_ctim)};
}

std::size_t FileIdentityHash::operator()(const FileIdentity& id) const {
  std::uint64_t h = id.inode * 0x9e3779b97f4a7c15ull;
  for (std::uint64_t part : {id.device, id.size, static_cast<std::uint64_t>(id.modified_ns),
                             static_cast<std::uint64_t>(id.changed_ns)})
    h = (h ^ part) * 0x100000001b3ull + (h >> 29);
  return static_cast<std::size_t>(h);
}

std::int64_t wall_clock_ns() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return ns_of(now);
}

fs::path DigestCache::default_file() { return platform::app_data_root() / "cache" / "digests"; }

// The file: the magic line, when it was written (i64 ns), the records, and the SHA-256
// of everything before it; the machine's own byte order, as it never leaves the machine.
DigestCache::DigestCache(fs::path file, std::int64_t now_ns)
    : file_(std::move(file)), trusted_before_ns_(now_ns) {
  auto bytes = platform::read_whole_file(file_);
  if (!bytes) return;
  const std::size_t head = magic.size() + sizeof(std::int64_t);
  if (bytes->size() < head + 32 || (bytes->size() - head - 32) % sizeof(Record) != 0 ||
      std::string_view(*bytes).substr(0, magic.size()) != magic)
    return;
  const std::string_view body(bytes->data(), bytes->size() - 32);
  const auto sum = binary_digest(platform::sha256_hex(body));
  if (!sum || std::memcmp(sum->data(), bytes->data() + body.size(), 32) != 0) return;
  std::int64_t written_ns;
  std::memcpy(&written_ns, bytes->data() + magic.size(), sizeof written_ns);
  const std::size_t count = (body.size() - head) / sizeof(Record);
  entries_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Record r;
    std::memcpy(&r, bytes->data() + head + i * sizeof(Record), sizeof r);
    const FileIdentity id{r.device, r.inode, r.size, r.modified_ns, r.changed_ns};
    if (settled(id, written_ns)) entries_.emplace(id, Entry{r.digest, false});
  }
}

std::optional<BinaryDigest> DigestCache::find(const FileIdentity& id) {
  const auto hit = entries_.find(id);
  if (hit == entries_.end()) return std::nullopt;
  hit->second.seen = true;
  return hit->second.digest;
}

void DigestCache::record(const FileIdentity& id, const BinaryDigest& digest) {
  if (file_.empty() || !settled(id, trusted_before_ns_)) return;
  entries_.insert_or_assign(id, Entry{digest, true});
}

void DigestCache::save() const {
  if (file_.empty() || entries_.empty()) return;
  struct PairHash {
    std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& p) const {
      return std::hash<std::uint64_t>()(p.first * 31 + p.second);
    }
  };
  std::unordered_set<std::pair<std::uint64_t, std::uint64_t>, PairHash> seen;
  for (const auto& [id, entry] : entries_)
    if (entry.seen) seen.emplace(id.device, id.inode);

  std::string out(magic);
  out.reserve(magic.size() + sizeof(std::int64_t) +
              std::min(entries_.size(), max_entries) * sizeof(Record) + 32);
  const std::int64_t written_ns = wall_clock_ns();
  out.append(reinterpret_cast<const char*>(&written_ns), sizeof written_ns);
  std::size_t count = 0;
  const auto put = [&](const FileIdentity& id, const Entry& entry) {
    const Record r{id.device, id.inode, id.size, id.modified_ns, id.changed_ns, entry.digest};
    out.append(reinterpret_cast<const char*>(&r), sizeof r);
    ++count;
  };
  for (const auto& [id, entry] : entries_)
    if (entry.seen && count < max_entries) put(id, entry);
  // Earlier entries of files elsewhere stay, unless this run saw the file again.
  for (const auto& [id, entry] : entries_)
    if (!entry.seen && count < max_entries && !seen.contains({id.device, id.inode})) put(id, entry);
  const auto sum = binary_digest(platform::sha256_hex(std::string_view(out)));
  out.append(reinterpret_cast<const char*>(sum->data()), sum->size());
  if (!platform::create_private_folders(file_.parent_path())) return;
  (void)platform::replace_file(file_, out, 0600);
}

}  // namespace pixmoor::organizer::detail
