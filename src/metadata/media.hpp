#pragma once
// What the archive needs to know about a photo or video file: is it one, when was it
// taken, with what camera, and where.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "metadata/capture_date.hpp"

namespace pixmoor::metadata {

inline constexpr std::array<std::string_view, 12> photo_extensions{
    "jpg", "jpeg", "png", "gif", "heic", "heif", "webp", "dng", "cr2", "nef", "arw", "rw2"};
inline constexpr std::array<std::string_view, 7> video_extensions{"mov", "mp4", "m4v", "avi",
                                                                  "mkv", "mts", "3gp"};

// The extension of the last path component with A-Z lower-cased; "" when there is none
// (also for a hidden name such as ".jpg") or when it is not valid UTF-8.
std::string lowercase_extension(const std::filesystem::path& path);
bool is_photo_file(const std::filesystem::path& path);
bool is_video_file(const std::filesystem::path& path);

inline constexpr std::string_view unknown_device = "UnknownDevice";

// One short label for the camera, safe inside a file name, at most 64 bytes; never empty.
std::string device_label(std::string_view make, std::string_view model);

// Degrees, north and east positive.
struct GpsPosition {
  double latitude = 0;
  double longitude = 0;
  bool operator==(const GpsPosition&) const = default;
};

// The pair unchanged when it is a usable position; none for out-of-range values, values
// too close to -180 and the null island 0°N 0°E that broken receivers write.
std::optional<GpsPosition> valid_gps(double latitude, double longitude);

// Where `MediaMetadata::captured` came from.
namespace date_source {
inline constexpr std::string_view iso_bmff_exif = "iso-bmff-exif";
inline constexpr std::string_view exif = "exif";
inline constexpr std::string_view quicktime_atom = "quicktime-atom";
inline constexpr std::string_view photos_db = "photos-db";
inline constexpr std::string_view mtime = "mtime";  // not a real capture date
}  // namespace date_source

struct MediaMetadata {
  std::optional<GpsPosition> gps;  // already passed `valid_gps`
  std::string device{unknown_device};
  std::string source{date_source::mtime};
  CaptureDate captured;
};

// Never fails: a file that cannot be read, or gives no date, falls back to `fallback`
// (when its year is believed) and then to the file's modification time, or to now.
MediaMetadata read_media_metadata(const std::filesystem::path& path,
                                  const std::optional<CaptureDate>& fallback,
                                  const LocalZone& zone = LocalZone::computer());

class ByteSource;

// The same over bytes of a file the caller holds already (reader.hpp); `path` only tells
// its kind, `modified` stands in for its modification time.
MediaMetadata read_media_metadata(const std::filesystem::path& path, const ByteSource& bytes,
                                  std::chrono::system_clock::time_point modified,
                                  const std::optional<CaptureDate>& fallback,
                                  const LocalZone& zone = LocalZone::computer());

// A regular file the caller has open, as its attributes were when it was opened.
struct OpenMediaFile {
  int fd;  // read with pread only: its offset stays where it is
  std::uint64_t size;
  std::chrono::system_clock::time_point modified;
};

// The same for a file that is open already; `path` only tells its kind.
MediaMetadata read_media_metadata(const std::filesystem::path& path, const OpenMediaFile& file,
                                  const std::optional<CaptureDate>& fallback,
                                  const LocalZone& zone = LocalZone::computer());

}  // namespace pixmoor::metadata
