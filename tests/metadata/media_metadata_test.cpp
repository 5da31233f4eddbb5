/*
 * Runs read_media_metadata on small files written to disk and checks which date it picks: the one
 * embedded in the file, the caller's fallback ("photos-db"), or the modification time ("mtime").
 * The fixture gives each test its own folder and stamps the files it writes with one known time,
 * so the last choice is predictable too. The zone is passed in explicitly to keep results
 * independent of the machine. The final test reads through FileSource directly and compares with
 * the bytes written.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "builders.hpp"
#include "metadata/media.hpp"
#include "metadata/reader.hpp"

namespace pixmoor::metadata {
namespace {

using namespace std::chrono;
using testing::Bytes;

const LocalZone utc = LocalZone::utc();

class ReadMediaMetadata : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(PIXMOOR_BINARY_DIR) / "metadata-test" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Files left by an earlier run are removed first, so a test sees only what it wrote itself.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }

  // Writes the file and gives it a known modification time.
  std::filesystem::path write(const std::string& name, const Bytes& bytes) {
    const auto path = dir_ / name;
    // The stream is a temporary, so it is flushed and closed when this statement ends. That must
    // happen before the time is set, since a later write would change it again.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // File times use a clock of their own, whose epoch may differ from the system clock's, hence
    // the conversion.
    std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(modified));
    return path;
  }

  // The time of day is local and the offset is kept beside it: 15:00 with an offset of 9 hours is
  // the instant 06:00 UTC.
  static CaptureDate capture(int y, int mo, int d, seconds time_of_day = {}, seconds offset = {}) {
    return CaptureDate{date::local_days{date::year{y} / mo / d} + time_of_day, offset};
  }

  const date::sys_time<nanoseconds> modified = date::sys_days{date::year{2018} / 4 / 5} + hours{6};
  std::filesystem::path dir_;
};

const Bytes jpeg_with_exif = testing::jpeg_with(testing::camera_tiff().build());
// Only the start and end markers of a JPEG: the right kind of file, but with no segment that could
// hold EXIF.
const Bytes jpeg_without_exif{0xFF, 0xD8, 0xFF, 0xD9};

TEST_F(ReadMediaMetadata, ReaderDateWinsAndDeviceAndGpsAlwaysComeFromTheReader) {
  const MediaMetadata m =
      read_media_metadata(write("a.JPG", jpeg_with_exif), capture(2015, 1, 1), utc);
  EXPECT_EQ(m.source, "exif");
  EXPECT_EQ(m.captured, testing::utc_date(2023, 6, 1, 12, 34, 56));
  EXPECT_EQ(m.device, "Apple_iPhone_15_Pro");
  ASSERT_TRUE(m.gps);
  EXPECT_DOUBLE_EQ(m.gps->latitude, testing::camera_latitude);
}

TEST_F(ReadMediaMetadata, FallbackThenModificationTime) {
  const auto plain = write("plain.jpeg", jpeg_without_exif);
  // The fallback is returned as given, including its 8-hour offset, although the zone passed in is
  // UTC.
  const MediaMetadata with_fallback =
      read_media_metadata(plain, capture(2015, 1, 1, {}, hours{8}), utc);
  EXPECT_EQ(with_fallback.source, "photos-db");
  EXPECT_EQ(with_fallback.captured, capture(2015, 1, 1, {}, hours{8}));
  EXPECT_EQ(with_fallback.device, "UnknownDevice");

  // A fallback of 1990 is treated like none at all, while the one of 2015 above is accepted: a
  // date that is too early does not beat the modification time.
  for (const auto& fallback : {std::optional<CaptureDate>{}, std::optional{capture(1990, 6, 1)}}) {
    const MediaMetadata m = read_media_metadata(plain, fallback, utc);
    EXPECT_EQ(m.source, "mtime");
    EXPECT_EQ(m.captured.instant(), modified);
  }

  // The modification time is local time with the zone's offset at that instant.
  const MediaMetadata tokyo =
      read_media_metadata(plain, std::nullopt, *LocalZone::from_name("JST-9"));
  EXPECT_EQ(tokyo.captured, capture(2018, 4, 5, hours{15}, hours{9}));
}

TEST_F(ReadMediaMetadata, ReaderIsChosenByExtensionOnly) {
  // Other kinds are never opened: EXIF inside a .txt file is not read.
  const MediaMetadata text =
      read_media_metadata(write("notes.txt", jpeg_with_exif), std::nullopt, utc);
  EXPECT_EQ(text.source, "mtime");
  EXPECT_EQ(text.device, "UnknownDevice");
  EXPECT_FALSE(text.gps);

  // A .heic holding a JPEG goes to the HEIF walk only, which finds nothing.
  const MediaMetadata heic =
      read_media_metadata(write("x.heic", jpeg_with_exif), std::nullopt, utc);
  EXPECT_EQ(heic.source, "mtime");
  EXPECT_EQ(heic.device, "UnknownDevice");

  // A photo extension finds its container by content, so a .png holding a JPEG is read.
  const MediaMetadata png = read_media_metadata(write("x.png", jpeg_with_exif), std::nullopt, utc);
  EXPECT_EQ(png.source, "exif");

  const MediaMetadata gif =
      read_media_metadata(write("x.gif", Bytes{'G', 'I', 'F', '8', '9', 'a'}), std::nullopt, utc);
  EXPECT_EQ(gif.source, "mtime");
}

TEST_F(ReadMediaMetadata, UnreadableFilesStillGetADate) {
  // A missing file has no modification time and gets the current time instead, which can only be
  // checked as lying between two readings of the clock.
  const auto before = system_clock::now();
  const MediaMetadata missing = read_media_metadata(dir_ / "gone.mov", std::nullopt, utc);
  const auto after = system_clock::now();
  EXPECT_EQ(missing.source, "mtime");
  EXPECT_EQ(missing.device, "UnknownDevice");
  EXPECT_GE(missing.captured.instant(), before);
  EXPECT_LE(missing.captured.instant(), after);
  // The fallback still comes before the current time when the file cannot be read.
  EXPECT_EQ(read_media_metadata(dir_ / "gone.mov", capture(2016, 2, 2), utc).source, "photos-db");

  // A folder where a photo is expected reads as a file without metadata.
  std::filesystem::create_directory(dir_ / "folder.jpg");
  const MediaMetadata folder = read_media_metadata(dir_ / "folder.jpg", std::nullopt, utc);
  EXPECT_EQ(folder.source, "mtime");
  EXPECT_EQ(folder.device, "UnknownDevice");
}

TEST_F(ReadMediaMetadata, FileReadsMatchTheBytesAcrossItsWindow) {
  Bytes content(20000);
  // i * 7 alone repeats every 256 bytes, so a read off by 256 would go unnoticed; adding i / 251
  // breaks that period.
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  const auto file = FileSource::open(write("big.bin", content));
  ASSERT_TRUE(file);
  ASSERT_EQ(file->size(), content.size());
  // The reads share one FileSource, so each starts from whatever the previous one left buffered,
  // and their order is part of the test. An empty read exactly at the end, 20000+0, succeeds.
  struct Read {
    std::uint64_t offset, length;
  };
  // In the window, across its end, backwards, larger than it, up to the file's end.
  for (const Read r : {Read{0, 16}, Read{8180, 30}, Read{100, 8}, Read{5, 9000}, Read{19990, 10},
                       Read{11000, 8192}, Read{0, 20000}, Read{20000, 0}}) {
    SCOPED_TRACE(::testing::Message() << r.offset << "+" << r.length);
    std::vector<std::uint8_t> out(r.length);
    ASSERT_TRUE(file->read(r.offset, out));
    EXPECT_TRUE(std::equal(out.begin(), out.end(),
                           content.begin() + static_cast<std::ptrdiff_t>(r.offset)));
  }
  // 19990 + 11 is one byte past the end. In the second read the offset is 2^64 - 5, so adding 11
  // wraps to 6, which would look like a valid end if only the sum were checked.
  std::vector<std::uint8_t> past(11);
  EXPECT_FALSE(file->read(19990, past));
  EXPECT_FALSE(file->read(~0ull - 4, past));
}

}  // namespace
}  // namespace pixmoor::metadata
