#pragma once
// Questions about the folder the archive is (or will be) kept in: can the volume it lies
// on make hard links, and which folder to propose on a first run.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace pixmoor::platform {

struct DestFilesystemCheck {
  std::string targetPath;  // the argument trimmed of Unicode white space
  bool exists = false;     // an existing folder was found at or above it
  bool hardlinkSupported = false;
  bool operator==(const DestFilesystemCheck&) const = default;
};

// The file-system calls of the probe, replaceable so tests can play a volume without
// hard links or a folder that refuses new files.
struct DestProbeOps {
  // Attributes read with links followed; a failure counts as absent.
  bool (*is_folder)(const std::filesystem::path&);
  // Creates the file empty, or truncates it.
  std::error_code (*create_empty)(const std::filesystem::path&);
  std::error_code (*hard_link)(const std::filesystem::path& existing,
                               const std::filesystem::path& link);
  void (*remove)(const std::filesystem::path&);
  // What the volume holding the folder says about hard links; none when it cannot tell.
  std::optional<bool> (*volume_links)(const std::filesystem::path&);
};

const DestProbeOps& real_dest_probe_ops();

// ".pixmoor_hl_probe_a_<pid>_<ns>" and the same with "_b_" for the link.
std::string dest_probe_name(char which, std::uint32_t pid, unsigned __int128 nanoseconds);

// Tests the nearest existing folder at or above `text` by making a file and a hard link
// to it, both removed again. Blank text touches nothing: ("", false, true). When the
// probe file cannot be made, the volume's type decides (no answer counts as no links).
DestFilesystemCheck probe_dest_filesystem(std::string_view text,
                                          const DestProbeOps& ops = real_dest_probe_ops());

// Pictures, else the profile, else ".", joined with "Pixmoor". Nothing is created.
std::filesystem::path default_library_folder();

}  // namespace pixmoor::platform
