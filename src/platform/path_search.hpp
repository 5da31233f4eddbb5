#pragma once
// Finding a program by name in the folders of a PATH value: the one search behind every
// lookup of a tool. Pure over the value and the file check, so the rule can be tested
// without touching the environment.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace pixmoor::platform {

// The folders of a PATH value in order, by this platform's rule (Windows: entries end at
// each ";" outside double quotes, the quotes dropped; elsewhere: at each ":"). Empty and
// relative entries are left out: they would mean whatever the current folder is.
std::vector<std::filesystem::path> path_folders(std::string_view value);

// The first `folder / name` over `value`'s folders that `accepts`.
std::optional<std::filesystem::path> search_path_list(
    std::string_view value, std::string_view name, bool (*accepts)(const std::filesystem::path&));

// A regular file, links followed; never a folder.
bool is_existing_file(const std::filesystem::path& candidate);

// A regular file this process may run.
bool is_executable_file(const std::filesystem::path& candidate);

}  // namespace pixmoor::platform
