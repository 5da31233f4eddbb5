#pragma once
// Reading and walking archive and source trees: regular files only, links never followed.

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

namespace pixmoor::organizer::detail {

inline constexpr std::size_t chunk_bytes = 1 << 20;

struct WalkEntry {
  const std::filesystem::path& path;
  std::string_view name;
  int depth;                // 1 for the entries directly in the walked folder
  const struct stat& info;  // lstat's type, size, device, inode and times (the rest is 0)
};

// An entry the walk could not read: a folder it could not list (or finish listing), or
// an entry whose attributes it could not read. Whatever lies below it was left out.
struct WalkFailure {
  const std::filesystem::path& path;
  std::error_code error;
};
using WalkErrorSink = std::function<void(const WalkFailure&)>;

// With Hidden::skip, names platform::is_hidden_name calls hidden are left out.
enum class Hidden { skip, include };

// Visits every entry below `root` in listing order, a folder's entries right after the
// folder; `visit` answers whether to enter a folder. Links are reported, never followed.
// Unreadable entries go to `on_error` (a missing root is no error: it is empty). With
// Hidden::skip, hidden entries below the root are neither reported nor entered.
void walk_tree(const std::filesystem::path& root, Hidden hidden,
               const std::function<bool(const WalkEntry&)>& visit,
               const WalkErrorSink& on_error = {});

// Regular files only.
void walk_files(const std::filesystem::path& root, Hidden hidden,
                const std::function<void(const WalkEntry&)>& visit,
                const WalkErrorSink& on_error = {});

// "无法读取 {path}: {system text}", or "Cannot read {path}: {system text}" in English.
std::string unreadable_text(const WalkFailure& failure, bool preferZh);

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
