#include "organizer/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace pixmoor::organizer::detail {
namespace {

namespace fs = std::filesystem;

std::error_code os_error() { return platform::last_os_error(); }

void walk_folder(const fs::path& folder, int depth, Hidden hidden,
                 const std::function<bool(const WalkEntry&)>& visit) {
  DIR* listing = ::opendir(folder.c_str());
  if (!listing) return;
  std::vector<std::pair<fs::path, struct stat>> entries;
  // The listing is read to its end first so that no descriptor stays open per level.
  while (dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (hidden == Hidden::skip && is_hidden_name(name)) continue;
    struct stat info;
    if (::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.emplace_back(folder / entry->d_name, info);
  }
  ::closedir(listing);
  for (const auto& [path, info] : entries) {
    const std::string name = path.filename().native();
    const bool enter = visit(WalkEntry{path, name, depth, info});
    if (enter && S_ISDIR(info.st_mode)) walk_folder(path, depth + 1, hidden, visit);
  }
}

}  // namespace

std::expected<platform::UniqueFd, std::error_code> open_regular_for_read(const fs::path& file,
                                                                         struct stat* info) {
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::unexpected(os_error());
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error());
  if (!S_ISREG(st.st_mode))
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(os_error());
  if (info) *info = st;
  return fd;
}

std::expected<std::size_t, std::error_code> read_some(int fd, std::span<char> out) {
  for (;;) {
    const ssize_t got = ::read(fd, out.data(), out.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(os_error());
  }
}

std::expected<void, std::error_code> write_all(int fd, std::span<const char> data) {
  while (!data.empty()) {
    const ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error());
    }
    data = data.subspan(static_cast<std::size_t>(put));
  }
  return {};
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::span<const char> data) {
  EVP_DigestUpdate(ctx_, data.data(), data.size());
}

ContentDigest Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_, digest, &length);
  static constexpr char digits[] = "0123456789abcdef";
  ContentDigest out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(digits[digest[i] >> 4]);
    out.push_back(digits[digest[i] & 15]);
  }
  return out;
}

bool is_hidden_name(std::string_view name) {
  return !name.empty() && name.front() == '.' && platform::is_valid_utf8(name);
}

void walk_tree(const fs::path& root, Hidden hidden,
               const std::function<bool(const WalkEntry&)>& visit) {
  walk_folder(root, 1, hidden, visit);
}

void walk_files(const fs::path& root, Hidden hidden,
                const std::function<void(const WalkEntry&)>& visit) {
  walk_tree(root, hidden, [&](const WalkEntry& entry) {
    if (S_ISREG(entry.info.st_mode)) visit(entry);
    return true;
  });
}

bool is_our_temp_name(std::string_view name) {
  return name.size() > 1 && name.front() == '.' && name.ends_with(".pixmoor.tmp");
}

bool is_under(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

bool path_less(const fs::path& a, const fs::path& b) {
  return std::lexicographical_compare(
      a.begin(), a.end(), b.begin(), b.end(),
      [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

std::vector<fs::path> folders_deepest_first(const fs::path& root, bool include_root) {
  std::vector<fs::path> folders;
  if (include_root) folders.push_back(root);
  walk_tree(root, Hidden::include, [&](const WalkEntry& entry) {
    if (S_ISDIR(entry.info.st_mode)) folders.push_back(entry.path);
    return true;
  });
  std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
    if (a.native().size() != b.native().size()) return a.native().size() > b.native().size();
    return a.native() > b.native();
  });
  return folders;
}

bool remove_if_empty(const fs::path& folder) {
  // rmdir refuses a folder that holds anything and never follows a link.
  return ::rmdir(folder.c_str()) == 0;
}

void crash_point(std::string_view name) {
  const char* wanted = std::getenv("PIXMOOR_CRASH_AT");
  if (wanted && name == wanted) ::kill(::getpid(), SIGKILL);
}

}  // namespace pixmoor::organizer::detail
