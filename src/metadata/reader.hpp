#pragma once
// The readers behind read_media_metadata, over any random-access bytes: the EXIF block
// of TIFF, JPEG, PNG, WebP and ISO base media files, and a video's QuickTime metadata.
// Every offset and length read from a file is checked before use; whatever does not fit
// reads as absent.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "metadata/capture_date.hpp"
#include "metadata/media.hpp"

namespace pixmoor::metadata {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Fills `out` from `offset`; false when that range is not all inside the source or
  // the read fails.
  virtual bool read(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override;

 private:
  std::span<const std::uint8_t> bytes_;
};

// A file read through an 8 KiB window: walking headers costs one system read per window,
// and a large read goes to the file directly. Reads never move the file's offset.
class FileSource final : public ByteSource {
 public:
  // A regular file opened for this source alone; none when it cannot be.
  static std::unique_ptr<FileSource> open(const std::filesystem::path& path);
  // Over a file the caller keeps open for as long as the source lives.
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource() override;
  std::uint64_t size() const override { return size_; }
  bool read(std::uint64_t offset, std::span<std::uint8_t> out) const override;

 private:
  bool read_from_file(std::uint64_t offset, std::span<std::uint8_t> out) const;

  int fd_;
  std::uint64_t size_;
  bool owned_ = false;
  mutable std::array<std::uint8_t, 8192> window_{};
  mutable std::uint64_t window_start_ = 0;
  mutable std::uint64_t window_length_ = 0;
};

// One ISO base media / QuickTime box.
struct BoxHeader {
  std::uint64_t content_start = 0;
  std::uint64_t end = 0;
  std::uint32_t type = 0;  // the four type bytes, big-endian
};

constexpr std::uint32_t fourcc(const char (&name)[5]) {
  return std::uint32_t(std::uint8_t(name[0])) << 24 | std::uint32_t(std::uint8_t(name[1])) << 16 |
         std::uint32_t(std::uint8_t(name[2])) << 8 | std::uint32_t(std::uint8_t(name[3]));
}

// The box at `position`; none (the walk of this level ends) when its header is broken or
// it would end past `parent_end`.
std::optional<BoxHeader> read_box_header(const ByteSource& source, std::uint64_t position,
                                         std::uint64_t parent_end);

// Calls `visit` with each box in [start, end) until a header is broken; a visitor that
// returns bool stops the walk by returning false.
template <class F>
void for_each_box(const ByteSource& source, std::uint64_t start, std::uint64_t end, F&& visit) {
  std::uint64_t position = start;
  while (const auto box = read_box_header(source, position, end)) {
    if constexpr (std::is_same_v<decltype(visit(*box)), bool>) {
      if (!visit(*box)) return;
    } else {
      visit(*box);
    }
    position = box->end;
  }
}

enum class IfdKind { tiff, exif, gps };

struct Rational {
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 0;
};

// The primary image's IFD0 with its Exif and GPS sub-IFDs, parsed from a TIFF-structured
// block inside `source`. Values are read when asked for, so the source must outlive it.
class ExifBlock {
 public:
  // None when the header or IFD0 is broken; a broken sub-IFD only leaves its own fields out.
  static std::optional<ExifBlock> parse(const ByteSource& source, std::uint64_t start,
                                        std::uint64_t length);

  // A text value in double quotes; numbers joined with ", ", RATIONAL as "n/d".
  std::optional<std::string> render(std::uint16_t tag, IfdKind ifd) const;
  // Only for RATIONAL values.
  std::optional<std::vector<Rational>> rationals(std::uint16_t tag, IfdKind ifd) const;

  struct Entry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::uint64_t value_offset;  // from the block's start; the value lies inside the block
  };

 private:
  struct Field {
    const Entry* entry;
    std::vector<std::uint8_t> bytes;
  };
  std::optional<Field> field(std::uint16_t tag, IfdKind ifd) const;
  std::uint32_t u32(std::span<const std::uint8_t> bytes) const;

  const ByteSource* source_ = nullptr;
  std::uint64_t start_ = 0;
  bool little_endian_ = false;
  std::array<std::vector<Entry>, 3> ifds_;
};

// What one EXIF block, or one video's metadata, says about the file.
struct ExifFields {
  std::string device{unknown_device};
  std::optional<CaptureDate> date;
  std::optional<GpsPosition> gps;
};

ExifFields extract_exif_fields(const ExifBlock& block, const LocalZone& zone);
// The default fields when the block does not parse.
ExifFields read_exif_from_tiff_bytes(std::span<const std::uint8_t> tiff, const LocalZone& zone);

// Finds the EXIF block of a TIFF, JPEG, PNG, WebP or ISO base media file by its content.
std::optional<ExifBlock> read_exif_container(const ByteSource& file);

// The EXIF item of a HEIC/HEIF file; the default fields when there is none.
ExifFields read_heif_exif(const ByteSource& file, const LocalZone& zone);

// The metadata items of a QuickTime/MP4 file's first `moov`, by key.
using QuickTimeKeys = std::map<std::string, std::string, std::less<>>;
void read_quicktime_meta(const ByteSource& file, std::uint64_t start, std::uint64_t end,
                         QuickTimeKeys& keys);
ExifFields read_quicktime(const ByteSource& file, const LocalZone& zone);

// "+35.6895+139.6917+040.000/" and the like.
std::optional<GpsPosition> parse_iso6709(std::string_view text);

}  // namespace pixmoor::metadata
