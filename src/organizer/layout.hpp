#pragma once
// Where things live inside a library root, and how archived files are named.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "metadata/capture_date.hpp"
#include "organizer/options.hpp"

namespace pixmoor::organizer {

namespace folder_names {
inline constexpr std::string_view photos_zh = "照片";
inline constexpr std::string_view photos_en = "Photos";
inline constexpr std::string_view videos_zh = "视频";
inline constexpr std::string_view videos_en = "Videos";
inline constexpr std::string_view places_zh = "按地域";
inline constexpr std::string_view places_en = "By_Location";
inline constexpr std::string_view albums_zh = "按相簿";
inline constexpr std::string_view albums_en = "By_Album";
inline constexpr std::string_view people_zh = "按人物";
inline constexpr std::string_view people_en = "By_People";
}  // namespace folder_names

struct ArchiveRoots {
  std::filesystem::path photo;
  std::filesystem::path video;
};

// Existing roots win over the language: 照片/视频 if either exists (file or folder),
// else Photos/Videos if either exists, else the pair of the requested language.
ArchiveRoots resolve_archive_roots(const std::filesystem::path& library_root, bool preferZh);

// The view folders follow the language alone.
std::filesystem::path place_view_folder(const std::filesystem::path& library_root, bool preferZh);
std::filesystem::path album_view_folder(const std::filesystem::path& library_root, bool preferZh);

// "%Y", "%m", "%d" and "%Y%m%d" of the capture time at its own recorded offset.
struct DateTexts {
  std::string year, month, day, compact;
};
DateTexts date_texts(const metadata::CaptureDate& captured);

// Photos: root/Y/Y-M (ym) or root/Y/Y-M/Y-M-D (ymd); videos one level shallower.
std::filesystem::path date_folder_path(const std::filesystem::path& photo_root,
                                       const std::filesystem::path& video_root, bool is_photo,
                                       const DateTexts& date, std::string_view date_layout);

// Longest file-name component the archive writes.
inline constexpr std::size_t max_name_bytes = 255;

// stem + extension (with its dot), the stem cut at a character boundary so that the
// whole name fits in max_name_bytes.
std::string fit_file_name(std::string_view stem, std::string_view dotted_extension);

// The file name as text, or none when it is missing or not valid UTF-8.
std::optional<std::string> unicode_file_name(const std::filesystem::path& path);

// Full target paths planned in one run, ASCII-lowercased.
class PlannedNames {
 public:
  bool contains(const std::filesystem::path& target) const;
  void add(const std::filesystem::path& target);

 private:
  std::unordered_set<std::string> names_;
};

// What an original is called in its date folder.
struct NamingInput {
  bool keep_original = false;
  std::filesystem::path folder;
  std::filesystem::path source;  // the canonical source
  std::string compact_date;
  std::string device;
  std::string lower_extension;
};

using IsFree = std::function<bool(const std::filesystem::path&)>;

// Where numbering may resume in one run: a number below the hint was taken when it was
// last looked at, and nothing in the archive is deleted during a run. Keeps a day with
// thousands of files of one camera from probing every number again for each file.
using NumberHints = std::unordered_map<std::string, std::uint64_t>;

// The first candidate `is_free` accepts, in the order of the naming rule.
std::filesystem::path choose_archive_name(const NamingInput& input, const IsFree& is_free,
                                          NumberHints* hints = nullptr);

// stat succeeds: something is there, file or folder alike.
bool attributes_readable(const std::filesystem::path& path);

// A folder, or a link to one.
bool is_folder(const std::filesystem::path& path);

// Nothing at the path (lstat fails).
bool nothing_on_disk(const std::filesystem::path& path);

// A Live Photo's companion clip: a valid UTF-8 name of at least 9 bytes ending in
// "_HEVC.MOV" in any ASCII letter case.
bool is_live_photo_clip(const std::filesystem::path& path);

}  // namespace pixmoor::organizer
