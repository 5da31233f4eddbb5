// The four commands through the program's own dispatcher, on real files.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "geo/view_state.hpp"
#include "metadata/media.hpp"
#include "organizer/digest.hpp"
#include "support.hpp"

namespace pixmoor::organizer {
namespace {

using namespace test_support;
using nlohmann::json;

// Folds success and failure into one string, so a single EXPECT_EQ covers both and a mismatch
// prints the whole answer. The "error: " prefix keeps a failure apart from dumped JSON. Because a
// success is compared as text, the order of its keys and the form of its numbers count too.
std::string text_of(const shell::Answer& answer) {
  return answer ? answer->dump() : "error: " + answer.error();
}

// The answer's keys in the order the page is promised.
nlohmann::ordered_json counts(std::uint64_t scanned, std::uint64_t moved, std::uint64_t in_place,
                              std::uint64_t removed, std::uint64_t errors) {
  // ordered_json keeps the keys as inserted, where plain json would sort them and put
  // alreadyInPlace first. Callers compare dump() strings, so reordering these entries fails the
  // reorganize tests even when the numbers are right.
  return {{"scanned", scanned},
          {"moved", moved},
          {"alreadyInPlace", in_place},
          {"emptyDirsRemoved", removed},
          {"errors", errors}};
}

// Drops the names and keeps the bytes, for checks where files may be renumbered or moved. A
// multiset counts equal files separately, so losing one of two identical copies still shows; a set
// would hide it.
std::multiset<std::string> contents_of(const std::map<std::string, std::string>& tree) {
  std::multiset<std::string> contents;
  for (const auto& [name, bytes] : tree) contents.insert(bytes);
  return contents;
}

// Only what a user sees: hidden names (the lock file, state files) left out.
std::map<std::string, std::string> visible(const std::map<std::string, std::string>& tree) {
  // A name is dropped when any part of it starts with a dot, so a plain file inside a hidden
  // folder goes too. Tests that compare the raw file_tree instead are also checking the hidden
  // files.
  std::map<std::string, std::string> out;
  for (const auto& [name, bytes] : tree) {
    bool hidden = false;
    for (const auto& part : fs::path(name))
      if (part.string().starts_with(".")) hidden = true;
    if (!hidden) out[name] = bytes;
  }
  return out;
}

// Fixture whose source tree fixes the numbers the tests expect. Five files count as scanned:
// a.jpg, sub/a.jpg, b.jpg, plain.jpg and movie.mp4. One clip is skipped and the rest is ignored.
// The library is not created here, so a test can check that a refused command did not make it.
// Adding a file to the source changes the counts in several tests.
class Commands : public CommandTest {
 protected:
  void SetUp() override {
    // Same metadata, different content: two originals of one day and camera.
    place_media("jpeg_original_offset.jpg", source / "a.jpg", "first");
    // Same bytes as a.jpg under the same file name in another folder: the one duplicate within the
    // source, which leaves three new photos out of four.
    place_media("jpeg_original_offset.jpg", source / "sub" / "a.jpg", "first");
    place_media("jpeg_original_offset.jpg", source / "b.jpg", "second");
    place_media("jpeg_plain.jpg", source / "plain.jpg");
    // 641995200 is 7430.5 days of 86400 seconds, so noon UTC. Half a day of slack on either side
    // keeps the local date on the 6th in zones less than twelve hours from UTC; a time near
    // midnight would make the expected folder and name depend on the machine.
    set_mtime(source / "plain.jpg", 641995200);  // 1990-05-06, no embedded date
    place_media("mp4_header.mp4", source / "movie.mp4");
    // Treated as a live clip although no still named IMG_0001 lies beside it. It gives the 1 in
    // skippedLiveClips, and it is the second video when a scan is told not to skip such clips.
    place_media("mov_header.mov", source / "IMG_0001_HEVC.MOV");
    place_media("jpeg_plain.jpg", source / ".thumbnails" / "x.jpg", "hidden folder");
    place_media("jpeg_plain.jpg", source / ".y.jpg", "hidden name");
    write_bytes(source / "notes.txt", "not media");
    // Opening a FIFO for reading blocks until a writer appears, so a walk that went by the .jpg
    // ending alone would hang the test here instead of failing it.
    ASSERT_EQ(::mkfifo((source / "pipe.jpg").c_str(), 0600), 0);  // must never be opened
  }

  // Goes through the dispatcher, so argument parsing, the busy guard and the progress events take
  // part as well. `from` is passed on as spelled: fs::path does not normalize, so a trailing slash
  // or a ".." reaches the command.
  shell::Answer organize(json options, const fs::path& from) {
    return dispatcher.call("run_local_organize", {{"sourceDir", from.string()},
                                                  {"destRoot", library.string()},
                                                  {"options", std::move(options)}});
  }
  shell::Answer organize(json options) { return organize(std::move(options), source); }
};

// Three runs into one library: the first fills it, the second repeats the same source, and the
// third offers a known photo under a new name. The later runs rely on what the first one archived.
TEST_F(Commands, OrganizeFilesByDateOnceAndLinksThePlaceView) {
  auto first = organize({{"preferZh", false}, {"groupByLocation", true}});
  ASSERT_TRUE(first) << first.error();
  const json& r = *first;
  EXPECT_EQ(r["totalScanned"], 5);
  EXPECT_EQ(r["newPhotos"], 3);
  EXPECT_EQ(r["newVideos"], 1);
  EXPECT_EQ(r["skippedDuplicates"], 1);
  EXPECT_EQ(r["skippedLiveClips"], 1);
  EXPECT_EQ(r["errors"], 0);
  EXPECT_EQ(r["photoDir"], (library / "Photos").string());
  ASSERT_EQ(r["locationsFound"].size(), 1u) << r;
  const std::string place = r["locationsFound"][0];
  // sub/a.jpg has a position too, but as a duplicate it is not archived and so gets no link of its
  // own.
  EXPECT_EQ(r["locationLinks"], 2) << "both Tokyo photos; the others have no position";

  const auto photos = file_tree(library / "Photos");
  const std::string day = "2023/2023-06/";
  EXPECT_EQ(names_in(photos), (std::set<std::string>{day + "20230601_Apple_iPhone_15_Pro_1.jpg",
                                                     day + "20230601_Apple_iPhone_15_Pro_2.jpg",
                                                     "1990/1990-05/19900506_UnknownDevice_1.jpg"}));
  // Names and contents are checked apart because a.jpg and b.jpg share day and camera, and which
  // of them gets number 1 is left open. EXPECT_TRUE around == keeps whole images out of the
  // failure output.
  EXPECT_TRUE(contents_of(photos) == (std::multiset<std::string>{
                                         read_bytes(source / "a.jpg"), read_bytes(source / "b.jpg"),
                                         read_bytes(source / "plain.jpg")}));
  // Videos sit directly under the year, while photos in the same layout get a month folder as
  // well.
  EXPECT_EQ(names_in(file_tree(library / "Videos")),
            (std::set<std::string>{"2016/20161011_UnknownDevice_1.mp4"}));
  // The copy carries the capture time; an undated original keeps its own, 1990 included.
  EXPECT_EQ(fs::last_write_time(library / "Photos/1990/1990-05/19900506_UnknownDevice_1.jpg"),
            fs::last_write_time(source / "plain.jpg"));
  for (const char* n : {"1", "2"}) {
    const fs::path archived =
        library / "Photos" / day / (std::string("20230601_Apple_iPhone_15_Pro_") + n + ".jpg");
    const fs::path entry = library / "By_Location" / place / archived.filename();
    // An equal inode shows that the view entry is the archived file itself and not a second copy
    // of its bytes.
    EXPECT_EQ(inode_of(entry), inode_of(archived)) << entry;
    // Reading a.jpg serves for both numbers, since b.jpg carries the same metadata. The capture
    // time is cut to whole seconds to match the file time, and from_sys is needed because the file
    // clock may count from another epoch than the system clock.
    const auto taken = std::chrono::floor<std::chrono::seconds>(
        metadata::read_media_metadata(source / "a.jpg", std::nullopt).captured.instant());
    EXPECT_EQ(fs::last_write_time(archived), std::chrono::file_clock::from_sys(taken));
  }
  const auto state = geo::read_geo_view_state(library / "By_Location");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->lang, "en");
  EXPECT_EQ(state->linkedCount, 2u);

  const auto events = dispatcher.host.events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().second["message"], "Scanning folder and hashing originals…");
  EXPECT_EQ(events.front().second["percent"], 5);
  EXPECT_EQ(events.back().second["stage"], "done");
  EXPECT_EQ(events.back().second["current"], 5);
  EXPECT_EQ(events.back().second["message"], "Folder organization complete");
  for (const auto& [name, payload] : events) {
    EXPECT_EQ(name, "organize-progress");
    // Progress stays at 95 or below until the final event, so a page never shows a finished bar
    // while work is still going on.
    EXPECT_LE(payload["percent"].get<int>(), payload["stage"] == "done" ? 100 : 95);
  }
  EXPECT_FALSE(dispatcher.activity.busy->load());

  // Again: nothing new, nothing linked twice.
  const auto before = file_tree(library);
  auto second = organize({{"preferZh", false}, {"groupByLocation", true}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["newPhotos"], 0);
  EXPECT_EQ((*second)["newVideos"], 0);
  // The 1 is sub/a.jpg, a duplicate within the source as before; the 4 are a.jpg, b.jpg, plain.jpg
  // and movie.mp4, now found in the archive. Together they are all five scanned files.
  EXPECT_EQ((*second)["skippedDuplicates"], 1 + 4);
  EXPECT_EQ((*second)["locationLinks"], 0);
  // Compared without hidden names, because a run may rewrite its own lock and state files even
  // when it archives nothing.
  EXPECT_TRUE(visible(file_tree(library)) == visible(before));

  // A duplicate under another name elsewhere is not copied.
  const fs::path elsewhere = work / "elsewhere";
  // The bytes are those of b.jpg, but name, folder and file time differ, so the skip has to come
  // from the content.
  write_bytes(elsewhere / "renamed.jpg", read_bytes(source / "b.jpg"));
  auto third = organize({{"preferZh", false}}, elsewhere);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ((*third)["newPhotos"], 0);
  EXPECT_EQ((*third)["skippedDuplicates"], 1);
  EXPECT_TRUE(visible(file_tree(library)) == visible(before));
}

TEST_F(Commands, AnEmptyFolderGivesZeroCountsAndAFinalEventOfOne) {
  fs::create_directories(work / "empty");
  auto run = organize({{"preferZh", true}}, work / "empty");
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ((*run)["totalScanned"], 0);
  EXPECT_EQ((*run)["errors"], 0);
  const auto events = dispatcher.host.events();
  ASSERT_EQ(events.size(), 2u) << "the start and the final event only";
  EXPECT_EQ(events[0].second["message"], "正在扫描未整理目录并计算校验值…");
  EXPECT_EQ(events[1].second["current"], 0);
  // With nothing scanned the total is still 1, so a share worked out from the pair is 0/1 and not
  // 0/0.
  EXPECT_EQ(events[1].second["total"], 1);
  EXPECT_EQ(events[1].second["message"], "本地目录整理完成");
  // The keys have to be present with null values: operator[] on a const json must not be asked for
  // a key that is missing.
  for (const char* key : {"bytesDone", "bytesTotal", "speedBytesPerSec", "etaSeconds",
                          "currentFileBytesDone", "currentFileBytesTotal"})
    EXPECT_TRUE(events[1].second[key].is_null()) << key;
}

TEST_F(Commands, DryRunCountsLikeARealRunAndWritesNothing) {
  auto dry = organize({{"dryRun", true}, {"groupByLocation", true}});
  ASSERT_TRUE(dry) << dry.error();
  EXPECT_EQ((*dry)["dryRun"], true);
  EXPECT_EQ((*dry)["newPhotos"], 3);
  EXPECT_EQ((*dry)["newVideos"], 1);
  EXPECT_EQ((*dry)["locationLinks"], 2);
  // The folder is reported although the dry run does not make it. Without preferZh the Chinese
  // names apply, here and in the other tests that leave the option out.
  EXPECT_EQ((*dry)["photoDir"], (library / "照片").string());
  EXPECT_TRUE(visible(file_tree(library)).empty());
  EXPECT_FALSE(fs::exists(library / "照片"));
  EXPECT_FALSE(fs::exists(library / "按地域"));
}

TEST_F(Commands, SourceHoldingTheLibraryDoesNotTakeInTheArchive) {
  // However deep the library lies in the source, and however the source is written.
  const struct Case {
    fs::path library;
    std::string from;
  } cases[] = {
      {source / "library", source.string()},
      {source / "x" / "y" / "library", source.string()},
      {source / "library", source.string() + "/"},
      {source / "x" / "library", source.string() + "/x/.."},
  };
  // The first run puts an archive inside the source and the second must step around it; taking in
  // its four files would raise the count from 5 to at least 9. The last case writes the source
  // through "x/..", which resolves because the second case leaves x behind when only its library
  // is removed, so it has to come after that case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library.string() + " from " + c.from);
    library = c.library;
    ASSERT_TRUE(organize({{"groupByLocation", true}}, c.from));
    const auto archive = file_tree(library);
    auto again = organize({{"groupByLocation", true}}, c.from);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)["totalScanned"], 5) << "the archive's own files are not scanned";
    EXPECT_EQ((*again)["newPhotos"], 0);
    EXPECT_TRUE(visible(file_tree(library)) == visible(archive));
    fs::remove_all(library);  // else the next case would take it in as originals
  }
}

TEST_F(Commands, ALeftoverTemporaryCopyNeverCountsAsArchived) {
  // A complete copy left under our temporary name by an interrupted run.
  const fs::path folder = library / "照片" / "1990" / "1990-05";
  write_bytes(folder / ".19900506_UnknownDevice_1.jpg.999-0.pixmoor.tmp",
              read_bytes(source / "plain.jpg"));
  auto run = organize(json::object());
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ((*run)["newPhotos"], 3);
  // Not filtered through visible(), so this also shows that the leftover is gone, not merely
  // passed over. Had it counted as archived, plain.jpg would have been a duplicate and newPhotos
  // 2.
  EXPECT_EQ(names_in(file_tree(folder)), (std::set<std::string>{"19900506_UnknownDevice_1.jpg"}));
}

TEST_F(Commands, RefusesBadFoldersAndBusyArchivesAndFreesTheGuard) {
  write_bytes(work / "file", "");
  struct Case {
    std::string source, dest, error;
  } cases[] = {
      {(work / "file").string(), library.string(),
       "未整理源目录不存在：" + (work / "file").string()},
      {"in", library.string(), "未整理源目录不存在：in"},
      {"", library.string(), "未整理源目录不存在："},
      {source.string(), "lib", "无法创建整理后目标目录 lib: 目标目录必须是绝对路径"},
      {source.string(), (work / "file").string(),
       "无法创建整理后目标目录 " + (work / "file").string() + ": Not a directory (os error 20)"},
      {source.string(), (work / "file" / "x").string(),
       "无法创建整理后目标目录 " + (work / "file" / "x").string() +
           ": Not a directory (os error 20)"},
  };
  // Relative paths are refused on both sides: "in" gets the same text as a missing source, "lib" a
  // text of its own. The guard is checked after every case, since one refusal that kept it would
  // block all later jobs.
  for (const Case& c : cases) {
    auto answer = dispatcher.call(
        "run_local_organize",
        {{"sourceDir", c.source}, {"destRoot", c.dest}, {"options", json::object()}});
    EXPECT_EQ(text_of(answer), "error: " + c.error);
    EXPECT_FALSE(dispatcher.activity.busy->load());
  }
  EXPECT_FALSE(fs::exists(library));

  // The array itself is not what is refused: its element 1 is read as an option value, and that
  // option takes a boolean.
  EXPECT_EQ(text_of(dispatcher.call("run_local_organize", {{"sourceDir", source.string()},
                                                           {"destRoot", library.string()},
                                                           {"options", json::array({1})}})),
            "error: invalid args `options` for command `run_local_organize`: invalid type: "
            "integer `1`, expected a boolean");

  dispatcher.activity.busy->store(true);
  // The last two commands get the work folder because it exists; a missing root has an error of
  // its own, which could hide the answer about the busy guard.
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, json>>{
           {"run_local_organize",
            {{"sourceDir", source.string()},
             {"destRoot", library.string()},
             {"options", json::object()}}},
           {"reorganize_existing_archive_cmd",
            {{"destRoot", work.path().string()}, {"options", json::object()}}},
           {"rebuild_location_view_cmd", {{"destRoot", work.path().string()}, {"preferZh", true}}}})
    EXPECT_EQ(text_of(dispatcher.call(cmd, args)),
              "error: 已有备份或整理任务正在运行，请等待当前任务完成后再试")
        << cmd;
  EXPECT_FALSE(fs::exists(library));
  // Cleared by hand because the test set it. Left on, it would give the same message as the lock
  // check below, which would then pass without testing the lock.
  dispatcher.activity.busy->store(false);

  fs::create_directories(library);
  // The flag covers this process, the lock covers others, so the holder must be a separate
  // process. Waiting for "locked" makes sure the lock is held before organize tries for it.
  Peer holder({"hold-lock", library.string()}, "");
  ASSERT_EQ(holder.read_line(), "locked");
  EXPECT_EQ(text_of(organize(json::object())),
            "error: 已有备份或整理任务正在运行，请等待当前任务完成后再试");
  EXPECT_FALSE(fs::exists(library / "照片"));
  // Here the job fails on the lock and not on the flag, and it must still give the flag back.
  EXPECT_FALSE(dispatcher.activity.busy->load());
}

// Hashes the visible files of both trees and leaves the names out, so the result stays equal
// across moves and renames but changes when a file is lost, doubled or altered. It looks under the
// Chinese folder names only, so it suits archives made without preferZh false.
std::multiset<std::string> archive_digests(const fs::path& library) {
  std::multiset<std::string> digests;
  for (const char* tree : {"照片", "视频"})
    for (const auto& [name, bytes] : visible(file_tree(library / tree)))
      digests.insert(sha256_file_hex(library / tree / name).value());
  return digests;
}

TEST_F(Commands, ReorganizeMovesBetweenLayoutsByRenameAndPrunesEmptyFolders) {
  ASSERT_TRUE(organize(json::object()));
  write_bytes(library / "照片" / "2023" / "notes.xmp", "sidecar stays");
  const auto filed = archive_digests(library);
  const auto reorganize = [&](json options) {
    return dispatcher.call("reorganize_existing_archive_cmd",
                           {{"destRoot", library.string()}, {"options", std::move(options)}});
  };
  const auto tree = file_tree(library);
  auto dry = reorganize({{"dateLayout", "ymd"}, {"dryRun", true}});
  // Four scanned are three photos and one video; notes.xmp is not counted. No folder is removed
  // because the day folders are made inside the month folders, and the video's month folder inside
  // its year.
  EXPECT_EQ(text_of(dry), counts(4, 4, 0, 0, 0).dump());
  // Hidden files are compared as well, so a dry run may not touch the state or lock files either.
  EXPECT_TRUE(file_tree(library) == tree) << "a dry run changes nothing";

  auto by_day = reorganize({{"dateLayout", "ymd"}});
  EXPECT_EQ(text_of(by_day), counts(4, 4, 0, 0, 0).dump());
  EXPECT_TRUE(fs::exists(library / "照片/1990/1990-05/1990-05-06/19900506_UnknownDevice_1.jpg"))
      << "an undated file keeps its year through its copy's time";
  EXPECT_TRUE(fs::exists(library / "视频/2016/2016-10/20161011_UnknownDevice_1.mp4"));
  EXPECT_EQ(archive_digests(library), filed);

  auto by_month = reorganize({{"dateLayout", "ym"}});
  // The photos leave 1990-05-06 and the day folder of June 1, and the video leaves 2016/2016-10,
  // which makes three. The year 2023 stays in any case, as it holds notes.xmp and a month folder.
  EXPECT_EQ(text_of(by_month), counts(4, 4, 0, 3, 0).dump()) << "three emptied day folders";
  EXPECT_EQ(archive_digests(library), filed);
  EXPECT_EQ(
      names_in(visible(file_tree(library / "照片"))),
      (std::set<std::string>{"1990/1990-05/19900506_UnknownDevice_1.jpg",
                             "2023/2023-06/20230601_Apple_iPhone_15_Pro_1.jpg",
                             "2023/2023-06/20230601_Apple_iPhone_15_Pro_2.jpg", "2023/notes.xmp"}));
  auto kept = reorganize({{"namingMode", "keep_original"}});
  EXPECT_EQ(text_of(kept), counts(4, 0, 4, 0, 0).dump());

  EXPECT_EQ(text_of(dispatcher.call(
                "reorganize_existing_archive_cmd",
                {{"destRoot", (work / "none").string()}, {"options", json::object()}})),
            "error: 整理目标目录尚未创建，无需重整");
}

TEST_F(Commands, ReorganizeNamesOriginalsByDateAndDevice) {
  place_media("jpeg_original_offset.jpg", library / "Photos" / "2023" / "2023-06" / "IMG_0001.JPG");
  place_media("jpeg_original_offset.jpg", library / "Photos" / "2023" / "2023-06" / "IMG_0002.JPG",
              "2");
  place_media("jpeg_original_offset.jpg",
              library / "Photos" / "2023" / "2023-06" / "20230601_Apple_iPhone_15_Pro_1.jpg", "3");
  auto run = dispatcher.call("reorganize_existing_archive_cmd",
                             {{"destRoot", library.string()}, {"options", {{"preferZh", false}}}});
  // The file already named _1 is in place and keeps its number, so the two camera names move to
  // the free numbers 2 and 3. Which of them gets which is left open.
  EXPECT_EQ(text_of(run), counts(3, 2, 1, 0, 0).dump());
  EXPECT_EQ(names_in(file_tree(library / "Photos" / "2023" / "2023-06")),
            (std::set<std::string>{"20230601_Apple_iPhone_15_Pro_1.jpg",
                                   "20230601_Apple_iPhone_15_Pro_2.jpg",
                                   "20230601_Apple_iPhone_15_Pro_3.jpg"}));
}

// The view holds two links from organize plus four files the archive does not know. A rebuild may
// throw away the links, which it can make again, but must carry the four over, as the view has the
// only copy.
TEST_F(Commands, RebuildKeepsOrphansAndSwapsTheViewAtomically) {
  ASSERT_TRUE(organize({{"preferZh", false}, {"groupByLocation", true}}));
  const fs::path view = library / "By_Location";
  write_bytes(view / "Somewhere" / "o.jpg", "orphan one");
  write_bytes(view / "Elsewhere" / "o.jpg", "orphan two");
  write_bytes(view / "Elsewhere" / "notes.txt", "orphan three");
  write_bytes(view / "Elsewhere" / "again.jpg", "orphan one");  // every old file is kept
  write_bytes(view / ".clipmoor_geo_state.json", "{}");
  // A leftover scratch view with a link to outside the archive.
  write_bytes(work / "outside" / "keep.jpg", "outside");
  fs::create_directories(library / ".pixmoor_loc_rebuild_tmp");
  // Clearing the scratch folder must remove this link without following it; otherwise keep.jpg
  // outside the library would be deleted.
  fs::create_directory_symlink(work / "outside", library / ".pixmoor_loc_rebuild_tmp" / "link");

  auto rebuilt = dispatcher.call("rebuild_location_view_cmd",
                                 {{"destRoot", library.string()}, {"preferZh", false}});
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  const json& r = *rebuilt;
  EXPECT_EQ(r["scannedCanonical"], 4);
  EXPECT_EQ(r["linkedFiles"], 2);
  EXPECT_EQ(r["locationsCount"], 1);
  EXPECT_EQ(r["oldLinksCleaned"], 2);
  EXPECT_EQ(r["preservedOrphans"], 4);
  // The four archived files split into two linked and two without a position, plain.jpg and
  // movie.mp4.
  EXPECT_EQ(r["skippedNoGps"], 2);
  EXPECT_EQ(read_bytes(work / "outside" / "keep.jpg"), "outside");

  const auto orphans = file_tree(view / "Preserved_Orphans");
  EXPECT_EQ(contents_of(orphans),
            (std::multiset<std::string>{"orphan one", "orphan two", "orphan three", "orphan one"}));
  // All orphans land in one flat folder, so the second o.jpg becomes o_1.jpg. again.jpg stays
  // although its bytes equal one of the others: equal content is no ground for dropping a file
  // here.
  EXPECT_EQ(names_in(orphans),
            (std::set<std::string>{"o.jpg", "o_1.jpg", "notes.txt", "again.jpg"}));
  EXPECT_FALSE(fs::exists(view / ".clipmoor_geo_state.json"));
  EXPECT_TRUE(fs::exists(view / ".pixmoor_geo_state.json"));
  // The prefix covers both the scratch view and the name the old view is parked under during the
  // swap; neither may outlast a successful rebuild.
  for (const auto& entry : fs::directory_iterator(library))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".pixmoor_loc")) << entry.path();

  // Rebuilt again: orphans are preserved again, not lost.
  auto again = dispatcher.call("rebuild_location_view_cmd",
                               {{"destRoot", library.string()}, {"preferZh", false}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["preservedOrphans"], 4);
  // The orphans now start out inside Preserved_Orphans, in the very view being replaced. The
  // contents must match exactly, so a second pass neither loses nor doubles them.
  EXPECT_EQ(contents_of(file_tree(view / "Preserved_Orphans")), contents_of(orphans));

  // A file in the way of this process's parking name: refused, old view unchanged.
  const auto before = file_tree(view);
  // The parking name ends in the process id. The dispatcher runs inside this test process, so
  // getpid() gives the name the rebuild will want.
  write_bytes(library / (".pixmoor_loc_old_" + std::to_string(::getpid())), "");
  EXPECT_EQ(text_of(dispatcher.call("rebuild_location_view_cmd",
                                    {{"destRoot", library.string()}, {"preferZh", false}})),
            "error: 检测到未清理的历史临时目录，为保护数据已中止操作");
  EXPECT_TRUE(file_tree(view) == before) << "the old view is unchanged";
  EXPECT_FALSE(fs::exists(library / ".pixmoor_loc_rebuild_tmp"));
}

TEST_F(Commands, RebuildWithNothingToPlaceMakesNoView) {
  // A photo without a position, so there is nothing to link. The rebuild still succeeds and
  // reports its counts, but leaves neither an empty view nor its scratch folder.
  place_media("jpeg_plain.jpg", library / "照片" / "a.jpg");
  auto rebuilt = dispatcher.call("rebuild_location_view_cmd",
                                 {{"destRoot", library.string()}, {"preferZh", true}});
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  EXPECT_EQ((*rebuilt)["scannedCanonical"], 1);
  EXPECT_EQ((*rebuilt)["skippedNoGps"], 1);
  EXPECT_EQ((*rebuilt)["linkedFiles"], 0);
  EXPECT_FALSE(fs::exists(library / "按地域"));
  EXPECT_FALSE(fs::exists(library / ".pixmoor_loc_rebuild_tmp"));
  EXPECT_EQ(text_of(dispatcher.call("rebuild_location_view_cmd",
                                    {{"destRoot", (work / "none").string()}, {"preferZh", true}})),
            "error: 整理目标目录不存在，无需刷新地域视图");
}

TEST_F(Commands, ScanCountsAFolderWithoutWriting) {
  const auto scan = [&](const std::string& dir, bool skip) {
    return text_of(
        dispatcher.call("scan_local_folder_cmd", {{"sourceDir", dir}, {"skipLiveClips", skip}}));
  };
  // Both copies of a.jpg are added: the scan does not look for duplicates, which is also why it
  // reports four photos where organize files three.
  const std::string bytes_all =
      std::to_string(fs::file_size(source / "a.jpg") + fs::file_size(source / "sub/a.jpg") +
                     fs::file_size(source / "b.jpg") + fs::file_size(source / "plain.jpg") +
                     fs::file_size(source / "movie.mp4"));
  const json skipped = json::parse(scan(source.string(), true));
  EXPECT_EQ(skipped["totalMedia"], 5);
  EXPECT_EQ(skipped["photosCount"], 4);
  EXPECT_EQ(skipped["videosCount"], 1);
  EXPECT_EQ(skipped["liveClipsSkipped"], 1);
  // Compared as text, which sidesteps signed against unsigned and also requires a plain integer
  // without a fraction.
  EXPECT_EQ(skipped["totalBytes"].dump(), bytes_all);
  EXPECT_EQ(skipped["gpsSampledChecked"], 5);
  // The three hits are a.jpg, sub/a.jpg and b.jpg; plain.jpg and the movie were checked and have
  // no position.
  EXPECT_EQ(skipped["gpsSampledHits"], 3);
  EXPECT_EQ(skipped["sampleFiles"].size(), 4u);
  const json all = json::parse(scan(source.string(), false));
  EXPECT_EQ(all["videosCount"], 2);
  EXPECT_EQ(all["liveClipsSkipped"], 0);
  // Given a file, the scan takes the folder that holds it, so sourceDir comes back as sub and the
  // count covers that folder.
  const json of_file = json::parse(scan((source / "sub" / "a.jpg").string(), true));
  EXPECT_EQ(of_file["sourceDir"], (source / "sub").string());
  EXPECT_EQ(of_file["totalMedia"], 1);
  EXPECT_EQ(scan((work / "none").string(), true),
            "error: 所选目录不存在或不是有效文件夹：" + (work / "none").string());
  EXPECT_EQ(scan("a.jpg", true), "error: 所选目录不存在或不是有效文件夹：a.jpg");
  EXPECT_EQ(text_of(dispatcher.call("scan_local_folder_cmd", {{"sourceDir", source.string()}})),
            "error: invalid args `skipLiveClips` for command `scan_local_folder_cmd`: command "
            "scan_local_folder_cmd missing required key skipLiveClips");
}

}  // namespace
}  // namespace pixmoor::organizer
