// The program is killed (SIGKILL) in the middle of a backup, at named steps of saving an
// original and at random moments, then run again to the end: no original may be lost,
// partial under a visible name, duplicated in the archive, or stood in for by a part file.
#include <sys/stat.h>

#include <random>
#include <thread>

#include "commands_support.hpp"

namespace pixmoor::backup::testing {
namespace {

// The program started with the pipe host, given one backup call and killed `after` it.
void run_and_kill(const fs::path& home, const std::vector<std::string>& env, const ojson& req,
                  std::chrono::milliseconds after) {
  test_support::PipeProgram program(home, env);
  program.send({{"id", 1},
                {"key", program.key()},
                {"cmd", "run_full_safe_backup"},
                {"args", {{"req", req}}}});
  std::this_thread::sleep_for(after);
  program.kill();
}

std::int64_t mtime_of(const fs::path& file) {
  struct stat info;
  return ::stat(file.c_str(), &info) == 0 ? info.st_mtim.tv_sec : -1;
}

class BackupCrashTest : public BackupProgramTest {
 protected:
  // What may be on the disk at any moment: every visible staged file is a whole
  // original of the phone under its own name or a numbered one, and the archive holds
  // only whole originals, each once.
  void expect_consistent(const PhoneLibrary& lib) {
    std::map<std::string, const GeneratedAsset*> by_name;
    for (const auto& a : lib.assets) by_name[a.filename] = &a;
    for (const auto& [name, digest] : digest_tree(staging / "iPhone_Local")) {
      const auto known = by_name.find(name);
      if (known == by_name.end() || known->second->sha256 != digest) {
        ADD_FAILURE() << "staged " << name << " is no whole original of that name";
        continue;
      }
      // Its date goes with it from the moment it has a name: a later run skips it.
      EXPECT_EQ(mtime_of(staging / "iPhone_Local" / name), known->second->createdUnix) << name;
    }
    const std::set<std::string> originals = lib.active_digests();
    std::multiset<std::string> archived;
    for (const char* root : {"Photos", "Videos"})
      for (const auto& [name, digest] : digest_tree(archive / root)) {
        if (fs::path(name).filename().string().starts_with(".")) continue;  // its own temporaries
        EXPECT_TRUE(originals.contains(digest)) << "archived " << name << " is partial";
        archived.insert(digest);
      }
    for (const std::string& d : archived) EXPECT_EQ(archived.count(d), 1u) << "duplicated " << d;
  }
};

TEST_F(BackupCrashTest, KilledAnywhereThenRunAgainLosesNothing) {
  PhoneLibrary lib(work / "phone", 30, 21);
  // Slow reads on some files keep the phone stage long enough to be hit.
  json stalls = json::object();
  for (std::size_t i = 0; i < lib.assets.size(); i += 3)
    stalls["afc:FileRead:" + lib.assets[i].devicePath] = 0.05;
  phonewire::testing::SimPhone sim(
      json{{"phones", {phone("PHONE-A", 1, lib.files)}}, {"stalls", stalls}});
  const auto env = program_env(sim.address_text());
  const ojson req = backup_request(archive);

  for (const char* point : {"pull-before-rename", "pull-after-rename"}) {
    SCOPED_TRACE(point);
    auto crash_env = env;
    crash_env.push_back(std::string("PIXMOOR_CRASH_AT=") + point);
    test_support::PipeProgram program(home, crash_env);
    EXPECT_THROW(program.call("run_full_safe_backup", {{"req", req}}), std::runtime_error)
        << "the program ends at the crash point";
    expect_consistent(lib);
  }
  std::mt19937 random(20261226);
  for (int round = 0; round < 8; ++round) {
    const std::chrono::milliseconds after(std::uniform_int_distribution<int>(30, 1200)(random));
    SCOPED_TRACE(after.count());
    run_and_kill(home, env, req, after);
    expect_consistent(lib);
  }

  test_support::PipeProgram program(home, env);
  const ojson result = program.call("run_full_safe_backup", {{"req", req}})["ok"];
  EXPECT_EQ(result["localErrors"], 0);
  expect_consistent(lib);
  EXPECT_TRUE(fs::is_empty(staging / ".pixmoor_tmp")) << "the killed runs' part files are gone";
  std::set<std::string> archived;
  for (const char* root : {"Photos", "Videos"})
    for (const auto& [name, digest] : digest_tree(archive / root))
      if (!fs::path(name).filename().string().starts_with(".")) archived.insert(digest);
  std::set<std::string> expected = lib.active_digests();
  expected.erase(lib.named("IMG_LIVE_HEVC.MOV").sha256);
  EXPECT_EQ(archived, expected);
  // Leftover part files of killed runs stand for nothing: the set-aside duplicate name
  // may or may not have a file of its own by now, nothing else may be missing.
  std::set<std::string> missing = missing_of(result);
  missing.erase("IMG_DUP1.JPG");
  EXPECT_EQ(missing, (std::set<std::string>{"IMG_CLOUD.HEIC", "IMG_ZERO.JPG"}));
}

}  // namespace
}  // namespace pixmoor::backup::testing
