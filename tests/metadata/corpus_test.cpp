// Reads every file of the media corpus and compares the result with exiftool's reading
// of the same file: exiftool is the reference our reader must agree with.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <sstream>

#include "metadata/media.hpp"

namespace pixmoor::metadata {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path corpus_dir = fs::path(PIXMOOR_SOURCE_DIR) / "tests" / "fixtures" / "media";

bool exiftool_available() { return std::system("command -v exiftool >/dev/null 2>&1") == 0; }

// Inside single quotes the shell takes every character literally except the quote itself, so each
// ' is written as '\'': close the string, add an escaped quote, open it again. For example,
// it's.jpg becomes 'it'\''s.jpg'.
std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// exiftool's JSON for each file, by file name: tags by group, numbers unformatted.
std::map<std::string, json> exiftool_readings(const std::vector<fs::path>& files) {
  // -G1 puts the specific group before each tag name, which gives the keys such as "IFD0:Make"
  // that expected_from looks up.
  std::string command = "exiftool -j -n -G1 -q";
  for (const auto& f : files) command += " " + shell_quoted(f.string());
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string output;
  std::array<char, 4096> buffer{};
  // A pipe that failed to open ends the loop at once and leaves the output empty; json::parse then
  // throws, so the test fails instead of comparing nothing.
  for (std::size_t n; pipe && (n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0;)
    output.append(buffer.data(), n);
  std::map<std::string, json> readings;
  for (const json& file : json::parse(output)) {
    // The key drops the folder, which is enough because the files come from one directory, where
    // names are unique.
    readings[fs::path(file.at("SourceFile").get<std::string>()).filename().string()] = file;
  }
  return readings;
}

// The first of the tags that exiftool found, as text.
std::optional<std::string> first_tag(const json& reading, std::initializer_list<const char*> tags) {
  // The order of the list is the precedence: the first tag present wins, whatever its value.
  for (const char* tag : tags) {
    if (!reading.contains(tag)) continue;
    const json& value = reading.at(tag);
    return value.is_string() ? value.get<std::string>() : value.dump();
  }
  return std::nullopt;
}

struct Expected {
  std::string device;
  std::optional<std::string> date;  // exiftool's "YYYY:MM:DD hh:mm:ss[+hh:mm]"
  bool date_in_utc = false;         // a movie header's time, which exiftool shows in UTC
  std::optional<GpsPosition> gps;
  std::string_view source;
};

// Takes the first two numbers of the text and ignores what follows, such as an altitude. The pair
// goes through valid_gps, so a position our reader refuses, such as 0, 0, is not expected from it
// either.
std::optional<GpsPosition> coordinates(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  double latitude = 0, longitude = 0;
  if (!(in >> latitude >> longitude)) return std::nullopt;
  return valid_gps(latitude, longitude);
}

// An unset date can be present as zeros, "0000:00:00 00:00:00", and has to count as missing.
bool no_date(const std::optional<std::string>& text) { return !text || text->starts_with("0000"); }

// Only the tag values come from exiftool. Labels and positions go through our own device_label and
// valid_gps, so a mismatch points at how a tag was read, not at those rules.
Expected expected_from(const fs::path& file, const json& r) {
  Expected e;
  if (is_photo_file(file)) {
    e.device = device_label(first_tag(r, {"IFD0:Make"}).value_or(""),
                            first_tag(r, {"IFD0:Model"}).value_or(""));
    e.date = first_tag(r, {"ExifIFD:DateTimeOriginal", "ExifIFD:CreateDate", "IFD0:ModifyDate"});
    // The composite values already combine degrees with the N/S and E/W references, so they are
    // signed; one without the other is no position.
    if (r.contains("Composite:GPSLatitude") && r.contains("Composite:GPSLongitude"))
      e.gps = valid_gps(r.at("Composite:GPSLatitude").get<double>(),
                        r.at("Composite:GPSLongitude").get<double>());
    const std::string ext = lowercase_extension(file);
    e.source = ext == "heic" || ext == "heif" ? date_source::iso_bmff_exif : date_source::exif;
  } else {
    e.device =
        device_label(first_tag(r, {"Keys:Make", "ItemList:Make", "UserData:Make"}).value_or(""),
                     first_tag(r, {"Keys:Model", "ItemList:Model", "UserData:Model"}).value_or(""));
    e.date = first_tag(
        r, {"Keys:CreationDate", "ItemList:ContentCreateDate", "UserData:ContentCreateDate"});
    // The header time is a fallback for when no tag gives a date with its own offset, and the flag
    // tells the test to compare it in UTC.
    if (no_date(e.date)) {
      e.date = first_tag(r, {"QuickTime:CreateDate"});
      e.date_in_utc = true;
    }
    e.gps = coordinates(first_tag(
        r, {"Keys:GPSCoordinates", "ItemList:GPSCoordinates", "UserData:GPSCoordinates"}));
    e.source = date_source::quicktime_atom;
  }
  // With no embedded date the reader falls back to the file's modification time. That leaves
  // nothing of exiftool's to compare with, so the date is cleared and only the source is checked.
  if (no_date(e.date)) {
    e.date.reset();
    e.source = date_source::mtime;
  }
  return e;
}

// Without the floor, %S would print the nanoseconds as a fraction, and the text would no longer
// match exiftool's whole seconds.
std::string wall_clock(const date::local_time<std::chrono::nanoseconds>& t) {
  return date::format("%Y:%m:%d %H:%M:%S", std::chrono::floor<std::chrono::seconds>(t));
}

// The sign is split off first so that division and remainder work on a positive number: -19800 s
// is -330 minutes, giving '-', 330 / 60 = 5 and 330 % 60 = 30, so "-05:30".
std::string offset_text(std::chrono::seconds offset) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(offset).count();
  const auto magnitude = minutes < 0 ? -minutes : minutes;
  std::ostringstream out;
  out << (minutes < 0 ? '-' : '+') << std::setw(2) << std::setfill('0') << magnitude / 60 << ':'
      << std::setw(2) << magnitude % 60;
  return out.str();
}

TEST(MediaCorpus, ReadsAsExiftoolReadsIt) {
  if (!exiftool_available())
    GTEST_SKIP() << "exiftool is not installed (scripts/install-deps.sh installs it)";
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(corpus_dir)) {
    if (is_photo_file(entry.path()) || is_video_file(entry.path())) files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting keeps the command and the order of failures the same
  // between runs.
  std::ranges::sort(files);
  // An empty corpus would otherwise pass without checking anything.
  ASSERT_FALSE(files.empty()) << corpus_dir;
  const auto readings = exiftool_readings(files);

  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    ASSERT_TRUE(readings.contains(file.filename().string()));
    const Expected e = expected_from(file, readings.at(file.filename().string()));
    const MediaMetadata m = read_media_metadata(file, std::nullopt);

    EXPECT_EQ(m.device, e.device);
    EXPECT_EQ(m.source, e.source);
    if (e.date) {
      // A header time is compared as an instant, which does not depend on the offset the reading
      // carries; other dates are compared as the local time that was written.
      const std::string ours = e.date_in_utc
                                   ? wall_clock(date::local_time<std::chrono::nanoseconds>{
                                         m.captured.instant().time_since_epoch()})
                                   : wall_clock(m.captured.wall);
      // "YYYY:MM:DD hh:mm:ss" is 10 + 1 + 8 = 19 characters; anything after that is the offset.
      EXPECT_EQ(ours, e.date->substr(0, 19));
      if (e.date->size() > 19) {
        // exiftool writes the offset a movie's date carries; we keep that offset.
        EXPECT_EQ(offset_text(m.captured.offset), e.date->substr(19));
      }
    }
    // This must stop the test on a mismatch, because both positions are dereferenced below.
    ASSERT_EQ(m.gps.has_value(), e.gps.has_value());
    if (e.gps) {
      EXPECT_NEAR(m.gps->latitude, e.gps->latitude, 1e-6);
      EXPECT_NEAR(m.gps->longitude, e.gps->longitude, 1e-6);
    }
  }
}

// The organizer reads a file it already has open for copying: that reading must be the
// one of the file's path, and must leave the copy's read position at the start.
TEST(MediaCorpus, AnOpenFileReadsAsItsPath) {
  for (const auto& entry : fs::directory_iterator(corpus_dir)) {
    const fs::path& file = entry.path();
    if (!is_photo_file(file) && !is_video_file(file)) continue;
    SCOPED_TRACE(file.filename().string());
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat info;
    ASSERT_EQ(::fstat(fd, &info), 0);
    // The sum is in nanoseconds, which the system clock's own duration may not hold, hence the
    // explicit cast.
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(info.st_mtim.tv_sec) +
            std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    const MediaMetadata open = read_media_metadata(
        file, OpenMediaFile{fd, static_cast<std::uint64_t>(info.st_size), modified}, std::nullopt,
        LocalZone::utc());
    const MediaMetadata by_path = read_media_metadata(file, std::nullopt, LocalZone::utc());
    EXPECT_EQ(open.source, by_path.source);
    EXPECT_EQ(open.captured, by_path.captured);
    EXPECT_EQ(open.device, by_path.device);
    EXPECT_EQ(open.gps, by_path.gps);
    // Seeking by 0 from the current position only reports it. A copy reading on from this
    // descriptor would lose the start of the file if the position had moved.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
    ::close(fd);
  }
}

}  // namespace
}  // namespace pixmoor::metadata
