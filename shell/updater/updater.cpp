#include "shell/updater/updater.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "shell/updater/minisign.hpp"

namespace pixmoor::updater {
namespace {

std::string random_suffix() {
  std::random_device random;
  return fmt::format("{:08x}", random());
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
      fmt::format("pixmoor-{}-{}.download", release.version.text(), random_suffix());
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
  struct stat current {};
  if (::stat(target.c_str(), &current) != 0)
    return std::unexpected(
        fmt::format("the program file cannot be found: {}", platform::os_error_text(errno)));
  const auto beside = target.parent_path() /
                      fmt::format(".{}.update-{}", target.filename().string(), random_suffix());
  auto copied = platform::copy_file_exclusive(package, beside);
  if (!copied)
    return std::unexpected(fmt::format("the new program cannot be written beside the old one: {}",
                                       platform::os_error_text(copied.error())));
  std::expected<void, std::error_code> written;
  if (::chmod(beside.c_str(), current.st_mode & 07777) != 0)
    written = std::unexpected(platform::last_os_error());
  if (written) written = platform::sync_file(beside);
  if (written && ::rename(beside.c_str(), target.c_str()) != 0)
    written = std::unexpected(platform::last_os_error());
  if (!written) {
    ::unlink(beside.c_str());
    return std::unexpected(fmt::format("the new program cannot be installed: {}",
                                       platform::os_error_text(written.error())));
  }
  (void)platform::sync_folder(target.parent_path());
  (void)platform::remove_file(package);
  return {};
}

std::vector<std::string> windows_installer_command(const std::string& installer) {
  return {"msiexec.exe", "/i", installer, "/passive"};
}

}  // namespace pixmoor::updater
