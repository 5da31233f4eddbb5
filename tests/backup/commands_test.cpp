// The backup command through the real program and its pipe host, against the simulated
// phone serving a generated library.
#include "commands_support.hpp"

namespace pixmoor::backup::testing {
namespace {

// Runs the backup command end to end: a simulated phone serves generated files, the real program
// is started against its address, and requests go in as JSON frames. A test checks the answer,
// then compares what the phone was asked for and what lies on disk with the generated library. The
// home, archive and staging paths come from the fixture, so runs within one test build on what
// earlier runs left there. The phone must be up before the program, which gets its address through
// the environment. Events gather in the program object while calls wait, and stay there until
// cleared.
class BackupCommandTest : public BackupProgramTest {};

// The generated library: 12 originals, the Live Photo pair, a 2 MiB file, one iCloud-only,
// one of size 0, two names for one content and a trashed asset.
TEST_F(BackupCommandTest, PhoneOnlyBackupBringsEveryOriginalHomeAndASecondRunPullsNothing) {
  // The counts below follow from the 12: adding the Live Photo pair, the 2 MiB file, the empty one
  // and the two names for one content gives 12 + 2 + 1 + 1 + 2 = 18 originals on the phone. The
  // iCloud-only and the trashed asset are not among them.
  PhoneLibrary lib(work / "phone", 12, 7);
  phonewire::testing::SimPhone sim(json{{"phones", {phone("PHONE-A", 1, lib.files)}}});
  test_support::PipeProgram program(home, program_env(sim.address_text()));
  // Subscribed before the backup starts, because expect_event_order needs the run's very first
  // event, the local stage at 8 percent.
  ASSERT_TRUE(program.call("plugin:event|listen", {{"event", "backup-progress"}}).contains("ok"));

  const ojson answer = program.call("run_full_safe_backup", {{"req", backup_request(archive)}});
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const ojson result = answer["ok"];
  // Both sides are vectors and ojson keeps insertion order, so this pins the order of the keys as
  // well as their names.
  EXPECT_EQ(keys_of(result), kResultKeys);
  EXPECT_EQ(keys_of(result["reconcile"]),
            (std::vector<std::string>{"totalActive", "matchedCount", "missingCount",
                                      "missingFilenames"}));
  // 18 originals on the phone; the second name of one content is set aside by digest.
  EXPECT_EQ(result["localSaved"], 17);
  // Saved and skipped together cover the phone: 17 + 1 = 18. In this first run the skip is the
  // duplicate content; in later runs names already staged are counted here too.
  EXPECT_EQ(result["localSkipped"], 1);
  EXPECT_EQ(result["localErrors"], 0);
  EXPECT_EQ(result["phoneTotalSeen"], lib.active_count());
  EXPECT_EQ(result["localConnectionType"], "USB");
  EXPECT_EQ(result["includedLocal"], true);
  EXPECT_EQ(result["includedIcloud"], false);
  EXPECT_EQ(result["icloudDownloaded"], 0);
  // Null, not 0: the cloud was not looked at in this run, which differs from having looked and
  // found nothing.
  EXPECT_TRUE(result["icloudTotalSeen"].is_null());
  EXPECT_EQ(result["organize"]["skippedLiveClips"], 1);
  EXPECT_EQ(result["organize"]["errors"], 0);
  // Reconcile goes by name and size: the cloud-only asset is not here, a size-0 asset
  // needs a non-empty file, and the set-aside name has no file of its own.
  EXPECT_EQ(result["reconcile"]["totalActive"], lib.active_count());
  EXPECT_EQ(missing_of(result),
            (std::set<std::string>{"IMG_CLOUD.HEIC", "IMG_ZERO.JPG", "IMG_DUP1.JPG"}));

  // Staging: every original under its own name, byte for byte; no part file left.
  const auto staged = digest_tree(staging);
  for (const auto& a : lib.assets) {
    const std::string name = "iPhone_Local/" + a.filename;
    if (a.trashed || !a.onPhone || a.filename == "IMG_DUP1.JPG") {
      EXPECT_FALSE(staged.contains(name)) << name;
      continue;
    }
    // Stops the test on a missing name, since the at() below would throw for it.
    ASSERT_TRUE(staged.contains(name)) << name;
    EXPECT_EQ(staged.at(name), a.sha256) << name;
  }
  EXPECT_TRUE(fs::is_empty(staging / ".pixmoor_tmp"));

  // The archive: each original once, in the month folder of its capture time; the Live
  // Photo's clip stays out by the rule.
  std::multiset<std::string> archived;
  // Both roots feed one multiset, so a digest archived twice, even once in each root, shows up as
  // an extra entry. A set would hide that.
  for (const char* root : {"Photos", "Videos"}) {
    for (const auto& [name, digest] : digest_tree(archive / root)) {
      archived.insert(digest);
      // Archived files are renamed, so the digest is the only way back to the generated asset. For
      // the content with two names this yields whichever asset comes first in the library.
      const auto& a = *std::find_if(lib.assets.begin(), lib.assets.end(),
                                    [&](const GeneratedAsset& x) { return x.sha256 == digest; });
      // Photos in <year>/<year-month>, videos in <year>, named by the day.
      const std::string day = utc_day(a.createdUnix);
      // A photo taken on 20240315 must start with "2024/2024-03/20240315", a video of that day
      // with "2024/20240315". Only the prefix is compared, so whatever follows the day in the name
      // is left open.
      const std::string expected_folder =
          std::string(root) == "Photos"
              ? day.substr(0, 4) + "/" + day.substr(0, 4) + "-" + day.substr(4, 2) + "/"
              : day.substr(0, 4) + "/";
      EXPECT_TRUE(name.starts_with(expected_folder + day)) << name << " for " << a.filename;
    }
  }
  // Of the 18 originals two stay out, the Live Photo's clip and the second name of the shared
  // content, which leaves 16. The empty file is among them, although reconcile reports it as
  // missing.
  std::multiset<std::string> expected;
  for (const auto& a : lib.assets)
    if (!a.trashed && a.onPhone && a.filename != "IMG_LIVE_HEVC.MOV" &&
        a.filename != "IMG_DUP1.JPG")
      expected.insert(a.sha256);
  EXPECT_EQ(archived, expected);

  const std::vector<ojson> events = backup_events(program.events);
  // The share of 64 lets the local stage run from 8 to 72 percent, below the 76 where organize
  // begins.
  expect_event_order(events, 64);
  std::size_t file_starts = 0;
  for (const ojson& e : events) {
    if (e["stage"] != "local" || !e["bytesDone"].is_number()) continue;
    EXPECT_NE(e["message"].get<std::string>().find("Pulling iPhone original via USB: "),
              std::string::npos);
    EXPECT_EQ(e["total"], 18);
    if (e["currentFileBytesDone"] == 0) ++file_starts;
  }
  // The same number as localSaved, but reached differently: the empty file has no start event
  // though it is saved, while the duplicate has one because it must be pulled before its digest is
  // known. 18 - 1 = 17.
  EXPECT_EQ(file_starts, 17) << "a start event per non-empty file";

  // Again with iCloud chosen but not signed in: the stage is skipped, the phone band
  // narrows to 8..40. Only the set-aside name comes again (its name was never saved),
  // and the organize pass knows its content.
  program.events.clear();
  const ojson second =
      program.call("run_full_safe_backup", {{"req", backup_request(archive, true)}})["ok"];
  EXPECT_EQ(second["localSaved"], 1);
  EXPECT_EQ(second["localSkipped"], 17);
  EXPECT_EQ(second["includedIcloud"], false);
  EXPECT_EQ(second["organize"]["newPhotos"], 0);
  EXPECT_EQ(second["organize"]["newVideos"], 0);
  // IMG_DUP1.JPG is no longer missing: this run saved it under its own name, which is also why the
  // third run has nothing left to pull.
  EXPECT_EQ(missing_of(second), (std::set<std::string>{"IMG_CLOUD.HEIC", "IMG_ZERO.JPG"}));
  // Works only because the events were cleared before this run. With the first run's "done" still
  // in front, the next "local" would push the stage index past the end and fail the order check.
  expect_event_order(backup_events(program.events), 32);

  const ojson third =
      program.call("run_full_safe_backup", {{"req", backup_request(archive)}})["ok"];
  EXPECT_EQ(third["localSaved"], 0);
  EXPECT_EQ(third["localSkipped"], 18) << "every original on the phone is already here";
  EXPECT_EQ(digests_under(archive / "Photos").size() + digests_under(archive / "Videos").size(),
            expected.size());
}

TEST_F(BackupCommandTest, ReadFaultsAndAVanishedFileCountErrorsAndShowAsMissing) {
  PhoneLibrary lib(work / "phone", 4, 3);
  json a = phone("PHONE-A", 1, lib.files);
  json scenario{{"phones", {a}},
                {"read_faults", {{"/DCIM/100APPLE/IMG_0003.JPG", 3}}},
                {"vanish_after_info", {"/DCIM/100APPLE/IMG_0004.HEIC"}}};
  phonewire::testing::SimPhone sim(scenario);
  test_support::PipeProgram program(home, program_env(sim.address_text()));
  ASSERT_TRUE(program.call("plugin:event|listen", {{"event", "backup-progress"}}).contains("ok"));
  const ojson result =
      program.call("run_full_safe_backup", {{"req", backup_request(archive)}})["ok"];
  // With 4 plain originals the phone holds 10: two fail, one is set aside as a duplicate, and 7
  // are saved. A failed file is counted once, however many attempts it took.
  EXPECT_EQ(result["localErrors"], 2);
  EXPECT_EQ(result["localSaved"], 7);
  const auto missing = missing_of(result);
  EXPECT_TRUE(missing.contains("IMG_0003.JPG"));
  EXPECT_TRUE(missing.contains("IMG_0004.HEIC"));
  EXPECT_FALSE(fs::exists(staging / "iPhone_Local/IMG_0003.JPG"));
  EXPECT_TRUE(fs::is_empty(staging / ".pixmoor_tmp")) << "failed attempts leave no part file";
  int faults = 0;
  for (const auto& e : sim.events("read_fault"))
    faults += e["path"] == "/DCIM/100APPLE/IMG_0003.JPG";
  EXPECT_EQ(faults, 3) << "three attempts, no more";
  // IMG_0003.JPG is tried more than once, so its byte count may start over; the order check lets
  // the percent fall in just that case.
  expect_event_order(backup_events(program.events), 64);
}

TEST_F(BackupCommandTest, HostileNamesCountErrorsAndNothingLandsOutsideTheStagingFolder) {
  PhoneLibrary lib(work / "phone", 2, 5, "--hostile");
  phonewire::testing::SimPhone sim(json{{"phones", {phone("PHONE-A", 1, lib.files)}}});
  test_support::PipeProgram program(home, program_env(sim.address_text()));
  const ojson result =
      program.call("run_full_safe_backup", {{"req", backup_request(archive)}})["ok"];
  EXPECT_EQ(result["localErrors"], 3);
  for (const auto& e : sim.events("afc_request"))
    EXPECT_EQ(e["header_payload"].dump().find("escape"), std::string::npos)
        << "a hostile path is never even asked for";
  // Walks the whole work folder rather than the archive alone, because a name that climbs out of
  // staging would land beside it. The phone's own folder is passed over, as the generated library
  // lives there.
  for (const auto& entry : fs::recursive_directory_iterator(work.path())) {
    if (fs::relative(entry.path(), work.path()).begin()->string() == "phone") continue;
    const std::string name = entry.path().filename().string();
    EXPECT_NE(name, "escape.JPG") << entry.path();
    EXPECT_NE(name, "inner.JPG") << entry.path();
    EXPECT_EQ(name.find("slash"), std::string::npos) << entry.path();
  }
  for (const auto& entry : fs::directory_iterator(staging / "iPhone_Local"))
    EXPECT_TRUE(entry.is_regular_file()) << entry.path();
}

TEST_F(BackupCommandTest, ASecondBackupWhileOneRunsIsRefusedAndTheFirstGoesOn) {
  PhoneLibrary lib(work / "phone", 2, 8);
  // Reads of the big file are slowed so that the first backup is still busy when the second
  // request arrives.
  phonewire::testing::SimPhone sim(
      json{{"phones", {phone("PHONE-A", 1, lib.files)}},
           {"stalls", {{"afc:FileRead:" + lib.named("IMG_BIG.JPG").devicePath, 0.4}}}});
  test_support::PipeProgram program(home, program_env(sim.address_text()));
  ASSERT_TRUE(program.call("plugin:event|listen", {{"event", "backup-progress"}}).contains("ok"));
  // Sent without waiting for the answer, as call would do; the id 500 picks that answer out later.
  program.send({{"id", 500},
                {"key", program.key()},
                {"cmd", "run_full_safe_backup"},
                {"args", {{"req", backup_request(archive)}}}});
  program.wait_event([](const ojson& e) { return e["payload"]["stage"] == "local"; });
  // Aims at a folder of its own, so that its absence afterwards proves the refusal came before any
  // folder was made.
  EXPECT_EQ(program.call("run_full_safe_backup", {{"req", backup_request(work / "other")}})["err"],
            "已有备份或整理任务正在运行，请等待当前任务完成后再试");
  EXPECT_FALSE(fs::exists(work / "other"));
  ojson first;
  // Event frames carry no id and read as 0 here, so they are passed over until the first backup's
  // answer comes.
  do first = program.next();
  while (first.value("id", 0) != 500);
  EXPECT_EQ(first["ok"]["localSaved"], 7) << first.dump();
  // The flag went with the answer.
  EXPECT_EQ(program.call("run_full_safe_backup",
                         {{"req", backup_request(archive)}})["ok"]["localSkipped"],
            7);
}

TEST_F(BackupCommandTest, AGivenUdidReadsOnlyThatPhone) {
  PhoneLibrary first(work / "phone-a", 3, 11);
  PhoneLibrary second(work / "phone-b", 3, 12);
  phonewire::testing::SimPhone sim(
      json{{"phones", {phone("PHONE-A", 1, first.files), phone("PHONE-B", 2, second.files)}}});
  test_support::PipeProgram program(home, program_env(sim.address_text()));
  // The watch loop probes the selected phone, the first, on its own; only what the backup
  // connects to after that counts.
  program.call("plugin:event|listen", {{"event", "device-health-changed"}});
  program.wait_event([](const ojson& e) { return e["payload"].value("connected", false); });
  const std::size_t before = sim.events("mux_connect").size();
  // The blanks around the id are deliberate: they must not keep it from matching PHONE-B.
  const ojson result = program.call("run_full_safe_backup",
                                    {{"req", backup_request(archive, false, " PHONE-B ")}})["ok"];
  EXPECT_EQ(result["localSaved"], 8);
  std::set<std::string> staged;
  for (const auto& [name, digest] : digest_tree(staging / "iPhone_Local")) staged.insert(digest);
  std::set<std::string> wanted = second.active_digests();
  EXPECT_EQ(staged, wanted);
  const auto connects = sim.events("mux_connect");
  // Without a new connection the loop below would check nothing and still pass.
  ASSERT_GT(connects.size(), before);
  for (std::size_t i = before; i < connects.size(); ++i) EXPECT_EQ(connects[i]["device_id"], 2);
  EXPECT_TRUE(fs::exists(home / "data/Pixmoor/cache/ios_db/PHONE-B/Photos.sqlite"));

  // An id that matches no phone is an error, even with two others connected; the backup does not
  // fall back to one of them.
  const ojson gone =
      program.call("run_full_safe_backup", {{"req", backup_request(archive, false, "PHONE-C")}});
  EXPECT_EQ(gone["err"],
            "手机本地原片拉取失败：所选的 Apple 设备已断开或暂时不可用，请重新连接该设备后重试");
}

// Each refusal happens before the command's own steps: no folder, no event, and the
// busy flag stays free for the next call.
TEST_F(BackupCommandTest, RequestsThatDoNotDecodeAreRefusedBeforeAnythingHappens) {
  phonewire::testing::SimPhone sim(json{{"phones", json::array()}});
  test_support::PipeProgram program(home, program_env(sim.address_text()));
  ASSERT_TRUE(program.call("plugin:event|listen", {{"event", "backup-progress"}}).contains("ok"));
  const std::string dest = archive.string();
  // Each case starts from a valid request and changes one key, so a refusal can be put down to
  // that key alone.
  const auto with = [&](const char* key, ojson value) {
    ojson req = backup_request(archive);
    req[key] = std::move(value);
    return req;
  };
  const auto without = [&](const char* key) {
    ojson req = backup_request(archive);
    req.erase(key);
    return req;
  };
  // The NUL strings are built with an explicit length of 3; without it they would end at the NUL
  // and leave a valid path. 1e20 lies above the u64 limit of about 1.8e19. The arrays have 5 and
  // 10 values, either side of the accepted range: six are required and the request has nine
  // fields.
  const std::pair<const char*, ojson> cases[] = {
      {"no destRoot", without("destRoot")},
      {"no preferZh", without("preferZh")},
      {"destRoot a number", with("destRoot", 5)},
      {"includeLocal a string", with("includeLocal", "yes")},
      {"stagingDir a boolean", with("stagingDir", true)},
      {"destRoot with a NUL", with("destRoot", dest + std::string("\0/x", 3))},
      {"stagingDir with a NUL", with("stagingDir", dest + std::string("\0/x", 3))},
      {"deviceUdid a number", with("deviceUdid", 7)},
      {"expectedIcloudBytes negative", with("expectedIcloudBytes", -1)},
      {"expectedIcloudBytes a fraction", with("expectedIcloudBytes", 1.5)},
      {"expectedIcloudBytes above u64", with("expectedIcloudBytes", 1e20)},
      {"organizeOptions a string", with("organizeOptions", "ym")},
      {"organizeOptions with a wrong field", with("organizeOptions", {{"dryRun", 1}})},
      {"array too short", ojson::array({dest, nullptr, true, true, false})},
      {"array too long",
       ojson::array({dest, nullptr, true, true, false, true, nullptr, nullptr, nullptr, nullptr})},
      {"array with a wrong type", ojson::array({dest, nullptr, "true", true, false, true})},
      {"req a string", "backup"},
  };
  for (const auto& [name, req] : cases) {
    SCOPED_TRACE(name);
    const ojson answer = program.call("run_full_safe_backup", {{"req", req}});
    ASSERT_TRUE(answer.contains("err")) << answer.dump();
    EXPECT_TRUE(answer["err"].get<std::string>().starts_with(
        "invalid args `req` for command `run_full_safe_backup`"))
        << answer["err"];
  }
  const ojson missing = program.call("run_full_safe_backup", ojson::object());
  EXPECT_TRUE(missing.contains("err"));

  // A key given twice, at the top of the request and inside its options.
  for (
      const std::string& req :
      {R"({"destRoot":")" + dest +
           R"(","destRoot":"/elsewhere","skipLiveClips":true,)"
           R"("includeLocal":true,"includeIcloud":false,"preferZh":true})",
       R"({"destRoot":")" + dest +
           R"(","skipLiveClips":true,"includeLocal":true,)"
           R"("includeIcloud":false,"preferZh":true,"organizeOptions":{"dryRun":true,"dryRun":false}})"}) {
    // Sent as raw text because a JSON object built in the test could not hold the same key twice.
    program.send_line(R"({"id":900,"key":")" + program.key() +
                      R"(","cmd":"run_full_safe_backup","args":{"req":)" + req + "}}");
    ojson frame;
    do frame = program.next();
    while (!frame.contains("id"));
    EXPECT_NE(frame["err"].get<std::string>().find("duplicate field"), std::string::npos)
        << frame.dump();
  }
  // One check serves for the cases above, as the valid part of each request names this same
  // archive.
  EXPECT_FALSE(fs::exists(archive)) << "no refusal makes a folder";
  EXPECT_TRUE(program.events.empty()) << "no refusal sends an event";

  // The array form decodes (the first six values; an unknown object key is ignored) and
  // the flag is free: the run gets as far as its own source check.
  const ojson neither = program.call(
      "run_full_safe_backup", {{"req", ojson::array({dest, "  ", true, false, false, true})}});
  EXPECT_EQ(neither["err"], "请至少选择一个备份来源（手机本地或 iCloud 云端）");
  // The folder has its Chinese name because the sixth value, preferZh, is true. It exists although
  // the run was refused, so staging is made before the sources are checked.
  EXPECT_TRUE(fs::is_directory(archive / "未整理")) << "a blank staging folder means the default";
  ojson cloud_only = backup_request(work / "cloud");
  cloud_only["includeLocal"] = false;
  cloud_only["includeIcloud"] = true;
  cloud_only["somethingNew"] = 1;
  EXPECT_EQ(program.call("run_full_safe_backup", {{"req", cloud_only}})["err"],
            "请先登录 iCloud 账户，或插上数据线备份手机本地原片。");
  EXPECT_EQ(
      program.call("run_full_safe_backup", {{"req", with("destRoot", "relative/lib")}})["err"],
      "无法创建目标目录 relative/lib: 目标目录必须是绝对路径");
  EXPECT_EQ(
      program.call("run_full_safe_backup", {{"req", backup_request(work / "nophone")}})["err"],
      "手机本地原片拉取失败：未检测到已连接的 iPhone");
  // Events were not cleared in this test, so a count of one also shows that the refusals before
  // the missing phone sent none. The size is tested first, which keeps the index valid.
  EXPECT_TRUE(program.events.size() == 1 && program.events[0]["payload"]["stage"] == "local")
      << "only the failed phone stage's start was sent";
}

}  // namespace
}  // namespace pixmoor::backup::testing
