#pragma once
// Reading and walking archive and source trees: regular files only, links never followed.

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "organizer/digest.hpp"
#include "platform/unique_fd.hpp"

namespace pixmoor::organizer::detail {

inline constexpr std::size_t chunk_bytes = 1 << 20;

// Opens a regular file for reading without following a link and without blocking on a
// pipe or device that carries a media name.
std::expected<platform::UniqueFd, std::error_code> open_regular_for_read(
    const std::filesystem::path& file, struct stat* info = nullptr);

// Reads up to out.size() bytes, retrying on interruption; 0 at the end.
std::expected<std::size_t, std::error_code> read_some(int fd, std::span<char> out);
std::expected<void, std::error_code> write_all(int fd, std::span<const char> data);

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const char> data);
  ContentDigest hex();

 private:
  EVP_MD_CTX* ctx_;
};

struct WalkEntry {
  const std::filesystem::path& path;
  std::string_view name;
  int depth;                // 1 for the entries directly in the walked folder
  const struct stat& info;  // lstat
};

enum class Hidden { skip, include };

// A name that begins with "." and is valid UTF-8.
bool is_hidden_name(std::string_view name);

// Visits every entry below `root` in listing order, a folder's entries right after the
// folder; `visit` answers whether to enter a folder. Links are reported, never followed;
// unreadable entries are skipped. With Hidden::skip, hidden entries below the root are
// neither reported nor entered.
void walk_tree(const std::filesystem::path& root, Hidden hidden,
               const std::function<bool(const WalkEntry&)>& visit);

// Regular files only.
void walk_files(const std::filesystem::path& root, Hidden hidden,
                const std::function<void(const WalkEntry&)>& visit);

// Our temporary names: ".<something>.pixmoor.tmp".
bool is_our_temp_name(std::string_view name);

// True when `path` lies inside `folder`, compared component by component.
bool is_under(const std::filesystem::path& path, const std::filesystem::path& folder);

// Component-wise order of the UTF-8 bytes.
bool path_less(const std::filesystem::path& a, const std::filesystem::path& b);

// Every folder below `root` (root included when asked), longest path text first, equal
// lengths in descending text order; for removing emptied folders bottom-up.
std::vector<std::filesystem::path> folders_deepest_first(const std::filesystem::path& root,
                                                         bool include_root);

// Removes the folder when it is empty; true on success.
bool remove_if_empty(const std::filesystem::path& folder);

// Ends the process at once (SIGKILL) when PIXMOOR_CRASH_AT names this point, so that the
// crash tests can interrupt every step of the copy and swap protocols for real.
void crash_point(std::string_view name);

}  // namespace pixmoor::organizer::detail
