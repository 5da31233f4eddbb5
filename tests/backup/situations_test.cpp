// The backup as users meet it beyond one phone and one archive: a staging folder shared
// by two runs, a phone that never ends a file, two phones with the same names, a language
// switch, a relative staging folder, names no disk holds and leftovers of a killed run.
#include <sys/resource.h>
#include <unistd.h>

#include "commands_support.hpp"

namespace pixmoor::backup::testing {
namespace {

class BackupSituationTest : public BackupProgramTest {
 protected:
  ojson request(const fs::path& dest, const std::string& udid) const {
    return backup_request(dest, false, udid);
  }
};

// Every file under `root` is one whole original of the phones, by its digest.
void expect_only_whole_originals(const fs::path& root, const std::set<std::string>& originals) {
  // Whole digests are compared, so a file with bytes from two originals, or one cut short, matches
  // none of them.
  for (const auto& [name, digest] : digest_tree(root)) {
    if (fs::path(name).filename().string().starts_with(".")) continue;  // locks, temporaries
    EXPECT_TRUE(originals.contains(digest)) << root / name << " mixes or cuts originals";
  }
}

TEST_F(BackupSituationTest, TwoRunsSharingOneStagingFolderNeverMixTheirFiles) {
  PhoneLibrary a(work / "phone-a", 6, 31, "--empty");
  PhoneLibrary b(work / "phone-b", 6, 32, "--empty");
  json stalls = json::object();
  // Each read takes 0.2 s, which keeps the first run copying long enough for the second to ask in
  // the middle of it.
  for (const auto* lib : {&a, &b})
    for (const auto& asset : lib->assets) stalls["afc:FileRead:" + asset.devicePath] = 0.2;
  phonewire::testing::SimPhone sim(
      json{{"phones", {phone("PHONE-A", 1, a.files), phone("PHONE-B", 2, b.files)}},
           {"stalls", stalls}});
  const fs::path shared = work / "shared-staging";
  ojson first_req = request(work / "archive-a", "PHONE-A");
  ojson second_req = request(work / "archive-b", "PHONE-B");
  first_req["stagingDir"] = second_req["stagingDir"] = shared.string();

  // The two programs have homes and archives of their own, so the busy answer cannot come from
  // anything kept in a common home folder.
  test_support::PipeProgram first(work / "home-a", program_env(sim.address_text()));
  test_support::PipeProgram second(work / "home-b", program_env(sim.address_text()));
  // Listening has to come before the backup is sent, or the wait for a progress event below could
  // miss what it waits for.
  ASSERT_TRUE(first.call("plugin:event|listen", {{"event", "backup-progress"}}).contains("ok"));
  first.send({{"id", 700},
              {"key", first.key()},
              {"cmd", "run_full_safe_backup"},
              {"args", {{"req", first_req}}}});
  // bytesDone is null while nothing is being copied, so a number in it shows that the first run is
  // already writing into the shared folder.
  first.wait_event([](const ojson& e) { return e["payload"]["bytesDone"].is_number(); });
  // Asked while the first copies: refused with the busy text, or (on a machine slow
  // enough for the first to be done by then) a run of its own that must be right too.
  const ojson meanwhile = second.call("run_full_safe_backup", {{"req", second_req}});
  ojson done;
  // Progress events come over the same pipe as the answer. They carry no id, so value() gives 0
  // for them and the loop reads on until the answer to request 700.
  do done = first.next();
  while (done.value("id", 0) != 700);
  ASSERT_TRUE(done.contains("ok")) << done.dump();
  EXPECT_EQ(done["ok"]["localSaved"], 6);
  if (meanwhile.contains("err")) {
    EXPECT_EQ(meanwhile["err"], "已有备份或整理任务正在运行，请等待当前任务完成后再试");
    EXPECT_FALSE(fs::exists(work / "archive-b" / "Photos")) << "the refused run files nothing";
    // The refusal must not outlast the run that caused it: the same request goes through once the
    // first has answered.
    const ojson after = second.call("run_full_safe_backup", {{"req", second_req}});
    ASSERT_TRUE(after.contains("ok")) << after.dump();
  }
  std::set<std::string> originals = a.active_digests();
  originals.merge(b.active_digests());
  for (const fs::path& root : {shared, work / "archive-a", work / "archive-b"})
    expect_only_whole_originals(root, originals);
  // Six originals from each phone. Fewer would mean that one phone's file had replaced another's.
  EXPECT_EQ(digests_under(shared / "iPhone_Local").size(), 12u);
}

// The phone declares 5,000 bytes and sends full pieces for as long as it is asked.
TEST_F(BackupSituationTest, APhoneThatNeverEndsAFileFillsNothing) {
  constexpr std::uint64_t kDeclared = 5000;
  struct Case {
    const char* name;
    std::string path;
    bool backupFails;
  };
  // The three cases differ in what a bad file costs. An original is one counted error, the
  // database's companion can be done without, and without the database itself there is no list to
  // work from, so the backup fails.
  const Case cases[] = {
      {"an original", "/DCIM/100APPLE/IMG_0001.HEIC", false},
      {"the database's companion", "/PhotoData/Photos.sqlite-wal", false},
      {"the database", "/PhotoData/Photos.sqlite", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case keeps the size checks below from seeing files of the case before.
    TempDir run;
    PhoneLibrary lib(run / "phone", 3, 41, "--empty");
    phonewire::testing::SimPhone sim(
        json{{"phones", {phone("PHONE-A", 1, lib.files)}}, {"endless", {{c.path, kDeclared}}}});
    test_support::PipeProgram program(run / "home", program_env(sim.address_text()));
    // The watch loop probes the attached phone by itself, pulling the database too.
    program.call("plugin:event|listen", {{"event", "device-health-changed"}});
    // Waiting here puts the probe's own pull of the database before the backup, so the size checks
    // cover what that pull left behind as well.
    program.wait_event([](const ojson& e) { return e["event"] == "device-health-changed"; });
    const ojson answer = program.call("run_full_safe_backup", {{"req", backup_request(run / "a")}});
    if (c.backupFails) {
      EXPECT_TRUE(answer.value("err", "").starts_with("手机本地原片拉取失败：无法读取"))
          << answer.dump();
    } else {
      ASSERT_TRUE(answer.contains("ok")) << answer.dump();
      EXPECT_EQ(answer["ok"]["localSaved"], c.path.starts_with("/DCIM") ? 2 : 3);
      EXPECT_EQ(answer["ok"]["localErrors"], c.path.starts_with("/DCIM") ? 1 : 0);
    }
    const std::string name = fs::path(c.path).filename().string();
    // The walk takes in the program's home, the archive and the phone's own folder. The 4 MiB
    // bound holds for all of them; the tighter bound of 5,000 bytes is for copies of the endless
    // file outside the phone's folder. The name is searched for inside the file name, so a part
    // file such as pull_0_IMG_0001.HEIC.part is caught too.
    for (const auto& entry : fs::recursive_directory_iterator(run.path())) {
      if (!entry.is_regular_file()) continue;
      const auto size = entry.file_size();
      EXPECT_LE(size, 4u << 20) << entry.path() << " is more than anything the phone holds";
      if (entry.path().filename().string().find(name) != std::string::npos &&
          !entry.path().string().starts_with(lib.files.string())) {
        EXPECT_LE(size, kDeclared) << entry.path();
      }
    }
    if (c.path.starts_with("/DCIM")) {
      EXPECT_TRUE(fs::is_empty(run / "a/Unorganized/.pixmoor_tmp")) << "no part file stays";
      int opens = 0;
      for (const auto& e : sim.events("file_open")) opens += e["path"] == c.path;
      EXPECT_EQ(opens, 3) << "each attempt fails at once";
    }
  }
}

TEST_F(BackupSituationTest, PhonesABAndBAgainWithTheSameNamesPullNothingTheThirdTime) {
  PhoneLibrary a(work / "phone-a", 6, 51, "--empty");
  PhoneLibrary b(work / "phone-b", 7, 52, "--empty");
  // Only the second phone has a seventh original, and it never reads: really missing.
  const std::string unreadable = b.named("IMG_0007.HEIC").devicePath;
  phonewire::testing::SimPhone sim(
      json{{"phones", {phone("PHONE-A", 1, a.files), phone("PHONE-B", 2, b.files)}},
           {"read_faults", {{unreadable, 1000}}}});
  test_support::PipeProgram program(home, program_env(sim.address_text()));
  struct Run {
    const char* udid;
    int saved;
    int errors;
    std::set<std::string> missing;
  };
  // Phone B's first six originals have names that phone A has already taken, yet they are saved
  // and not skipped. On B's second run they must be recognised under their numbered names, while
  // the unreadable one is tried again and fails again.
  const Run runs[] = {{"PHONE-A", 6, 0, {}},
                      {"PHONE-B", 6, 1, {"IMG_0007.HEIC"}},
                      {"PHONE-B", 0, 1, {"IMG_0007.HEIC"}}};
  for (const Run& run : runs) {
    SCOPED_TRACE(run.udid);
    const ojson answer =
        program.call("run_full_safe_backup", {{"req", request(archive, run.udid)}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"]["localSaved"], run.saved);
    // The seventh original counts as an error and not as skipped, so six is the total here for
    // both phones: 6 saved and 0 skipped, or 0 saved and 6 skipped.
    EXPECT_EQ(answer["ok"]["localSkipped"], 6 - run.saved);
    EXPECT_EQ(answer["ok"]["localErrors"], run.errors);
    EXPECT_EQ(missing_of(answer["ok"]), run.missing);
  }
  EXPECT_EQ(digests_under(staging / "iPhone_Local").size(), 12u);
  // A name already in use gets a number; the file of the first phone is not overwritten.
  EXPECT_TRUE(fs::exists(staging / "iPhone_Local/IMG_0001_1.HEIC"));
}

TEST_F(BackupSituationTest, ALanguageSwitchKeepsTheStagingFolderInUse) {
  PhoneLibrary lib(work / "phone", 4, 61, "--empty");
  phonewire::testing::SimPhone sim(json{{"phones", {phone("PHONE-A", 1, lib.files)}}});
  test_support::PipeProgram program(home, program_env(sim.address_text()));
  struct Run {
    bool zh;
    int saved;
  };
  // The Chinese run comes first and creates 未整理. The English run would call its folder
  // Unorganized, but has to go on with the one that is there: 0 saved shows that the four
  // originals were found in it.
  for (const Run& run : {Run{true, 4}, Run{false, 0}}) {
    SCOPED_TRACE(run.zh);
    ojson req = backup_request(archive);
    req["preferZh"] = run.zh;
    const ojson answer = program.call("run_full_safe_backup", {{"req", req}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"]["localSaved"], run.saved);
    EXPECT_EQ(answer["ok"]["reconcile"]["missingCount"], 0);
  }
  EXPECT_FALSE(fs::exists(archive / "Unorganized"));
  EXPECT_EQ(digests_under(archive / "未整理/iPhone_Local").size(), 4u);
}

TEST_F(BackupSituationTest, ARelativeStagingFolderIsRefusedBeforeAnythingIsMade) {
  // No phone is attached, and still the answer is about the folder: the path is checked before a
  // phone is looked for.
  phonewire::testing::SimPhone sim(json{{"phones", json::array()}});
  test_support::PipeProgram program(home, program_env(sim.address_text()));
  // The process id keeps the name apart from a folder that another run of the tests may have in
  // the same place.
  const std::string relative = "pixmoor-relative-staging-" + std::to_string(::getpid());
  // The second path has blanks around it and a folder inside. The error must quote it trimmed, and
  // neither level may be created.
  const std::pair<std::string, std::string> cases[] = {
      {relative, relative}, {"  " + relative + "/inner ", relative + "/inner"}};
  for (const auto& [given, trimmed] : cases) {
    SCOPED_TRACE(given);
    ojson req = backup_request(archive);
    req["stagingDir"] = given;
    EXPECT_EQ(program.call("run_full_safe_backup", {{"req", req}}).value("err", ""),
              "无法创建目标目录 " + trimmed + ": 目标目录必须是绝对路径");
  }
  EXPECT_FALSE(fs::exists(archive));
  // The path is relative here too, so it is looked up from this process's working folder, where a
  // program started from it would have made the folder.
  EXPECT_FALSE(fs::exists(relative)) << "nothing under the working folder";
}

TEST_F(BackupSituationTest, ANameLongerThanTheDiskHoldsIsSavedUnderAFittedName) {
  // Each 照 takes 3 bytes in UTF-8, so 90 of them and ".HEIC" make 275 bytes. The other name has
  // 304. Both are over the 255 bytes that common Linux file systems allow for one name.
  std::string zhao;
  for (int i = 0; i < 90; ++i) zhao += "照";
  const std::string extra =
      " --named '" + std::string(300, 'X') + ".JPG' --named '" + zhao + ".HEIC'";
  PhoneLibrary lib(work / "phone", 1, 71, "--empty" + extra);
  phonewire::testing::SimPhone sim(
      json{{"phones", {phone("PHONE-A", 1, lib.files)}}, {"synthetic", lib.synthetic()}});
  test_support::PipeProgram program(home, program_env(sim.address_text()));
  struct Run {
    int saved;
  };
  // The second run saves nothing only if it works out the same shortened names and finds the files
  // under them. The comparison at the end has to do so as well, or it would report both as
  // missing.
  for (const Run& run : {Run{3}, Run{0}}) {
    const ojson answer = program.call("run_full_safe_backup", {{"req", backup_request(archive)}});
    ASSERT_TRUE(answer.contains("ok")) << answer.dump();
    EXPECT_EQ(answer["ok"]["localErrors"], 0);
    EXPECT_EQ(answer["ok"]["localSaved"], run.saved);
    EXPECT_EQ(answer["ok"]["reconcile"]["missingCount"], 0) << answer.dump();
  }
  std::set<std::string> staged;
  for (const auto& entry : fs::directory_iterator(staging / "iPhone_Local"))
    staged.insert(entry.path().filename().string());
  // 251 + 4 bytes fill the 255 exactly. For the other name ".HEIC" leaves 250 bytes, and 83
  // characters use 249 of them; one more would need 252. The extension is kept whole in both.
  const std::string fitted_x = std::string(251, 'X') + ".JPG";
  std::string fitted_zhao;
  for (int i = 0; i < 83; ++i) fitted_zhao += "照";  // 249 bytes: no character cut in two
  fitted_zhao += ".HEIC";
  EXPECT_TRUE(staged.contains(fitted_x));
  EXPECT_TRUE(staged.contains(fitted_zhao));
}

// A folder nested deeper than the program has descriptors is one the walks cannot read
// whole, whatever user they run as; they must go on past it.
TEST_F(BackupSituationTest, AFolderTheWalksCannotReadLeavesTheRestSeen) {
  PhoneLibrary lib(work / "phone", 6, 101, "--empty");
  phonewire::testing::SimPhone sim(json{{"phones", {phone("PHONE-A", 1, lib.files)}}});
  {
    // The first run fills staging with the six originals under the usual limit, so the second has
    // something to recognise.
    test_support::PipeProgram program(home, program_env(sim.address_text()));
    ASSERT_EQ(program.call("run_full_safe_backup",
                           {{"req", backup_request(archive)}})["ok"]["localSaved"],
              6);
  }
  // A folder is read in no fixed order. With five deep trees beside the originals, it is likely
  // that the walk meets one of them while originals are still to come.
  for (const char* top : {"a", "g", "m", "s", "z"}) {
    fs::path deep = staging / "iPhone_Local" / top;
    for (int level = 0; level < 300; ++level) deep /= "d";
    fs::create_directories(deep);
  }
  struct rlimit usual;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &usual), 0);
  struct rlimit few = usual;
  // A recursive walk holds a descriptor open for each level it is in, so 160 run out well before
  // level 300. Lowering the soft limit alone is what allows it to be raised again below.
  few.rlim_cur = 160;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
  // The program inherits the limit when it is started, so it must start between the two setrlimit
  // calls. This process then gets its usual limit back, and the running program keeps the low one.
  test_support::PipeProgram program(home, program_env(sim.address_text()));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
  const ojson answer = program.call("run_full_safe_backup", {{"req", backup_request(archive)}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  // A walk that gave up at the first deep tree would miss originals behind it. They would be
  // pulled a second time here, or be reported as missing by the comparison below.
  EXPECT_EQ(answer["ok"]["localSaved"], 0) << "every original is seen";
  EXPECT_EQ(answer["ok"]["localSkipped"], 6);
  EXPECT_EQ(answer["ok"]["reconcile"]["missingCount"], 0) << answer.dump();
}

TEST_F(BackupSituationTest, PartFilesOfAKilledRunGoAndOtherFilesStay) {
  PhoneLibrary lib(work / "phone", 2, 81, "--empty");
  phonewire::testing::SimPhone sim(json{{"phones", {phone("PHONE-A", 1, lib.files)}}});
  const fs::path parts = staging / ".pixmoor_tmp";
  fs::create_directories(parts);
  // Two names have the form of the program's own part files, with different numbers, and one does
  // not. Being in the temporary folder is not enough for a file to be removed.
  for (const char* name : {"pull_0_IMG_0001.JPG.part", "pull_17_IMG_9999.MOV.part", "notes.txt"})
    std::ofstream(parts / name) << "left behind";
  test_support::PipeProgram program(home, program_env(sim.address_text()));
  const ojson answer = program.call("run_full_safe_backup", {{"req", backup_request(archive)}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(parts))
    left.insert(entry.path().filename().string());
  // Comparing the whole set checks both sides at once: the old part files are gone, this run left
  // none of its own, and the foreign file is still there.
  EXPECT_EQ(left, std::set<std::string>{"notes.txt"});
}

TEST_F(BackupSituationTest, AnUnusableDeviceCacheIsNamedByTheSystemsTextAlone) {
  PhoneLibrary lib(work / "phone", 1, 91, "--empty");
  phonewire::testing::SimPhone sim(json{{"phones", {phone("PHONE-A", 1, lib.files)}}});
  fs::create_directories(home / "data/Pixmoor");
  // With a regular file at that path the cache folder cannot be created, whatever rights the user
  // has.
  std::ofstream(home / "data/Pixmoor/cache") << "a file where the cache folder goes";
  test_support::PipeProgram program(home, program_env(sim.address_text()));
  const std::string error =
      program.call("run_full_safe_backup", {{"req", backup_request(archive)}}).value("err", "");
  EXPECT_TRUE(error.starts_with("手机本地原片拉取失败：")) << error;
  // The standard library's file system exceptions put words such as "cannot create directories"
  // and the path into what(). Neither may reach the user, so the text after the prefix has to come
  // from the error code alone.
  EXPECT_EQ(error.find("cannot"), std::string::npos) << error;
  EXPECT_EQ(error.find(home.string()), std::string::npos) << error;
}

}  // namespace
}  // namespace pixmoor::backup::testing
