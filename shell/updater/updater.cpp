#include "shell/updater/updater.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "shell/updater/minisign.hpp"

namespace pixmoor::updater {
namespace {

std::string system_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

std::string random_suffix() {
  std::random_device random;
  return fmt::format("{:08x}", random());
}

// Copies `from` into the new file descriptor `to` and flushes it.
std::expected<void, std::string> copy_and_flush(const std::filesystem::path& from, int to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(system_text(errno));
  std::vector<char> buffer(1 << 20);
  std::expected<void, std::string> result;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = std::unexpected(system_text(errno));
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        result = std::unexpected(system_text(w < 0 ? errno : EIO));
        break;
      }
      done += w;
    }
    if (!result) break;
  }
  ::close(in);
  if (result && ::fsync(to) != 0) result = std::unexpected(system_text(errno));
  return result;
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

  std::error_code ec;
  std::filesystem::create_directories(settings_.download_dir, ec);
  if (ec)
    return std::unexpected(fmt::format("the download folder cannot be made: {}", ec.message()));
  ::chmod(settings_.download_dir.c_str(), 0700);
  const auto package =
      settings_.download_dir /
      fmt::format("pixmoor-{}-{}.download", release.version.text(), random_suffix());
  if (auto fetched = fetch_to_file(release.url, package, limits(settings_.max_package_bytes));
      !fetched)
    return std::unexpected(fetched.error());
  if (auto verified = verify_file(*key, *signature, package); !verified) {
    std::filesystem::remove(package, ec);
    return std::unexpected(verified.error());
  }
  return package;
}

std::expected<void, std::string> Updater::install(const std::filesystem::path& package) const {
  const auto& target = settings_.install_target;
  struct stat current {};
  if (::stat(target.c_str(), &current) != 0)
    return std::unexpected(fmt::format("the program file cannot be found: {}", system_text(errno)));
  const auto beside = target.parent_path() /
                      fmt::format(".{}.update-{}", target.filename().string(), random_suffix());
  const int fd = ::open(beside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::unexpected(fmt::format("the new program cannot be written beside the old one: {}",
                                       system_text(errno)));
  auto written = copy_and_flush(package, fd);
  if (written && ::fchmod(fd, current.st_mode & 07777) != 0)
    written = std::unexpected(system_text(errno));
  ::close(fd);
  if (written && ::rename(beside.c_str(), target.c_str()) != 0)
    written = std::unexpected(system_text(errno));
  if (!written) {
    ::unlink(beside.c_str());
    return std::unexpected(fmt::format("the new program cannot be installed: {}", written.error()));
  }
  if (const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  std::error_code ignored;
  std::filesystem::remove(package, ignored);
  return {};
}

std::vector<std::string> windows_installer_command(const std::string& installer) {
  return {"msiexec.exe", "/i", installer, "/passive"};
}

}  // namespace pixmoor::updater
