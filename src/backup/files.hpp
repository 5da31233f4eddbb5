#pragma once
// What the backup reads of its own folders: every file by name and size, and which names
// from the phone may become a file name here.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pixmoor::backup {

// Visits every entry below `root` that is neither a folder nor a symbolic link and whose
// name is valid UTF-8, with its size. Links are never followed; an entry or folder that
// cannot be read is skipped and the walk goes on; a missing root visits nothing.
void walk_named_files(const std::filesystem::path& root,
                      const std::function<void(std::string_view name, std::uint64_t size)>& visit);

// A name from the phone's database is only used as one plain path component: not empty,
// not "." or "..", without "/", "\" or NUL (and on Windows without ":" or a trailing dot
// or space). Anything else could place a file outside the folder it is meant for.
bool is_plain_file_name(std::string_view name);

// The name an original from the phone is saved under first: its own, cut to what a file
// system holds when it is longer.
std::string staged_file_name(std::string_view phone_name);

// For a name "{stem}_{n}.{ext}" (n from 1 on, as saving numbers a taken name), the name
// "{stem}.{ext}" it was numbered from: a second phone's "IMG_0001.HEIC" is saved as
// "IMG_0001_1.HEIC" beside the first phone's.
std::optional<std::string> unnumbered_name(std::string_view name);

}  // namespace pixmoor::backup
