#pragma once
// Walking a tree of folders with one folder open at a time (a folder's listing is read
// to its end before the walk goes below it), links never followed, every unreadable
// entry reported and the walk going on past it.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace pixmoor::platform {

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

}  // namespace pixmoor::platform
