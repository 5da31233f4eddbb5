// The organize against what a user would otherwise run over the same files, in the same
// run and the same page-cache state:
//   first import of 2,000 photos (~1.9 GB)    vs  cp -r + sha256sum / openssl dgst + sync,
//                                                  and cp -r + sync alone
//   a re-run that finds nothing new            vs  rsync -a --dry-run (and --checksum)
//   first import of 20,000 files of 10-50 KB   vs  cp -r + sha256sum / openssl dgst + sync,
//                                                  and cp -r + sync alone
//   a re-run of them                           vs  rsync -a --dry-run
//   the same with 100,000 files (only when asked for: small100k)
//   peak memory of a re-run over 50,000 files  vs  the same process before it organizes
// and how many progress events per second reach the shell. The first re-run after an
// import also reads the copies it just made (they are too new for the digest cache); the
// runs after it find every digest remembered.
//
//   organizer_bench [WORK_DIR [photos|small|small100k|memory]...]
//     (cmake --build --preset default --target bench_organizer)
//     default: a new folder under /tmp, removed afterwards, and every measurement

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "measure.hpp"
#include "organizer/organize.hpp"
#include "progress/events.hpp"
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
std::uint64_t make_dataset(const fs::path& dir, int files, std::uint64_t min_bytes,
                           std::uint64_t max_bytes, std::uint32_t seed) {
  const std::string header = fixture_bytes("jpeg_original_offset.jpg");
  std::mt19937_64 random(seed);
  std::vector<char> payload;
  std::uint64_t total = 0;
  for (int i = 0; i < files; ++i) {
    std::uniform_int_distribution<std::uint64_t> size(min_bytes, max_bytes);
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
  // In the page cache like the files of every baseline, and old enough for the cache.
  std::system(
      fmt::format("sync; find '{}' -type f -print0 | xargs -0 cat > /dev/null", dir.string())
          .c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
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
  const progress::ProgressSink sink = [&app](const progress::ProgressPayload& payload) {
    (void)app.emit(progress::kOrganizeProgressEvent, progress::to_json(payload));
  };
  auto result = organizer::organize_into_archive(source, library, options, {}, true, sink);
  if (!result) fmt::print(stderr, "organize failed: {}\n", result.error());
  return {Seconds(std::chrono::steady_clock::now() - start).count(),
          std::move(result).value_or(organizer::OrganizeResult{}), host.events};
}

void report_ratio(const char* what, double ours, double theirs, const char* baseline) {
  fmt::print("{:<40} {:7.2f} s   {:<38} {:7.2f} s   ratio {:5.2f}\n", what, ours, baseline, theirs,
             ours / theirs);
}

void report_run(const Run& run) {
  fmt::print("  new {} / duplicates {} / errors {} / events {} ({:.0f} per second)\n",
             run.result.newPhotos, run.result.skippedDuplicates, run.result.errors, run.events,
             double(run.events) / run.seconds);
}

std::string copy_and_hash(const std::string& from, const std::string& to, const char* hasher) {
  return fmt::format(
      "cp -r '{0}' '{1}' && find '{0}' -type f -print0 | xargs -0 {2} > /dev/null "
      "&& sync",
      from, to, hasher);
}

// A first import and its re-runs, each against its baselines.
void import_and_rerun(const fs::path& work, const char* label, int files, std::uint64_t min_bytes,
                      std::uint64_t max_bytes, bool all_baselines, shell::AppHandle& app,
                      CountingHost& host) {
  const fs::path source = work / "source", library = work / "library";
  const std::uint64_t bytes = make_dataset(source, files, min_bytes, max_bytes, files);
  fmt::print("\n{}: {} files, {:.2f} GB\n", label, files, double(bytes) / 1e9);
  const auto baseline = [&](const char* hasher) {
    const double seconds =
        time_shell(copy_and_hash(source.string(), (work / "copy").string(), hasher));
    fs::remove_all(work / "copy");
    return seconds;
  };
  const double with_openssl = baseline("openssl dgst -sha256");
  const double with_sha256sum = baseline("sha256sum");
  const double plain_copy =
      time_shell(fmt::format("cp -r '{}' '{}' && sync", source.string(), (work / "copy").string()));
  fs::remove_all(work / "copy");
  std::system("sync");

  const Run first = organize(source, library, app, host);
  report_ratio("organize, first import", first.seconds, with_openssl,
               "cp -r + openssl dgst -sha256 + sync");
  report_ratio("", first.seconds, with_sha256sum, "cp -r + sha256sum + sync");
  report_ratio("", first.seconds, plain_copy, "cp -r + sync");
  report_run(first);

  time_shell(fmt::format("rsync -a '{}/' '{}/'", source.string(), (work / "rsync").string()));
  const double rsync = time_shell(
      fmt::format("rsync -a --dry-run '{}/' '{}/'", source.string(), (work / "rsync").string()));
  const double rsync_checksum =
      all_baselines ? time_shell(fmt::format("rsync -a --dry-run --checksum '{}/' '{}/'",
                                             source.string(), (work / "rsync").string()))
                    : 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const Run verifying = organize(source, library, app, host);
  report_ratio("re-run, reads the new copies once", verifying.seconds, rsync, "rsync -a --dry-run");
  const Run again = organize(source, library, app, host);
  report_ratio("re-run with nothing new", again.seconds, rsync, "rsync -a --dry-run");
  if (all_baselines)
    report_ratio("", again.seconds, rsync_checksum, "rsync -a --dry-run --checksum");
  report_run(again);
  for (const char* folder : {"source", "library", "rsync"}) fs::remove_all(work / folder);
}

// In a process of its own, so that the peak is the run's: the peak of a process that
// only got ready, or of one that also organized SOURCE into LIBRARY.
int memory_child(int argc, char** argv) {
  CountingHost host;
  auto app = std::make_shared<shell::AppHandle>(std::make_shared<shell::AppContext>(),
                                                std::make_shared<shell::StateRegistry>());
  app->attach_host(&host);
  app->listen("main", "organize-progress");
  if (argc == 4) (void)organize(argv[2], argv[3], *app, host);
  app->attach_host(nullptr);
  std::printf("%ld\n", bench::peak_rss_kib());
  return 0;
}

long child_peak_kib(const std::string& args) {
  const std::string command = fs::read_symlink("/proc/self/exe").string() + " --memory " + args;
  FILE* out = ::popen(command.c_str(), "r");
  long kib = 0;
  if (!out || std::fscanf(out, "%ld", &kib) != 1) fmt::print(stderr, "failed: {}\n", command);
  if (out) ::pclose(out);
  return kib;
}

void rerun_memory(const fs::path& work, shell::AppHandle& app, CountingHost& host) {
  constexpr int files = 50'000;
  const fs::path source = work / "source", library = work / "library";
  make_dataset(source, files, 1'000, 4'000, 3);
  const Run first = organize(source, library, app, host);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const std::string args = fmt::format("'{}' '{}'", source.string(), library.string());
  const long ready = child_peak_kib("");
  const long verifying = child_peak_kib(args);
  const long again = child_peak_kib(args);
  fmt::print("\nmemory, {} files (first import {:.2f} s): ready process {} MiB\n", files,
             first.seconds, ready / 1024);
  fmt::print("  re-run, reads the new copies once: peak {} MiB, +{:.2f} KiB per file\n",
             verifying / 1024, double(verifying - ready) / files);
  fmt::print("  re-run with nothing new:           peak {} MiB, +{:.2f} KiB per file\n",
             again / 1024, double(again - ready) / files);
  for (const char* folder : {"source", "library"}) fs::remove_all(work / folder);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--memory") return memory_child(argc, argv);
  fs::path work;
  if (argc > 1) {
    work = argv[1];
    fs::create_directories(work);
  } else {
    std::string pattern = "/tmp/pixmoor-bench-XXXXXX";
    if (!::mkdtemp(pattern.data())) return 1;
    work = pattern;
  }
  // The digest cache of the bench's own, not the user's.
  ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
  CountingHost host;
  auto app = std::make_shared<shell::AppHandle>(std::make_shared<shell::AppContext>(),
                                                std::make_shared<shell::StateRegistry>());
  app->attach_host(&host);
  app->listen("main", "organize-progress");

  const auto wanted = [&](std::string_view section) {
    return argc <= 2 || std::find(argv + 2, argv + argc, section) != argv + argc;
  };
  if (wanted("photos"))
    import_and_rerun(work, "2,000 photos of 0.5-1.4 MB", 2'000, 500'000, 1'400'000, true, *app,
                     host);
  if (wanted("small"))
    import_and_rerun(work, "20,000 files of 10-50 KB", 20'000, 10'000, 50'000, false, *app, host);
  // Long (3 GB): only when named.
  if (argc > 2 && wanted("small100k"))
    import_and_rerun(work, "100,000 files of 10-50 KB", 100'000, 10'000, 50'000, false, *app, host);
  if (wanted("memory")) rerun_memory(work, *app, host);

  app->attach_host(nullptr);
  if (argc <= 1) fs::remove_all(work);
  return 0;
}
