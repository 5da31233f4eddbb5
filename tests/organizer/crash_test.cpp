// Each archive job is killed (SIGKILL) at every named step of the copy and swap
// protocols and run again; no file may be lost, partial or stood in for by a temporary.

#include <gtest/gtest.h>

#include <set>

#include "organizer/file_io.hpp"
#include "support.hpp"

namespace pixmoor::organizer {
namespace {

using namespace test_support;

// A process ended by a signal is reported the way a shell does it, as 128 plus the signal number,
// so SIGKILL (9) gives 137.
constexpr int killed = 128 + 9;

// Maps relative names to bytes and leaves out every name with a component that starts with a dot.
// A file with an ordinary name inside a hidden folder is therefore left out too.
std::map<std::string, std::string> visible_tree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& [name, bytes] : file_tree(root)) {
    bool hidden = false;
    for (const auto& part : fs::path(name)) hidden |= part.string().starts_with(".");
    if (!hidden) tree[name] = bytes;
  }
  return tree;
}

// Being a set, this counts a file once even when the archive and a view both show the same bytes.
std::set<std::string> visible_contents(const fs::path& root) {
  std::set<std::string> contents;
  for (const auto& [name, bytes] : visible_tree(root)) contents.insert(bytes);
  return contents;
}

// Tests only the last component of each name, with the organizer's own rule for its temporary
// names, so the two can't drift apart.
bool holds_temporaries(const fs::path& root) {
  for (const auto& [name, bytes] : file_tree(root))
    if (detail::is_our_temp_name(fs::path(name).filename().string())) return true;
  return false;
}

// `work` must stay the first member: `source` and `library` are built from it, and members are
// initialised in the order they are declared.
struct Archive {
  TempDir work;
  fs::path source = work / "in";
  fs::path library = work / "library";
  // Originals are known by their bytes, not their names, because organizing may rename them.
  std::set<std::string> originals;
  std::set<std::string> orphans;  // files only the place view holds

  Archive() {
    const std::pair<const char*, const char*> files[] = {
        {"jpeg_original_offset.jpg", "tokyo.jpg"},
        {"heic_exif.heic", "rio.heic"},
        {"mov_keys.mov", "clip.mov"},
        {"jpeg_plain.jpg", "plain.jpg"},
    };
    for (auto [fixture, name] : files)
      originals.insert(read_bytes(place_media(fixture, source / name)));
    // Big enough for several copy chunks.
    originals.insert(read_bytes(
        place_media("jpeg_original.jpg", source / "big.jpg", std::string(3 << 20, 'z'))));
  }

  // The job runs in a process of its own, so the kill doesn't take the test down with it. An empty
  // `crash_at` lets the run finish, and then the exit code is 0.
  int organize(const std::string& crash_at,
               const std::string& options = R"({"groupByLocation":true,"preferZh":false})") {
    return Peer::run({"organize", source.string(), library.string(), options}, crash_at);
  }

  // Nothing visible is partial or foreign; after a full run everything is archived.
  void expect_sound(bool complete) const {
    // A file is compared whole: a copy cut short after its first chunk matches no entry in either
    // set and fails here. This must hold even right after a kill.
    for (const std::string& bytes : visible_contents(library))
      EXPECT_TRUE(originals.count(bytes) || orphans.count(bytes))
          << "a visible file is partial: " << bytes.size() << " bytes";
    if (!complete) return;
    // `Photos` and `Videos` are looked at without the views, so a file that only a view still
    // shows counts as lost. The names are the English ones, which is why the runs pass `preferZh`
    // false.
    std::set<std::string> archived = visible_contents(library / "Photos");
    archived.merge(visible_contents(library / "Videos"));
    EXPECT_EQ(archived.size(), originals.size());
    EXPECT_TRUE(archived == originals) << "every original is archived under a visible name";
    // A killed run may leave temporaries behind, so their absence is asked for only after a run
    // that finished.
    EXPECT_FALSE(holds_temporaries(library / "Photos"));
    EXPECT_FALSE(holds_temporaries(library / "Videos"));
  }
};

TEST(CrashHarness, OrganizeKilledAtEveryStepLosesNothing) {
  for (const char* point : {"copy-chunk", "copy-written", "copy-published", "view-linked"}) {
    SCOPED_TRACE(point);
    Archive archive;
    // This also proves that the step was reached: a step name the job never passes would let it
    // finish with 0 and fail here, rather than test nothing.
    ASSERT_EQ(archive.organize(point), killed);
    archive.expect_sound(false);
    ASSERT_EQ(archive.organize(""), 0);
    archive.expect_sound(true);
    // Names count as well as bytes here, so a repeated run that files a second copy under a
    // numbered name is noticed.
    const auto settled = visible_tree(archive.library);
    ASSERT_EQ(archive.organize(""), 0);
    EXPECT_TRUE(visible_tree(archive.library) == settled) << "a third run has nothing left to do";
  }
}

TEST(CrashHarness, ReorganizeKilledMidwayKeepsEveryFileUnderOneName) {
  Archive archive;
  ASSERT_EQ(archive.organize("", R"({"preferZh":false})"), 0);
  // A multiset keeps the number of copies. With a plain set, a file left under both its old and
  // its new name would look the same as one that was moved.
  const std::multiset<std::string> before = [&] {
    std::multiset<std::string> all;
    for (const auto& [name, bytes] : file_tree(archive.library / "Photos")) all.insert(bytes);
    return all;
  }();
  ASSERT_EQ(Peer::run({"reorganize", archive.library.string(),
                       R"({"preferZh":false,"dateLayout":"ymd"})"},
                      "reorganize-moved"),
            killed);
  std::string output;
  ASSERT_EQ(Peer::run({"reorganize", archive.library.string(),
                       R"({"preferZh":false,"dateLayout":"ymd"})"},
                      "", &output),
            0);
  const auto result = nlohmann::json::parse(output);
  EXPECT_EQ(result["errors"], 0);
  EXPECT_GE(result["alreadyInPlace"], 1) << "the file moved before the kill is in place";
  std::multiset<std::string> after;
  for (const auto& [name, bytes] : file_tree(archive.library / "Photos")) after.insert(bytes);
  EXPECT_TRUE(after == before) << "every file is still there exactly once";
  archive.expect_sound(true);
}

TEST(CrashHarness, RebuildKilledAtEveryStepKeepsTheOrphans) {
  for (const char* point : {"copy-written", "copy-published", "rebuild-built", "rebuild-parked",
                            "rebuild-swapped", "rebuild-clearing"}) {
    SCOPED_TRACE(point);
    Archive archive;
    ASSERT_EQ(archive.organize(""), 0);
    const fs::path view = archive.library / "By_Location";
    // Both orphans have the same file name but different bytes, so keeping them in one folder must
    // not let one overwrite the other.
    write_bytes(view / "Somewhere" / "o.jpg", "orphan one");
    write_bytes(view / "Elsewhere" / "o.jpg", "orphan two");
    // Has to be set before `expect_sound`, which would otherwise take the orphans' bytes for
    // partial files.
    archive.orphans = {"orphan one", "orphan two"};
    const std::set<std::string>& orphans = archive.orphans;
    const auto rebuild = [&](const std::string& crash_at) {
      return Peer::run({"rebuild", archive.library.string(), "en"}, crash_at);
    };
    ASSERT_EQ(rebuild(point), killed);
    // Hidden names are included on purpose: just after the kill, an orphan may exist only in a
    // folder that is parked or half built.
    std::set<std::string> everywhere;
    for (const auto& [name, bytes] : file_tree(archive.library)) everywhere.insert(bytes);
    for (const std::string& orphan : orphans) EXPECT_TRUE(everywhere.count(orphan)) << orphan;

    ASSERT_EQ(rebuild(""), 0);
    std::set<std::string> kept;
    for (const auto& [name, bytes] : file_tree(view / "Preserved_Orphans")) kept.insert(bytes);
    EXPECT_EQ(kept, orphans);
    EXPECT_FALSE(holds_temporaries(view));
    // Only the top level of the library is searched, and directory iteration does return dot
    // names, so a working folder left over from the swap would show up.
    for (const auto& entry : fs::directory_iterator(archive.library))
      EXPECT_FALSE(entry.path().filename().string().starts_with(".pixmoor_loc")) << entry.path();
    archive.expect_sound(true);
  }
}

}  // namespace
}  // namespace pixmoor::organizer
