// Our metadata reader against exiftool over the same files, in one run and the same
// page-cache state: the media fixtures copied over and over to about 10,000 files, read
// one after the other by read_media_metadata and by one `exiftool -fast2 -j` process.
//
//   metadata_bench [FILES]   (default 10000)

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "metadata/media.hpp"

namespace fs = std::filesystem;
using namespace pixmoor;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

namespace {

// The search resumes one character past each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t wanted = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
  const fs::path fixtures = fs::path(PIXMOOR_SOURCE_DIR) / "tests/fixtures/media";
  std::vector<fs::path> originals;
  for (const auto& entry : fs::directory_iterator(fixtures))
    if (entry.is_regular_file() && entry.path().extension() != ".sh")
      originals.push_back(entry.path());
  // Without an original the copy loop below would add nothing and never end.
  if (originals.empty()) return 1;

  const fs::path corpus = fs::temp_directory_path() / fmt::format("metadata-bench-{}", ::getpid());
  std::vector<fs::path> files;
  // The size is checked only between rounds, so the corpus is made of whole rounds and may exceed
  // the request: 7 originals and 10 wanted give 14 files. Each round needs its own folder because
  // the file names repeat and copy_file throws on an existing target.
  for (std::size_t round = 0; files.size() < wanted; ++round) {
    const fs::path folder = corpus / fmt::format("{:04}", round);
    fs::create_directories(folder);
    for (const auto& original : originals) {
      files.push_back(folder / original.filename());
      fs::copy_file(original, files.back());
    }
  }
  std::uintmax_t bytes = 0;
  for (const auto& file : files) bytes += fs::file_size(file);
  // Both readers find every file in the page cache.
  std::system(
      fmt::format("find '{}' -type f -exec cat {{}} + > /dev/null", corpus.string()).c_str());

  // Fetched before the clock starts, so that this call is not part of our time.
  const auto& zone = metadata::LocalZone::computer();
  std::size_t dated = 0;
  const auto start = Clock::now();
  for (const auto& file : files)
    dated += metadata::read_media_metadata(file, std::nullopt, zone).source != "mtime";
  const double ours = Seconds(Clock::now() - start).count();

  // Beside the corpus, not in it, so the recursive exiftool run does not meet its own output; it
  // therefore needs its own removal below.
  const fs::path out = corpus.string() + ".json";
  const std::string command =
      fmt::format("exiftool -fast2 -j -q -r '{}' > '{}'", (corpus / "").string(), out.string());
  // This time includes starting the shell and exiftool, spread over the whole corpus.
  const auto exif_start = Clock::now();
  const int status = std::system(command.c_str());
  const double theirs = Seconds(Clock::now() - exif_start).count();
  std::ifstream in(out);
  const std::string json{std::istreambuf_iterator<char>(in), {}};
  // exiftool's JSON has one SourceFile key per file, so counting the keys avoids parsing it.
  const std::size_t listed = count_of(json, "\"SourceFile\"");
  // Removed before the check, so that a failed comparison also cleans up.
  fs::remove_all(corpus);
  fs::remove(out);
  if (status != 0 || listed != files.size()) {
    fmt::print(stderr, "exiftool failed or listed {} of {} files\n", listed, files.size());
    return 1;
  }

  fmt::print("{} files ({:.1f} MiB, {} kinds), {} with a capture date from the file\n",
             files.size(), bytes / 1048576.0, originals.size(), dated);
  // Both read the same files, so the ratio of times is the speed-up: 2 s against 10 s prints 5.0.
  fmt::print("our reader: {:.0f} files/s; exiftool -fast2 -j: {:.0f} files/s; ratio {:.1f}\n",
             files.size() / ours, files.size() / theirs, theirs / ours);
  return 0;
}
