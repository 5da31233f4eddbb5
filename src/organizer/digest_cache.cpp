#include "organizer/digest_cache.hpp"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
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

auto key(const FileIdentity& id) {
  return std::tie(id.device, id.inode, id.size, id.modified_ns, id.changed_ns);
}

template <class Entry>
bool by_identity(const Entry& a, const Entry& b) {
  return key(a.id) < key(b.id);
}

// The index of the entry for `id` in `sorted`, if there is one.
template <class Entry>
std::optional<std::size_t> locate(const std::vector<Entry>& sorted, const FileIdentity& id) {
  const auto at =
      std::lower_bound(sorted.begin(), sorted.end(), id,
                       [](const Entry& e, const FileIdentity& v) { return key(e.id) < key(v); });
  if (at == sorted.end() || !(at->id == id)) return std::nullopt;
  return static_cast<std::size_t>(at - sorted.begin());
}

bool settled(const FileIdentity& id, std::int64_t before_ns) {
  return id.modified_ns < before_ns - racy_ns && id.changed_ns < before_ns - racy_ns;
}

}  // namespace

FileIdentity FileIdentity::of(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
          static_cast<std::uint64_t>(info.st_size), ns_of(info.st_mtim), ns_of(info.st_ctim)};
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
  loaded_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Record r;
    std::memcpy(&r, bytes->data() + head + i * sizeof(Record), sizeof r);
    const FileIdentity id{r.device, r.inode, r.size, r.modified_ns, r.changed_ns};
    if (settled(id, written_ns)) loaded_.push_back({id, r.digest});
  }
  *bytes = std::string();  // before the sort needs its memory
  std::sort(loaded_.begin(), loaded_.end(), by_identity<Entry>);
  loaded_.erase(std::unique(loaded_.begin(), loaded_.end(),
                            [](const Entry& a, const Entry& b) { return a.id == b.id; }),
                loaded_.end());
  loaded_.shrink_to_fit();
  found_.assign(loaded_.size(), false);
}

void DigestCache::sort_recorded() {
  if (recorded_sorted_ == recorded_.size()) return;
  // A file seen twice in one run (under two names of one inode) was recorded twice, with
  // one digest: a change in between would have changed its identity too.
  std::sort(recorded_.begin(), recorded_.end(), by_identity<Entry>);
  recorded_.erase(std::unique(recorded_.begin(), recorded_.end(),
                              [](const Entry& a, const Entry& b) { return a.id == b.id; }),
                  recorded_.end());
  recorded_sorted_ = recorded_.size();
}

std::optional<BinaryDigest> DigestCache::find(const FileIdentity& id) {
  if (const auto at = locate(loaded_, id)) {
    found_[*at] = true;
    return loaded_[*at].digest;
  }
  if (recorded_.empty()) return std::nullopt;
  sort_recorded();
  if (const auto at = locate(recorded_, id)) return recorded_[*at].digest;
  return std::nullopt;
}

void DigestCache::expect_records(std::size_t count) {
  if (!file_.empty()) recorded_.reserve(recorded_.size() + count);
}

void DigestCache::record(const FileIdentity& id, const BinaryDigest& digest) {
  if (file_.empty() || !settled(id, trusted_before_ns_)) return;
  recorded_.push_back({id, digest});
}

void DigestCache::save() {
  sort_recorded();
  // Nothing learned: the file already holds every entry worth keeping. One of a file seen
  // again under a new identity can never match again and goes with the next save.
  if (file_.empty() || recorded_.empty()) return;
  // The files this run saw: their earlier entries are out of date.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  for (const Entry& entry : recorded_) seen.emplace_back(entry.id.device, entry.id.inode);
  for (std::size_t i = 0; i < loaded_.size(); ++i)
    if (found_[i]) seen.emplace_back(loaded_[i].id.device, loaded_[i].id.inode);
  std::sort(seen.begin(), seen.end());

  std::string out(magic);
  out.reserve(magic.size() + sizeof(std::int64_t) +
              std::min(loaded_.size() + recorded_.size(), max_entries) * sizeof(Record) + 32);
  const std::int64_t written_ns = wall_clock_ns();
  out.append(reinterpret_cast<const char*>(&written_ns), sizeof written_ns);
  std::size_t count = 0;
  const auto put = [&](const Entry& entry) {
    if (count == max_entries) return;
    const FileIdentity& id = entry.id;
    const Record r{id.device, id.inode, id.size, id.modified_ns, id.changed_ns, entry.digest};
    out.append(reinterpret_cast<const char*>(&r), sizeof r);
    ++count;
  };
  for (const Entry& entry : recorded_) put(entry);
  for (std::size_t i = 0; i < loaded_.size(); ++i)
    if (found_[i]) put(loaded_[i]);
  // Earlier entries of files elsewhere stay, unless this run saw the file again.
  for (std::size_t i = 0; i < loaded_.size(); ++i)
    if (!found_[i] && !std::binary_search(seen.begin(), seen.end(),
                                          std::pair(loaded_[i].id.device, loaded_[i].id.inode)))
      put(loaded_[i]);
  const auto sum = binary_digest(platform::sha256_hex(std::string_view(out)));
  out.append(reinterpret_cast<const char*>(sum->data()), sum->size());
  if (!platform::create_private_folders(file_.parent_path())) return;
  (void)platform::replace_file(file_, out, 0600);
}

}  // namespace pixmoor::organizer::detail
