#include "shell/updater/updater.hpp"

#include <fmt/format.h>

#include <random>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "shell/updater/minisign.hpp"

namespace pixmoor::updater {
namespace {

namespace fs = std::filesystem;

std::string random_suffix() {
  std::random_device random;
  return fmt::format("{:08x}", random());
}

// Copies the package beside the program, readable by its owner alone until it has the
// program's own mode, and flushes it to the disk.
std::expected<void, std::error_code> place_beside(const fs::path& package, const fs::path& beside,
                                                  fs::perms mode) {
  if (auto copied = platform::copy_file_exclusive(package, beside, 0600); !copied)
    return std::unexpected(copied.error());
  std::error_code ec;
  fs::permissions(beside, mode, ec);
  if (ec) return std::unexpected(ec);
  return platform::sync_file(beside);
}

}  // namespace

FetchLimits Updater::limits(std::uint64_t max_bytes) const {
  return FetchLimits{.max_bytes = max_bytes, .ca_file = settings_.ca_file};
}

std::expected<std::optional<Release>, std::string> Updater::check() const {
  auto manifest = fetch_text(settings_.endpoint, limits(settings_.max_manifest_bytes));
  if (!manifest) return std::unexpected(manifest.error());
  return newer_release(*manifest, settings_.current, settings_.platform);
}

std::expected<std::filesystem::path, std::string> Updater::download(const Release& release) const {
  // Checked before and after: a manifest that was tampered with must not get a
  // download started, and a re-check costs nothing.
  if (!(settings_.current < release.version))
    return std::unexpected("the offered version is not newer than this one");
  auto key = parse_public_key(settings_.pubkey);
  if (!key) return std::unexpected(key.error());
  auto signature = parse_signature(release.signature);
  if (!signature) return std::unexpected(signature.error());

  if (auto made = platform::create_private_folders(settings_.download_dir); !made)
    return std::unexpected(fmt::format("the download folder cannot be made: {}",
                                       platform::os_error_text(made.error())));
  const auto package =
      settings_.download_dir /
      fmt::format("pixmoor-{}-{}{}", release.version.text(), random_suffix(), kPackageExtension);
  if (auto fetched = fetch_to_file(release.url, package, limits(settings_.max_package_bytes));
      !fetched)
    return std::unexpected(fetched.error());
  if (auto verified = verify_file(*key, *signature, package); !verified) {
    (void)platform::remove_file(package);
    return std::unexpected(verified.error());
  }
  return package;
}

std::expected<void, std::string> Updater::install(const std::filesystem::path& package) const {
  const auto& target = settings_.install_target;
  std::error_code ec;
  const fs::file_status current = fs::status(target, ec);
  if (ec)
    return std::unexpected(
        fmt::format("the program file cannot be found: {}", platform::os_error_text(ec)));
  const auto beside = target.parent_path() /
                      fmt::format(".{}.update-{}", target.filename().string(), random_suffix());
  // The one rename in this program that means to replace: the old program goes in the
  // same step as the new one takes its name.
  auto installed = place_beside(package, beside, current.permissions());
  if (installed) installed = platform::rename_replacing(beside, target);
  if (!installed) {
    (void)platform::remove_file(beside);
    return std::unexpected(fmt::format("the new program cannot be installed: {}",
                                       platform::os_error_text(installed.error())));
  }
  (void)platform::remove_file(package);
  return {};
}

std::vector<std::string> windows_installer_command(const std::string& installer) {
  return {"msiexec.exe", "/i", installer, "/passive"};
}

}  // namespace pixmoor::updater
