/*
 * Decides where archived files go below a library root and what they are called. The root pair
 * feeds the date folder, the date folder feeds the naming step, and naming probes candidates
 * through a caller-supplied test until one is accepted. Every name built here passes through one
 * length limiter. Planned targets and number hints are state the caller keeps across files, while
 * the other functions depend only on their arguments and, for a few, the disk.
 */
#include "organizer/layout.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "metadata/media.hpp"
#include "platform/text.hpp"

namespace pixmoor::organizer {
namespace {

namespace fs = std::filesystem;

fs::path child(const fs::path& root, std::string_view name) { return root / fs::path(name); }

// Takes the extension without its dot and adds the dot itself: stem "a", number 2 and "jpg" give
// "a_2.jpg".
std::string numbered_name(std::string_view stem, std::uint64_t n, std::string_view extension) {
  const std::string suffix = fmt::format("_{}", n);
  if (extension.empty()) return fit_file_name(std::string(stem) + suffix, "");
  // The number must survive the cut, so only the stem gives way.
  std::string name = fit_file_name(stem, suffix + "." + std::string(extension));
  return name;
}

}  // namespace

ArchiveRoots resolve_archive_roots(const fs::path& library_root, bool preferZh) {
  using namespace folder_names;
  const ArchiveRoots zh{child(library_root, photos_zh), child(library_root, videos_zh)};
  const ArchiveRoots en{child(library_root, photos_en), child(library_root, videos_en)};
  // One existing folder selects the whole pair, so photos and videos never end up under different
  // languages. The other folder of the returned pair may not exist yet.
  if (attributes_readable(zh.photo) || attributes_readable(zh.video)) return zh;
  if (attributes_readable(en.photo) || attributes_readable(en.video)) return en;
  return preferZh ? zh : en;
}

fs::path place_view_folder(const fs::path& library_root, bool preferZh) {
  return child(library_root, preferZh ? folder_names::places_zh : folder_names::places_en);
}

fs::path album_view_folder(const fs::path& library_root, bool preferZh) {
  return child(library_root, preferZh ? folder_names::albums_zh : folder_names::albums_en);
}

DateTexts date_texts(const metadata::CaptureDate& captured) {
  // Floor, not truncation, keeps times before 1970 on the right day: one hour before the epoch
  // becomes 1969-12-31, where rounding toward zero would give 1970-01-01.
  const auto day = date::floor<date::days>(captured.wall);
  const date::year_month_day ymd{day};
  const int year = int(ymd.year());
  const unsigned month = unsigned(ymd.month());
  const unsigned dom = unsigned(ymd.day());
  return DateTexts{fmt::format("{:04}", year), fmt::format("{:02}", month),
                   fmt::format("{:02}", dom), fmt::format("{:04}{:02}{:02}", year, month, dom)};
}

fs::path date_folder_path(const fs::path& photo_root, const fs::path& video_root, bool is_photo,
                          const DateTexts& date, std::string_view date_layout) {
  const bool by_day = date_layout == "ymd";
  const std::string year_month = fmt::format("{}-{}", date.year, date.month);
  const std::string full_date = fmt::format("{}-{}-{}", date.year, date.month, date.day);
  if (is_photo) {
    fs::path folder = photo_root / date.year / year_month;
    return by_day ? folder / full_date : folder;
  }
  // For March 5, 2024, a video goes to 2024/2024-03 with "ymd" and to 2024 otherwise, while a
  // photo goes to 2024/2024-03/2024-03-05 or 2024/2024-03.
  fs::path folder = video_root / date.year;
  return by_day ? folder / year_month : folder;
}

std::string fit_file_name(std::string_view stem, std::string_view dotted_extension) {
  if (stem.size() + dotted_extension.size() <= max_name_bytes)
    return std::string(stem) + std::string(dotted_extension);
  // With a 300-byte stem and ".jpg", 251 stem bytes remain. An extension that fills the limit
  // alone leaves no stem and is itself cut below. The total is over the limit here, so a nonzero
  // keep is less than stem.size() and stem[keep] can be read.
  std::size_t keep =
      dotted_extension.size() < max_name_bytes ? max_name_bytes - dotted_extension.size() : 0;
  keep = std::min(keep, stem.size());
  // Never end inside a multi-byte character.
  while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
  std::string name(stem.substr(0, keep));
  name += dotted_extension.substr(0, max_name_bytes - name.size());
  return name;
}

std::optional<std::string> unicode_file_name(const fs::path& path) {
  std::string name = path.filename().native();
  if (name.empty() || !platform::is_valid_utf8(name)) return std::nullopt;
  return name;
}

bool PlannedNames::contains(const fs::path& target) const {
  // Lower-casing makes "IMG.JPG" and "img.jpg" collide even on a case-sensitive disk. Letters
  // outside ASCII must match exactly, and add must use the same folding.
  return names_.count(platform::ascii_lower(target.native())) != 0;
}

void PlannedNames::add(const fs::path& target) {
  names_.insert(platform::ascii_lower(target.native()));
}

namespace {

// Tries numbers upward until is_free accepts one, so is_free has to accept eventually. If _1 and
// _2 are taken, it returns _3 and stores 4, and the next call with the same folder, stem and
// extension starts there.
fs::path first_free_numbered(const fs::path& folder, const std::string& stem,
                             const std::string& extension, const IsFree& is_free,
                             NumberHints* hints) {
  const std::string key = folder.native() + '\n' + stem + '\n' + extension;
  std::uint64_t n = 1;
  if (hints)
    if (auto it = hints->find(key); it != hints->end()) n = it->second;
  for (;; ++n) {
    fs::path candidate = folder / numbered_name(stem, n, extension);
    if (!is_free(candidate)) continue;
    if (hints) (*hints)[key] = n + 1;
    return candidate;
  }
}

}  // namespace

fs::path choose_archive_name(const NamingInput& input, const IsFree& is_free, NumberHints* hints) {
  if (input.keep_original) {
    // The fallback name serves sources whose own name is missing or not valid UTF-8.
    const std::string name = unicode_file_name(input.source).value_or("media.bin");
    const fs::path as_is = input.folder / fit_file_name(name, "");
    if (is_free(as_is)) return as_is;
    std::string stem = fs::path(name).stem().native();
    if (stem.empty()) stem = "media";
    // The original spelling is tried once; after that the extension comes from the input. If
    // "IMG_1.HEIC" is taken and lower_extension is "heic", the next candidate is "IMG_1_1.heic".
    return first_free_numbered(input.folder, stem, input.lower_extension, is_free, hints);
  }
  // This mode has no unnumbered candidate, so even the first file of a day gets "_1".
  return first_free_numbered(input.folder, fmt::format("{}_{}", input.compact_date, input.device),
                             input.lower_extension, is_free, hints);
}

bool attributes_readable(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_folder(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool nothing_on_disk(const fs::path& path) {
  struct stat st;
  // lstat looks at the link itself, so a dangling link still occupies the path, although
  // attributes_readable, which follows links, returns false for it.
  return ::lstat(path.c_str(), &st) != 0;
}

bool is_live_photo_clip(const fs::path& path) {
  const auto name = unicode_file_name(path);
  // Nine bytes is the length of the suffix itself, so the bare suffix also qualifies.
  if (!name || name->size() < 9) return false;
  return platform::ascii_upper(*name).ends_with("_HEVC.MOV");
}

}  // namespace pixmoor::organizer
