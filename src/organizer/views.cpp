/*
 * Builds the place and album views: it derives folder names and adds archived files to those
 * folders. An entry goes in by trying the plain name, then numbered ones, until a slot is free or
 * already holds the same content. The digest passed in serves both to recognise existing content
 * and to check a copy where linking fails.
 */
#include "organizer/views.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "geo/folder_names.hpp"
#include "geo/reverse_geocode.hpp"
#include "geopack/active.hpp"
#include "metadata/media.hpp"
#include "organizer/layout.hpp"
#include "organizer/verified_copy.hpp"
#include "platform/files.hpp"

namespace pixmoor::organizer {
namespace {

namespace fs = std::filesystem;

// "IMG.jpg" with n = 2 gives "IMG_2.jpg"; "scan", having no extension, gives "scan_1.bin" for n =
// 1.
std::string view_candidate(const std::string& name, std::uint64_t n) {
  if (n == 0) return name;
  const fs::path as_path(name);
  std::string stem = as_path.stem().native();
  if (stem.empty()) stem = "media";
  std::string ext = as_path.extension().native();
  ext = ext.empty() ? "bin" : ext.substr(1);
  return fit_file_name(stem, fmt::format("_{}.{}", n, ext));
}

enum class Slot { free, same_content, other_content };

// Goes from cheap to costly: existence, inode, type and size, and only then a full hash.
Slot examine(const fs::path& candidate, const struct stat& archived_info,
             const ContentDigest& digest) {
  struct stat info;
  // lstat does not follow links, so a dangling symbolic link still occupies its name. Any lstat
  // failure reads as free, leaving the real error to surface when the entry is made.
  if (::lstat(candidate.c_str(), &info) != 0) return Slot::free;
  // The same inode is the same content without reading it.
  if (info.st_dev == archived_info.st_dev && info.st_ino == archived_info.st_ino)
    return Slot::same_content;
  if (!S_ISREG(info.st_mode) || info.st_size != archived_info.st_size) return Slot::other_content;
  // A file that cannot be hashed counts as other content, so the search moves on to the next
  // number.
  auto existing = sha256_file_hex(candidate);
  return existing && *existing == digest ? Slot::same_content : Slot::other_content;
}

// A hard link, or where the volume refuses one, a verified copy moved in without
// replacing. file_exists means the slot was taken meanwhile.
std::expected<void, std::error_code> make_entry(const fs::path& archived,
                                                const ContentDigest& digest,
                                                const fs::path& candidate) {
  auto linked = platform::hard_link(archived, candidate);
  if (linked || linked.error() == std::errc::file_exists) return linked;
  detail::CopyRequest request;
  request.source = archived;
  request.folder = candidate.parent_path();
  request.name_hint = candidate.filename().native();
  request.digest = digest;
  auto copy = detail::write_verified_copy(request);
  // The copy's own error code is not passed on: it can be file_exists when no temporary name was
  // free, which add_view_entry would take for a lost race and retry.
  if (!copy) return std::unexpected(std::make_error_code(std::errc::io_error));
  return copy->publish(candidate);
}

}  // namespace

std::optional<std::string> location_folder_name(const geo::GeoPack& pack, double latitude,
                                                double longitude, std::string_view lang) {
  if (!metadata::valid_gps(latitude, longitude)) return std::nullopt;
  auto name = geo::place_folder_name(geo::reverse_geocode(pack, latitude, longitude, lang), lang);
  if (!name) return std::nullopt;
  // Fitting comes after the lookup because a place name may be too long for a folder; an empty
  // outcome is treated as no place at all.
  std::string fitted = fit_file_name(*name, "");
  if (fitted.empty()) return std::nullopt;
  return fitted;
}

std::optional<std::string> location_folder_name(double latitude, double longitude,
                                                std::string_view lang) {
  // The local pointer is held until the lookup returns.
  const auto pack = geopack::current_geo_pack();
  if (!pack) return std::nullopt;
  return location_folder_name(*pack, latitude, longitude, lang);
}

std::string album_folder_name(std::string_view title) {
  return fit_file_name(geo::sanitize_folder_name(title), "");
}

ViewEntry add_view_entry(const fs::path& archived, const ContentDigest& digest,
                         const fs::path& folder, const std::string& name, bool dry_run) {
  // Answers before looking at the disk, so content already present is also reported as made.
  if (dry_run) return ViewEntry::made;
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return ViewEntry::failed;
  struct stat archived_info;
  if (::stat(archived.c_str(), &archived_info) != 0) return ViewEntry::failed;
  std::uint64_t n = 0;
  // If "a.jpg" holds other content and "a_1.jpg" this one, the first pass raises n to 1 and the
  // second returns present. n grows only past occupied slots, so a lost race does not skip a
  // number.
  for (;;) {
    const fs::path candidate = folder / view_candidate(name, n);
    const Slot slot = examine(candidate, archived_info, digest);
    if (slot == Slot::same_content) return ViewEntry::present;
    if (slot == Slot::other_content) {
      ++n;
      continue;
    }
    auto made = make_entry(archived, digest, candidate);
    if (made) return ViewEntry::made;
    // Something took the name between the look and the link: the same candidate is
    // looked at again.
    if (made.error() != std::errc::file_exists) return ViewEntry::failed;
  }
}

bool link_into_view(const fs::path& archived, const ContentDigest& digest, const fs::path& folder,
                    const std::string& name, bool dry_run) {
  // Both present and failed come out as false; callers that must tell them apart need
  // add_view_entry.
  return add_view_entry(archived, digest, folder, name, dry_run) == ViewEntry::made;
}

}  // namespace pixmoor::organizer
