// Self-update as the page drives it: an older program finds a newer signed release on
// a loopback HTTPS server, puts it in place of itself and restarts as the new version;
// a release it cannot trust leaves it as it was.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "platform/process.hpp"
#include "support/base64.hpp"
#include "support/pipe_program.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using pixmoor::test_support::PipeProgram;

using pixmoor::test_support::base64;

namespace {

const fs::path kKeys = PIXMOOR_UPDATE_TEST_DIR;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("pixmoor-update-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    for (const char* dir : {"bin", "home", "www/updates"}) fs::create_directories(root_ / dir);
    program_ = root_ / "bin/pixmoor";
    fs::copy_file(PIXMOOR_BINARY_DIR "/tests/app/pixmoor_update_0_9_7", program_);
    auto server = pixmoor::platform::start_process(
        "python3",
        {PIXMOOR_SOURCE_DIR "/tests/shell/https_server.py", (root_ / "www").string(),
         (kKeys / "server.pem").string(), (kKeys / "server.key").string(),
         std::to_string(PIXMOOR_UPDATE_TEST_PORT)},
        {.pipe_stdin = true, .pipe_stdout = true});
    ASSERT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
    char c;
    while (::read(server_->stdout_pipe().get(), &c, 1) == 1 && c != '\n') {
    }
  }

  void TearDown() override {
    if (server_) {
      (void)server_->terminate_group();
      (void)server_->wait();
    }
    fs::remove_all(root_);
  }

  // Offers `package` as `version`, with the signature of `signed_bytes` (the package
  // itself unless a test swaps it after signing).
  void publish(const std::string& version, const fs::path& package,
               const fs::path& signed_bytes = {}) {
    const fs::path www = root_ / "www";
    const fs::path served = www / ("pixmoor-" + version);
    fs::copy_file(signed_bytes.empty() ? package : signed_bytes, served,
                  fs::copy_options::overwrite_existing);
    const std::string sign = "minisign -S -s " + (kKeys / "release.key").string() + " -m " +
                             served.string() + " -x " + served.string() + ".minisig -t 'pixmoor " +
                             version + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(sign.c_str()), 0);
    if (!signed_bytes.empty()) fs::copy_file(package, served, fs::copy_options::overwrite_existing);
    const json manifest = {
        {"version", version},
        {"notes", "test release"},
        {"pub_date", "2026-12-20T00:00:00Z"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", "https://127.0.0.1:" + std::to_string(PIXMOOR_UPDATE_TEST_PORT) + "/pixmoor-" +
                        version},
            {"signature", base64(read_file(served.string() + ".minisig"))}}}}}};
    std::ofstream(www / "updates/latest.json") << manifest.dump();
  }

  PipeProgram start() { return PipeProgram(root_ / "home", {"PATH=/usr/bin:/bin"}, program_); }

  fs::path updates() const { return root_ / "home/data/Pixmoor/updates"; }
  std::size_t packages() const {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(updates(), ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
      ++n;
    return n;
  }
  // The served package whose body the server keeps back until `release_body`.
  fs::path hold_body(const std::string& version) {
    const fs::path served = root_ / "www" / ("pixmoor-" + version);
    std::ofstream(served.string() + ".hold");
    return served;
  }
  static bool body_started(const fs::path& served) {
    for (int i = 0; i < 3000 && !fs::exists(served.string() + ".started"); ++i) ::usleep(10000);
    return fs::exists(served.string() + ".started");
  }
  static void release_body(const fs::path& served) { fs::remove(served.string() + ".hold"); }

  fs::path root_;
  fs::path program_;
  std::optional<pixmoor::platform::Child> server_;
};

json ok(PipeProgram& program, const std::string& cmd, json args = json::object()) {
  json frame = program.call(cmd, std::move(args));
  EXPECT_TRUE(frame.contains("ok")) << cmd << ": " << frame.dump();
  return frame.value("ok", json());
}

// One test, as the server's port is fixed in the programs built for it.
TEST_F(SelfUpdate, OnlyANewerSignedReleaseReplacesTheProgramWhichRestartsAsIt) {
  const std::string before = read_file(program_);
  // A package an earlier run downloaded and never installed.
  fs::create_directories(updates());
  std::ofstream(updates() / "pixmoor-0.9.8-0badf00d.download") << "left behind";
  std::optional<PipeProgram> started;
  started.emplace(root_ / "home", std::vector<std::string>{"PATH=/usr/bin:/bin"}, program_);
  PipeProgram& program = *started;
  EXPECT_EQ(packages(), 0u) << "no handle holds what an earlier run left";
  EXPECT_EQ(ok(program, "plugin:app|version"), "0.9.7");

  // Bytes other than the ones signed.
  publish("0.9.8", PIXMOOR_BINARY_DIR "/tests/app/pixmoor_update_0_9_8", program_);
  json update = ok(program, "plugin:updater|check");
  ASSERT_TRUE(update.is_object());
  json frame = program.call("plugin:updater|download_and_install", {{"rid", update["rid"]}});
  EXPECT_EQ(frame.value("err", ""), "the update's signature does not match the file");

  // A handle the page released, or never had.
  EXPECT_EQ(ok(program, "plugin:resources|close", {{"rid", update["rid"]}}), nullptr);
  frame = program.call("plugin:updater|download_and_install", {{"rid", update["rid"]}});
  EXPECT_TRUE(frame.contains("err"));

  publish("0.9.6", program_);
  EXPECT_EQ(ok(program, "plugin:updater|check"), nullptr);

  EXPECT_EQ(read_file(program_), before);
  EXPECT_EQ(ok(program, "plugin:app|version"), "0.9.7");

  // A newer signed release: it replaces the program, which restarts as the new version.
  const fs::path newer = PIXMOOR_BINARY_DIR "/tests/app/pixmoor_update_0_9_8";
  publish("0.9.8", newer);

  // One download per handle at a time; the page closing the handle meanwhile leaves
  // nothing behind once that download ends.
  update = ok(program, "plugin:updater|check");
  ASSERT_TRUE(update.is_object()) << update.dump();
  const fs::path served = hold_body("0.9.8");
  const json rid = {{"rid", update["rid"]}};
  program.send(
      {{"id", 9001}, {"key", program.key()}, {"cmd", "plugin:updater|download"}, {"args", rid}});
  ASSERT_TRUE(body_started(served));
  EXPECT_EQ(program.call("plugin:updater|download", rid).value("err", ""),
            "this update is already being downloaded; wait until that download ends");
  EXPECT_EQ(program.call("plugin:updater|install", rid).value("err", ""),
            "the update has not been downloaded yet");
  EXPECT_EQ(ok(program, "plugin:resources|close", rid), nullptr);
  release_body(served);
  json first;
  do first = program.next();
  while (!first.contains("id") || first["id"] != 9001);
  EXPECT_EQ(first.value("err", ""), "the update was closed while it was being downloaded");
  EXPECT_EQ(packages(), 0u);
  EXPECT_EQ(read_file(program_), before);

  // A second download replaces the first one's package; closing the handle removes it.
  update = ok(program, "plugin:updater|check");
  ASSERT_TRUE(update.is_object()) << update.dump();
  EXPECT_EQ(ok(program, "plugin:updater|download", {{"rid", update["rid"]}}), nullptr);
  EXPECT_EQ(ok(program, "plugin:updater|download", {{"rid", update["rid"]}}), nullptr);
  EXPECT_EQ(packages(), 1u);
  EXPECT_EQ(ok(program, "plugin:resources|close", {{"rid", update["rid"]}}), nullptr);
  EXPECT_EQ(packages(), 0u);
  EXPECT_EQ(read_file(program_), before);

  update = ok(program, "plugin:updater|check");
  ASSERT_TRUE(update.is_object()) << update.dump();
  EXPECT_EQ(update["version"], "0.9.8");
  EXPECT_EQ(update["currentVersion"], "0.9.7");
  EXPECT_EQ(ok(program, "plugin:updater|download_and_install", {{"rid", update["rid"]}}), nullptr);
  EXPECT_EQ(read_file(program_), read_file(newer));
  EXPECT_TRUE(fs::status(program_).permissions() == fs::status(newer).permissions());

  EXPECT_EQ(ok(program, "plugin:process|restart"), nullptr);
  program.await_ready();
  EXPECT_EQ(ok(program, "plugin:app|version"), "0.9.8");
  EXPECT_EQ(ok(program, "plugin:updater|check"), nullptr) << "nothing newer than itself";
  started.reset();
  EXPECT_EQ(packages(), 0u);
}

}  // namespace
