/*
 * Summarises a folder in one walk: media counts, total size, a few sample names and how many of
 * the first files carry a GPS position. The path is settled first, and only an unusable one fails
 * the call; trouble further down is merely counted in the result.
 */
#include "organizer/scan.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>

#include "metadata/media.hpp"
#include "organizer/file_io.hpp"
#include "organizer/layout.hpp"
#include "platform/text.hpp"

namespace pixmoor::organizer {

namespace fs = std::filesystem;

nlohmann::ordered_json to_json(const FolderScanResult& r) {
  nlohmann::ordered_json out;
  out["sourceDir"] = r.sourceDir;
  out["totalMedia"] = r.totalMedia;
  out["photosCount"] = r.photosCount;
  out["videosCount"] = r.videosCount;
  out["liveClipsSkipped"] = r.liveClipsSkipped;
  out["totalBytes"] = r.totalBytes;
  out["gpsSampledChecked"] = r.gpsSampledChecked;
  out["gpsSampledHits"] = r.gpsSampledHits;
  out["sampleFiles"] = r.sampleFiles;
  out["errors"] = r.errors;
  return out;
}

std::expected<FolderScanResult, std::string> scan_local_folder(const std::string& source_dir,
                                                               bool skip_live_clips) {
  fs::path folder(source_dir);
  struct stat info;
  // stat follows symbolic links, so a link to a file also stands for a folder: the one holding the
  // link. A bare "a.jpg" has no parent part and is refused.
  if (::stat(folder.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    folder = folder.parent_path();
    if (folder.empty())
      return std::unexpected(fmt::format("无法解析文件所在文件夹：{}", source_dir));
  }
  // A relative path would name a folder of wherever the program happens to run.
  if (!folder.is_absolute() || ::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return std::unexpected(
        fmt::format("所选目录不存在或不是有效文件夹：{}", platform::path_to_text_lossy(folder)));

  FolderScanResult result;
  detail::walk_files(
      folder, detail::Hidden::skip,
      [&](const detail::WalkEntry& entry) {
        // Tested before the media type, so a skipped clip enters neither the counts, the bytes nor
        // the samples.
        if (skip_live_clips && is_live_photo_clip(entry.path)) {
          ++result.liveClipsSkipped;
          return;
        }
        const bool photo = metadata::is_photo_file(entry.path);
        if (!photo && !metadata::is_video_file(entry.path)) return;
        ++(photo ? result.photosCount : result.videosCount);
        result.totalBytes += static_cast<std::uint64_t>(entry.info.st_size);
        // A name that cannot be given as text uses up no sample place; a later file may fill it.
        if (result.sampleFiles.size() < sample_file_count)
          if (auto name = unicode_file_name(entry.path)) result.sampleFiles.push_back(*name);
        // Reading metadata is limited to the first 30 media files in walk order, whether or not
        // they have a position.
        if (result.gpsSampledChecked < gps_sample_size) {
          ++result.gpsSampledChecked;
          if (metadata::read_media_metadata(entry.path, std::nullopt).gps) ++result.gpsSampledHits;
        }
      },
      [&](const detail::WalkFailure&) { ++result.errors; });
  result.totalMedia = result.photosCount + result.videosCount;
  result.sourceDir = platform::path_to_text_lossy(folder);
  return result;
}

}  // namespace pixmoor::organizer
