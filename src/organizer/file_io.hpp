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
#include "platform/walk.hpp"

namespace pixmoor::organizer::detail {

inline constexpr std::size_t chunk_bytes = 1 << 20;

// The walk is the platform's; the organizer's code names it as its own.
using platform::Hidden;
using platform::walk_files;
using platform::walk_tree;
using platform::WalkEntry;
using platform::WalkErrorSink;
using platform::WalkFailure;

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
