/*
 * Builds the metadata of one media file from the best source that answers. Each public overload,
 * directly or through another, hands an opener to `read_by_kind`, which picks a reader by
 * extension, and then lets `from_reader` settle the date: the file's own, the caller's fallback,
 * or the modification time. The opener and the modification time are passed as callables, so their
 * work is done only when it is needed.
 */
#include <system_error>

#include "metadata/media.hpp"
#include "metadata/reader.hpp"

namespace pixmoor::metadata {
namespace {

struct ReaderResult {
  ExifFields fields;
  std::string_view source;
};

// `open_file` is asked for the bytes only when the name is of a kind that has a date.
template <class OpenFile>
std::optional<ReaderResult> read_by_kind(const std::filesystem::path& path, const LocalZone& zone,
                                         const OpenFile& open_file) {
  const std::string extension = lowercase_extension(path);
  // Both extensions are also in `photo_extensions`, so they are singled out first; otherwise they
  // would go to the general EXIF reader.
  const bool heif = extension == "heic" || extension == "heif";
  const bool photo = !heif && is_photo_file(path);
  const bool video = !heif && !photo && is_video_file(path);
  if (!heif && !photo && !video) return std::nullopt;  // never opened

  ReaderResult result{{},
                      heif    ? date_source::iso_bmff_exif
                      : photo ? date_source::exif
                              : date_source::quicktime_atom};
  // An owning or a plain pointer, depending on the caller. It must stay in scope until the fields
  // are extracted, because an EXIF block reads its values from this source only when asked for
  // them.
  const auto file = open_file();
  if (!file) return result;
  if (heif) {
    result.fields = read_heif_exif(*file, zone);
  } else if (photo) {
    if (const auto block = read_exif_container(*file))
      result.fields = extract_exif_fields(*block, zone);
  } else {
    result.fields = read_quicktime(*file, zone);
  }
  return result;
}

CaptureDate modification_time(const std::filesystem::path& path, const LocalZone& zone) {
  std::error_code error;
  const auto written = std::filesystem::last_write_time(path, error);
  // With the error_code overload a missing file does not throw here; `written` is then no real
  // time and is left unconverted.
  const auto instant =
      error ? std::chrono::system_clock::now() : std::chrono::file_clock::to_sys(written);
  return to_local_capture_date(std::chrono::time_point_cast<std::chrono::nanoseconds>(instant),
                               zone);
}

template <class ModifiedTime>
MediaMetadata from_reader(const std::optional<ReaderResult>& read,
                          const std::optional<CaptureDate>& fallback,
                          const ModifiedTime& modified) {
  MediaMetadata metadata;
  // Device and position are kept even when the file gives no date, so they can end up beside a
  // fallback date.
  if (read) {
    metadata.device = read->fields.device;
    metadata.gps = read->fields.gps;
  }
  // The source label is copied only together with a date, since `read->source` is set for a known
  // kind even when no date was found.
  if (read && read->fields.date) {
    metadata.captured = *read->fields.date;
    metadata.source = read->source;
  } else if (fallback && in_year_window(*fallback)) {
    metadata.captured = *fallback;
    metadata.source = date_source::photos_db;
  } else {
    metadata.captured = modified();
    metadata.source = date_source::mtime;
  }
  return metadata;
}

}  // namespace

MediaMetadata read_media_metadata(const std::filesystem::path& path,
                                  const std::optional<CaptureDate>& fallback,
                                  const LocalZone& zone) {
  const auto read = read_by_kind(path, zone, [&] { return FileSource::open(path); });
  return from_reader(read, fallback, [&] { return modification_time(path, zone); });
}

MediaMetadata read_media_metadata(const std::filesystem::path& path, const ByteSource& bytes,
                                  std::chrono::system_clock::time_point modified,
                                  const std::optional<CaptureDate>& fallback,
                                  const LocalZone& zone) {
  // The bytes are in the caller's hands already, so this pointer is never null.
  const auto read = read_by_kind(path, zone, [&] { return &bytes; });
  return from_reader(read, fallback, [&] {
    return to_local_capture_date(std::chrono::time_point_cast<std::chrono::nanoseconds>(modified),
                                 zone);
  });
}

MediaMetadata read_media_metadata(const std::filesystem::path& path, const OpenMediaFile& file,
                                  const std::optional<CaptureDate>& fallback,
                                  const LocalZone& zone) {
  const FileSource source(file.fd, file.size);
  return read_media_metadata(path, source, file.modified, fallback, zone);
}

}  // namespace pixmoor::metadata
