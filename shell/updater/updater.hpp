#pragma once
// Self-update on the user's request: find a strictly newer release, download it
// into a private folder, verify its signature with the release key, and only then
// put it in place of the running program.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/updater/fetch.hpp"
#include "shell/updater/release.hpp"

namespace pixmoor::updater {

// The name ending of a downloaded package in the download folder.
inline constexpr std::string_view kPackageExtension = ".download";

struct UpdaterSettings {
  std::string endpoint;  // the release manifest, https only
  std::string pubkey;    // the release key's two-line text, Base64 as the settings hold it
  std::string ca_file;   // empty: the system's trusted certificates
  shell::SemVer current;
  std::string platform = platform_key();
  std::filesystem::path download_dir;    // private to the user
  std::filesystem::path install_target;  // the program file to replace
  std::uint64_t max_manifest_bytes = 1 << 20;
  std::uint64_t max_package_bytes = 512ull << 20;
};

class Updater {
 public:
  explicit Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

  const shell::SemVer& current() const { return settings_.current; }

  [[nodiscard]] std::expected<std::optional<Release>, std::string> check() const;

  // The verified package in the download folder. A package whose signature does not
  // verify is removed again and never becomes executable.
  [[nodiscard]] std::expected<std::filesystem::path, std::string> download(
      const Release& release) const;

  // Writes the verified package beside the program, flushes it and renames it over the
  // program in one step: a crash leaves the old program or the new one, never a part.
  [[nodiscard]] std::expected<void, std::string> install(
      const std::filesystem::path& package) const;

 private:
  FetchLimits limits(std::uint64_t max_bytes) const;
  UpdaterSettings settings_;
};

// How the Windows build hands the downloaded installer package to the system's
// installer, in passive mode: progress only, no questions.
[[nodiscard]] std::vector<std::string> windows_installer_command(const std::string& installer);

}  // namespace pixmoor::updater
