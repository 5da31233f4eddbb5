// The backup's cloud stage as the page sees it, against an engine that misbehaves or a
// program that dies: the real program through its pipe host, the stand-in on its PATH.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <set>
#include <thread>
#include <utility>

#include "program.hpp"

namespace pixmoor::icloud {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing::Program;
using testing::write_file;

using FileId = std::pair<dev_t, ino_t>;

json cloud_backup(const fs::path& archive) {
  return {{"req",
           {{"destRoot", archive.string()},
            {"skipLiveClips", true},
            {"includeLocal", false},
            {"includeIcloud", true},
            {"preferZh", true}}}};
}

// The 3000 bytes and the IMG_2000 name used with it match none of the archived originals, so the
// item counts as a real download.
json download(const std::string& name) {
  return {{"name", name}, {"size", 3000}, {"mtime", 1764633600}};
}

class CloudStageTest : public ::testing::Test {
 protected:
  CloudStageTest() { standin.sign_in(); }

  // Originals already filed, as earlier runs leave them.
  std::vector<fs::path> archive_originals(int count) {
    // Each original has its own size and name: a count of 3 gives IMG_1000 to IMG_1002 with 2000,
    // 2001 and 2002 bytes.
    std::vector<fs::path> files;
    for (int i = 0; i < count; ++i) {
      const fs::path file =
          archive / "照片" / "2023" / ("IMG_" + std::to_string(1000 + i) + ".JPG");
      fs::create_directories(file.parent_path());
      write_file(file, std::string(2000 + i, 'a'));
      files.push_back(file);
    }
    return files;
  }

  // Every file under the archive outside its staging folder.
  std::set<FileId> archive_file_ids() const {
    std::set<FileId> ids;
    for (const auto& entry : fs::recursive_directory_iterator(archive)) {
      // Without this the ids would include the sync folder's own files, and each would look like a
      // second name of itself.
      if (entry.path().string().starts_with(staging.string())) continue;
      struct stat info {};
      if (::lstat(entry.path().c_str(), &info) == 0 && S_ISREG(info.st_mode))
        ids.emplace(info.st_dev, info.st_ino);
    }
    return ids;
  }

  // Waits, with a limit no loaded machine reaches, for the stand-in to record `event`.
  bool await_record(const std::string& event) const {
    for (int i = 0; i < 3000; ++i) {
      if (!standin.records(event).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  testing::Standin standin;
  // These paths build on one another from `standin`, so the order of declaration matters.
  fs::path archive = standin.root() / "archive";
  fs::path staging = archive / "未整理";
  fs::path sync_folder = staging / "iCloud_Sync";
};

TEST_F(CloudStageTest, AKilledProgramLeavesNoEngineAndTheNextRunNoLinkToTheArchive) {
  archive_originals(3);
  standin.scenario({{"items", {download("IMG_2000.JPG")}},
                    {"stall_after", 0},
                    {"ignore_sigterm", true},
                    {"grandchild", {{"mode", "keeps_pipes"}}}});
  {
    Program program(standin);
    // Sent without waiting, because the program is killed before it can answer.
    program.send({{"id", 1},
                  {"key", program.key()},
                  {"cmd", "run_full_safe_backup"},
                  {"args", cloud_backup(archive)}});
    // Both records must exist before the kill; otherwise the engine or its helper might not have
    // started, and the check for leftovers would prove nothing.
    ASSERT_TRUE(await_record("listing"));
    ASSERT_TRUE(await_record("grandchild"));
    ASSERT_EQ(standin.records("listing")[0]["entries"].size(), 3u) << "seeded before the engine";
    program.kill();
  }
  EXPECT_TRUE(standin.no_engine_left());

  // Starts a fresh record, so the last check looks only at the second run's processes.
  fs::remove(standin.record_file());
  standin.scenario({{"count_line", true}, {"items", {download("IMG_2000.JPG")}}});
  Program program(standin);
  const json answer = program.call("run_full_safe_backup", cloud_backup(archive));
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["icloudDownloaded"], 1);
  // Two names of one file share device and inode. If a link from the killed run or from this one
  // stayed in the sync folder, its id would be in this set.
  const std::set<FileId> archived = archive_file_ids();
  for (const auto& entry : fs::directory_iterator(sync_folder)) {
    struct stat info {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
    EXPECT_FALSE(archived.contains({info.st_dev, info.st_ino}))
        << entry.path() << " is a second name of an archived original";
  }
  EXPECT_TRUE(standin.no_engine_left());
}

TEST_F(CloudStageTest, AnEngineWritingThroughTheSeededLinksIsNoSuccess) {
  const std::vector<fs::path> originals = archive_originals(3);
  // A seeded link and its original are one file, so overwriting the link changes the archive. All
  // three originals must be reported by path, giving 3 errors beside the 1 good download.
  standin.scenario(
      {{"count_line", true}, {"overwrite_existing", "*"}, {"items", {download("IMG_2000.JPG")}}});
  Program program(standin);
  const json answer = program.call("run_full_safe_backup", cloud_backup(archive));
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const json& result = answer["ok"];
  EXPECT_EQ(result["icloudDownloaded"], 1);
  EXPECT_EQ(result["icloudErrors"], 3) << result.dump();
  const std::string text = result["icloudErrorText"].get<std::string>();
  for (const fs::path& original : originals)
    EXPECT_NE(text.find(original.string()), std::string::npos) << text;
  EXPECT_TRUE(standin.no_engine_left());
}

TEST_F(CloudStageTest, StatusAnswersWhileTheArchiveIsSeeded) {
  // 200 folders of 100 files make 20000 links, enough work for the status request to arrive while
  // seeding still runs.
  for (int folder = 0; folder < 200; ++folder) {
    const fs::path month = archive / "照片" / std::to_string(2000 + folder);
    fs::create_directories(month);
    for (int i = 0; i < 100; ++i)
      write_file(month / ("IMG_" + std::to_string(folder * 100 + i) + ".JPG"), "x");
  }
  standin.scenario({{"count_line", true}, {"items", json::array()}});
  Program program(standin);
  ASSERT_EQ(program.ok("plugin:event|listen", {{"event", "backup-progress"}}).is_number(), true);
  // Id 1000 stays clear of the ids `ok` uses, which begin at 1,000,000.
  program.send({{"id", 1000},
                {"key", program.key()},
                {"cmd", "run_full_safe_backup"},
                {"args", cloud_backup(archive)}});
  program.wait_event([](const json& e) { return e["payload"]["stage"] == "icloud"; });
  // The stage seeds before it starts the engine; the status comes first.
  const json status = program.ok("get_icloud_status");
  EXPECT_TRUE(status["loggedIn"].get<bool>());
  EXPECT_TRUE(standin.records("start").empty()) << "the status waited for the seeding";
  // Reads frames directly, so the backup's answer must still be to come: `ok` would have stored it
  // away had it arrived before the status.
  for (;;) {
    const json frame = program.next();
    if (frame.contains("id") && frame["id"] == 1000) {
      ASSERT_TRUE(frame.contains("ok")) << frame.dump();
      EXPECT_EQ(frame["ok"]["icloudSeededFromLocal"], 20000);
      break;
    }
  }
}

}  // namespace
}  // namespace pixmoor::icloud
