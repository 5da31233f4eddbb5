// The download stage's file work at library scale, against what the system's own tools
// take for the same files in the same run:
//   one progress tick over a sync folder of 10k / 50k / 100k entries  vs  readdir+fstatat
//   seeding 100,000 links, then undoing them                           vs  cp -al, rm -r
//
//   icloud_bench [WORK_DIR]   (default: a new folder under /tmp; removed afterwards)

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "icloud/sync.hpp"

namespace fs = std::filesystem;
using namespace pixmoor;
using Seconds = std::chrono::duration<double>;

namespace {

// Sets the sync folder's own operations beside plain directory calls and shell tools doing similar
// work, and prints the times with their ratios. main grows one folder through three sizes and
// times ticks and listings at each, then empties it, seeds it from a second folder and undoes the
// seeding. The order matters: each size adds to the files of the last, and the undo takes the
// links that seeding returned.
template <class F>
double seconds_of(F&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return Seconds(std::chrono::steady_clock::now() - start).count();
}

// Numbering starts at first, so a later call can extend a folder without rewriting the files
// already there.
void make_files(const fs::path& folder, int count, int first = 0) {
  fs::create_directories(folder);
  for (int i = first; i < first + count; ++i)
    std::ofstream(folder / fmt::format("IMG_{:06d}.HEIC", i)) << "original bytes of one photo";
}

// Reads names without asking for sizes; the count gives the loop a result to return.
std::uint64_t bare_listing(const fs::path& folder) {
  std::uint64_t entries = 0;
  for (const auto& entry : fs::directory_iterator(folder)) entries += entry.path().empty() ? 0 : 1;
  return entries;
}

// readdir and one fstatat per entry: what any tool that reads sizes must do at least.
std::uint64_t stat_listing(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  std::uint64_t bytes = 0;
  while (const dirent* entry = ::readdir(dir)) {
    struct stat info {};
    // Looking the name up relative to the open folder avoids resolving the full path each time,
    // and a symbolic link is measured itself, not its target.
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0)
      bytes += static_cast<std::uint64_t>(info.st_size);
  }
  ::closedir(dir);
  return bytes;
}

// The time includes starting a shell and the tool, not just the tool's file work.
int run_shell(const std::string& command) { return std::system(command.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  // Only a folder chosen here is removed at the end; one named by the caller stays, with its
  // contents.
  const bool own_dir = argc < 2;
  fs::path work =
      own_dir ? fs::temp_directory_path() / fmt::format("pixmoor-icloud-bench-{}", ::getpid())
              : fs::path(argv[1]);
  fs::create_directories(work);
  const fs::path sync = work / "staging" / icloud::kSyncFolderName;
  fs::create_directories(sync);

  fmt::print("progress tick over the sync folder (mean of 20 ticks)\n");
  int made = 0;
  for (int size : {10'000, 50'000, 100'000}) {
    // Only the difference is created: 10,000 files, then 40,000 more, then 50,000 more.
    make_files(sync, size - made, made);
    made = size;
    // Built anew at each size, after the files are made, so its baseline is taken from the folder
    // as the ticks will find it.
    icloud::SyncProgress reporter(sync, icloud::take_baseline(sync), std::nullopt, true, false,
                                  progress::Clock::now());
    std::uint64_t events = 0;
    progress::ProgressSink sink = [&](const progress::ProgressPayload&) { ++events; };
    const double tick = seconds_of([&] {
                          for (int i = 0; i < 20; ++i)
                            reporter.emit(1, 2, "", sink, progress::Clock::now());
                        }) /
                        20;
    const double listing = seconds_of([&] {
                             for (int i = 0; i < 20; ++i) bare_listing(sync);
                           }) /
                           20;
    const double stats = seconds_of([&] {
                           for (int i = 0; i < 20; ++i) stat_listing(sync);
                         }) /
                         20;
    fmt::print(
        "  {:>7} entries: tick {:7.2f} ms | readdir+fstatat {:7.2f} ms (ratio {:.2f}) | "
        "readdir alone {:7.2f} ms\n",
        size, tick * 1e3, stats * 1e3, tick / stats, listing * 1e3);
  }
  // Seeding must start from an empty folder, without the files of the tick runs.
  fs::remove_all(sync);
  fs::create_directories(sync);

  const fs::path phone = work / "staging" / icloud::kPhoneFolderName;
  make_files(phone, 100'000);
  std::vector<icloud::SeededLink> links;
  const double seed = seconds_of([&] { links = icloud::seed_sync_folder(sync, {phone}); });
  // Counted before the list goes to the undo, so the report shows what seeding returned.
  const std::size_t seeded = links.size();
  const double undo = seconds_of([&] { icloud::undo_seeded_links(links); });
  const fs::path copy = work / "cp-al";
  // The target does not exist yet, so cp creates it as the copy itself instead of nesting a folder
  // inside. Hard links need one filesystem, which is why the copy sits under the same work folder.
  const double cp = seconds_of(
      [&] { run_shell(fmt::format("cp -al '{}' '{}'", phone.string(), copy.string())); });
  // This drops only the second names; the files in the phone folder keep their own.
  const double rm = seconds_of([&] { run_shell(fmt::format("rm -r '{}'", copy.string())); });
  fmt::print("seeding {} links: {:.3f} s (cp -al {:.3f} s, ratio {:.2f})\n", seeded, seed, cp,
             seed / cp);
  fmt::print("undoing them:     {:.3f} s (rm -r  {:.3f} s, ratio {:.2f})\n", undo, rm, undo / rm);
  if (own_dir) fs::remove_all(work);
  return 0;
}
