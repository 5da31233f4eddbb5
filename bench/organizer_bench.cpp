// The organize against what a user would otherwise run over the same files, in the same
// run and the same page-cache state:
//   first import of ~2 GB in ~5,000 files   vs  cp -r + sha256sum
//   a re-run that finds nothing new          vs  rsync -a --dry-run
//   100,000 small files                      vs  cp -r + sha256sum
// and how many progress events per second reach the shell.
//
//   organizer_bench [WORK_DIR]   (default: a new folder under /tmp; removed afterwards)

#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "organizer/organize.hpp"
#include "shell/app.hpp"
#include "shell/host.hpp"

namespace fs = std::filesystem;
using namespace pixmoor;
using Seconds = std::chrono::duration<double>;

namespace {

class CountingHost final : public shell::Host {
 public:
  void post_to_ui(std::function<void()> fn) override { fn(); }
  void deliver_event(const std::string&, const std::string&,
                     const nlohmann::ordered_json&) override {
    ++events;
  }
  std::vector<std::string> window_labels() const override { return {"main"}; }
  shell::Answer window_query(const std::string&, std::string_view) override { return nullptr; }
  void dialog(std::string_view, const nlohmann::json&, shell::Reply) override {}
  bool set_window_icons(const std::string&) override { return false; }
  void exit(int) override {}
  void restart() override {}
  std::uint64_t events = 0;
};

std::string fixture_bytes(const char* name) {
  std::ifstream in(fs::path(PIXMOOR_SOURCE_DIR) / "tests/fixtures/media" / name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Dated photos with random payload after the image data: real headers, unique content.
std::uint64_t make_dataset(const fs::path& dir, int files, std::uint64_t small_min,
                           std::uint64_t small_max, int large_every, std::uint64_t large_min,
                           std::uint64_t large_max, std::uint32_t seed) {
  const std::string header = fixture_bytes("jpeg_original_offset.jpg");
  std::mt19937_64 random(seed);
  std::vector<char> payload;
  std::uint64_t total = 0;
  for (int i = 0; i < files; ++i) {
    const bool large = large_every > 0 && i % large_every == 0;
    std::uniform_int_distribution<std::uint64_t> size(large ? large_min : small_min,
                                                      large ? large_max : small_max);
    payload.resize(size(random));
    for (std::size_t j = 0; j + 8 <= payload.size(); j += 8) {
      const std::uint64_t r = random();
      std::memcpy(payload.data() + j, &r, 8);
    }
    const fs::path file = dir / fmt::format("d{:03}", i / 500) / fmt::format("IMG_{:06}.JPG", i);
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out.write(header.data(), std::streamsize(header.size()));
    out.write(payload.data(), std::streamsize(payload.size()));
    total += header.size() + payload.size();
  }
  return total;
}

double time_shell(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) fmt::print(stderr, "failed: {}\n", command);
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

struct Run {
  double seconds;
  organizer::OrganizeResult result;
  std::uint64_t events;
};

Run organize(const fs::path& source, const fs::path& library, shell::AppHandle& app,
             CountingHost& host) {
  host.events = 0;
  const auto start = std::chrono::steady_clock::now();
  organizer::OrganizeOptions options;
  const organizer::ProgressSink progress = [&app](const organizer::ProgressPayload& payload) {
    (void)app.emit(organizer::kOrganizeProgressEvent, organizer::to_json(payload));
  };
  auto result = organizer::organize_into_archive(source, library, options, {}, true, progress);
  if (!result) fmt::print(stderr, "organize failed: {}\n", result.error());
  return {Seconds(std::chrono::steady_clock::now() - start).count(),
          std::move(result).value_or(organizer::OrganizeResult{}), host.events};
}

void report_ratio(const char* what, double ours, double theirs, const char* baseline) {
  fmt::print("{:<38} {:8.2f} s   {:<34} {:8.2f} s   ratio {:5.2f}\n", what, ours, baseline, theirs,
             ours / theirs);
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work;
  if (argc > 1) {
    work = argv[1];
    fs::create_directories(work);
  } else {
    std::string pattern = "/tmp/pixmoor-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) return 1;
    work = pattern;
  }
  CountingHost host;
  auto app = std::make_shared<shell::AppHandle>(std::make_shared<shell::AppContext>(),
                                                std::make_shared<shell::StateRegistry>());
  app->attach_host(&host);
  app->listen("main", "organize-progress");
  const std::string q = "'" + work.string() + "'";

  // ~2 GB in 5,000 files: most 50-500 KB, every tenth 1-3.5 MB.
  const std::uint64_t bytes =
      make_dataset(work / "big", 5000, 50'000, 500'000, 10, 1'000'000, 3'500'000, 1);
  std::system(("sync; cat $(find " + q + "/big -type f) > /dev/null").c_str());
  fmt::print("dataset: 5000 files, {:.2f} GB\n", double(bytes) / 1e9);

  const double copy_hash = time_shell("cp -r " + q + "/big " + q + "/cp_copy && find " + q +
                                      "/big -type f -print0 | xargs -0 sha256sum > /dev/null");
  const Run first = organize(work / "big", work / "library", *app, host);
  report_ratio("organize, first import", first.seconds, copy_hash, "cp -r + sha256sum");
  fmt::print("  new {} / errors {} / events {} ({:.0f} per second)\n", first.result.newPhotos,
             first.result.errors, first.events, double(first.events) / first.seconds);

  time_shell("rsync -a " + q + "/big/ " + q + "/rsync_copy/");
  const double rsync_check = time_shell("rsync -a --dry-run " + q + "/big/ " + q + "/rsync_copy/");
  const Run again = organize(work / "big", work / "library", *app, host);
  report_ratio("organize, re-run with nothing new", again.seconds, rsync_check,
               "rsync -a --dry-run");
  fmt::print("  new {} / duplicates {}\n", again.result.newPhotos, again.result.skippedDuplicates);
  fs::remove_all(work / "big");
  fs::remove_all(work / "cp_copy");
  fs::remove_all(work / "rsync_copy");
  fs::remove_all(work / "library");

  // 100,000 small files of 1-4 KB.
  make_dataset(work / "small", 100'000, 1'000, 4'000, 0, 0, 0, 2);
  const double small_copy_hash =
      time_shell("cp -r " + q + "/small " + q + "/cp_small && find " + q +
                 "/small -type f -print0 | xargs -0 sha256sum > /dev/null");
  const Run small = organize(work / "small", work / "library_small", *app, host);
  report_ratio("organize, 100,000 small files", small.seconds, small_copy_hash,
               "cp -r + sha256sum");
  fmt::print("  new {} / errors {} / events {} ({:.0f} per second)\n", small.result.newPhotos,
             small.result.errors, small.events, double(small.events) / small.seconds);

  app->attach_host(nullptr);
  if (argc <= 1) fs::remove_all(work);
  return 0;
}
