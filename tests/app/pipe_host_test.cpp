// Drives the real program through its pipe host, as the browser tests and any
// automation do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/pipe_program.hpp"

namespace {

using json = pixmoor::test_support::PipeProgram::json;
namespace fs = std::filesystem;

// Starts the program with a PATH the test chooses, which decides the opener it can find.
class Program : public pixmoor::test_support::PipeProgram {
 public:
  Program(const fs::path& home, const std::string& path, std::vector<std::string> env = {})
      : PipeProgram(home, with_path(std::move(env), path)) {}

 private:
  static std::vector<std::string> with_path(std::vector<std::string> env, const std::string& path) {
    env.push_back("PATH=" + path);
    return env;
  }
};

// What the program writes on standard error while it lives: the file it inherits
// as its standard error.
class CapturedStderr {
 public:
  // Keeps a duplicate of the old descriptor 2 before replacing it, so that restore can put it
  // back.
  explicit CapturedStderr(const fs::path& file) : file_(file), saved_(dup(2)) {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The file itself is opened close-on-exec, but the copy dup2 makes does not carry that flag,
    // so a program started now inherits it as descriptor 2.
    dup2(fd, 2);
    close(fd);
  }
  ~CapturedStderr() { restore(); }
  // May be called early and again by the destructor: saved_ becomes -1 the first time, and later
  // calls do nothing.
  void restore() {
    if (saved_ < 0) return;
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  // Opens the file anew for each call, so it sees what has been written up to now, even while the
  // program still runs.
  std::string text() const {
    std::ifstream in(file_);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

 private:
  fs::path file_;
  int saved_;
};

// A record's keys in order, nested records in braces: {a,b:{c,d}}. Lists are
// leaves: their entries are pinned where the list is filled.
std::string key_shape(const json& value) {
  std::string shape = "{";
  for (auto it = value.begin(); it != value.end(); ++it) {
    // The shape starts as a lone brace, so a size above 1 means a key is already there and a comma
    // is due.
    if (shape.size() > 1) shape += ",";
    shape += it.key();
    if (it->is_object()) shape += ":" + key_shape(*it);
  }
  return shape + "}";
}

struct PipeHost : ::testing::Test {
  // The process id and the test's name keep tests that run side by side out of each other's
  // directories.
  fs::path home =
      fs::temp_directory_path() / ("pixmoor-pipe-" + std::to_string(getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path bin = home / "bin";
  fs::path record = home / "opened.txt";

  void SetUp() override {
    // Clears what an earlier run that ended early may have left under the same name.
    fs::remove_all(home);
    fs::create_directories(bin);
    // Stands in for the desktop's opener and writes down what it was asked to open.
    std::ofstream(bin / "xdg-open")
        << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " << record << "\n";
    // A newly written file has no execute permission, and without it the script could not be
    // started as a program.
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(home); }

  std::string recorded() {
    // The opener runs detached; wait until it has written its line.
    for (int i = 0; i < 2000; ++i) {
      std::ifstream in(record);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      // The closing newline tells a finished line from one that is still being written.
      if (!text.empty() && text.back() == '\n') return text;
      // 2000 tries 5 ms apart give up after about ten seconds.
      usleep(5000);
    }
    // The empty text makes the caller's comparison fail instead of letting the test hang.
    return "";
  }
};

TEST_F(PipeHost, RefusesUnknownNamesBadArgumentsAndWrongKeys) {
  Program program(home, bin.string());
  // The per-launch key: 16 random bytes as 20 characters of Z85.
  EXPECT_EQ(program.key().size(), 20u);
  // npos means that no character lies outside the listed alphabet.
  EXPECT_EQ(
      program.key().find_first_not_of(
          "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#"),
      std::string::npos)
      << program.key();
  // The cases cover a name in the wrong letter case, a missing argument, an argument of the wrong
  // type and a wrong key, each with its exact message.
  struct Case {
    std::string cmd;
    json args;
    std::string key;
    std::string expected;
  } cases[] = {
      {"Get_Phone_Health", json::object(), "", "Command Get_Phone_Health not found"},
      {"open_folder_in_explorer", json::object(), "",
       "invalid args `path` for command `open_folder_in_explorer`: command "
       "open_folder_in_explorer missing required key path"},
      {"open_folder_in_explorer",
       {{"path", 5}},
       "",
       "invalid args `path` for command `open_folder_in_explorer`: invalid type: integer `5`, "
       "expected a string"},
      {"open_folder_in_explorer",
       {{"path", home.string()}},
       "not-the-key",
       "Command open_folder_in_explorer refused: invalid request key"},
  };
  for (const auto& c : cases) {
    json answer = program.call(c.cmd, c.args, c.key);
    // An answer without err reads as empty text here, so a command that wrongly succeeds shows up
    // as a plain mismatch.
    EXPECT_EQ(answer.value("err", ""), c.expected) << c.cmd;
  }
  // The refused call with a good path never reached the opener.
  EXPECT_FALSE(fs::exists(record));
}

// Covers the three refusals, for a blank path, a missing one and one that is a file, and then a
// folder that does open.
TEST_F(PipeHost, OpenFolderInExplorerChecksThePathAndStartsTheOpener) {
  fs::create_directories(home / "My Photos");
  std::ofstream(home / "file.txt") << "x";
  Program program(home, bin.string());
  const std::string file = (home / "file.txt").string();
  const std::string missing = (home / "missing").string();
  // U+3000 is the full-width space; a path of nothing but white space counts as empty, that
  // character included.
  EXPECT_EQ(program.call("open_folder_in_explorer", {{"path", " \t\u3000"}})["err"],
            "目标文件夹路径为空");
  EXPECT_EQ(program.call("open_folder_in_explorer", {{"path", missing}})["err"],
            "文件夹不存在：" + missing);
  EXPECT_EQ(program.call("open_folder_in_explorer", {{"path", file}})["err"],
            "目标不是有效文件夹：" + file);

  // The spaces before the path and the newline after it must be trimmed, or the folder would not
  // be found.
  json opened = program.call("open_folder_in_explorer",
                             {{"path", "  " + (home / "My Photos").string() + "\n"}});
  EXPECT_TRUE(opened.contains("ok") && opened["ok"].is_null()) << opened;
  EXPECT_EQ(recorded(), (home / "My Photos").string() + "\n");
}

TEST_F(PipeHost, OpenFolderInExplorerReportsAnOpenerThatCannotStart) {
  fs::create_directories(home / "folder");
  // An opener that is there but cannot be executed.
  fs::remove(bin / "xdg-open");
  // A directory cannot be executed whatever its permissions say. The script has to be removed
  // first, because a directory cannot be created over a file.
  fs::create_directories(bin / "xdg-open");
  // The second PATH entry does not exist, so the search for an opener finds nothing usable there
  // either.
  Program program(home, bin.string() + ":" + (home / "nothing").string());
  json answer = program.call("open_folder_in_explorer", {{"path", (home / "folder").string()}});
  // Only the fixed start of the message is compared; the reason that follows it is left open.
  EXPECT_TRUE(answer.value("err", "").starts_with("无法打开文件夹: ")) << answer;
}

TEST_F(PipeHost, ServesThePageFromTheEmbeddedFiles) {
  Program program(home, bin.string());
  // A page file is asked for with an asset field in place of cmd, and the answer carries the same
  // id.
  program.send({{"id", 99}, {"asset", "/index.html"}});
  json frame = program.next();
  ASSERT_EQ(frame["id"], 99);
  EXPECT_EQ(frame["mime"], "text/html");
  const std::string b64 = frame["base64"];
  // Base64 turns four characters into three bytes, so a buffer as long as the input is large
  // enough.
  std::string html(b64.size(), '\0');
  // EVP_DecodeBlock counts padding as zero bytes, so n may exceed the real length by up to two.
  // The search below is not affected by that.
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(html.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  ASSERT_GT(n, 0);
  EXPECT_NE(html.find("id=\"root\""), std::string::npos);

  program.send({{"id", 100}, {"asset", "/nope.js"}});
  // A path that is not among the files gets an error answer, and the host goes on to serve the
  // next call.
  EXPECT_TRUE(program.next().contains("err"));
  EXPECT_EQ(program.call("plugin:app|version")["ok"], PIXMOOR_VERSION);
}

// Commands that would change the window or open a path are refused by name, while a question about
// the window's size is answered.
TEST_F(PipeHost, RefusesWindowChangesButAnswersWindowQueries) {
  Program program(home, bin.string());
  EXPECT_EQ(program.call("plugin:window|set_title", {{"value", "x"}})["err"],
            "Command plugin:window|set_title not allowed by ACL");
  EXPECT_EQ(program.call("plugin:opener|open_path", {{"path", "/"}})["err"],
            "Command plugin:opener|open_path not allowed by ACL");
  json size = program.call("plugin:window|inner_size");
  EXPECT_EQ(size["ok"], json({{"width", 880.0}, {"height", 640.0}})) << size;
}

TEST_F(PipeHost, DeliversDropsToListenersAndQueuedDialogAnswers) {
  Program program(home, bin.string());
  // Listening comes first, since the drop below is expected to arrive as an event.
  ASSERT_TRUE(program.call("plugin:event|listen", {{"event", "shell://drag-drop"}}).contains("ok"));
  program.send({{"id", 7},
                {"test", "drop"},
                {"kind", "drop"},
                {"paths", {"/photos/a"}},
                {"position", {{"x", 3}, {"y", 4}}}});
  // The event is read before the answer to id 7, so this also pins that order.
  json event = program.next();
  EXPECT_EQ(event["event"], "shell://drag-drop");
  EXPECT_EQ(event["payload"]["paths"], json({"/photos/a"}));
  EXPECT_EQ(program.next()["id"], 7);

  // Queues one answer for the next dialog. The first open call uses it up, which is why the second
  // one below gets null.
  program.send({{"id", 8}, {"test", "dialog"}, {"answer", "/chosen"}});
  EXPECT_EQ(program.next()["id"], 8);
  EXPECT_EQ(program.call("plugin:dialog|open", {{"options", {{"directory", true}}}})["ok"],
            "/chosen");
  EXPECT_TRUE(program.call("plugin:dialog|open")["ok"].is_null());  // nothing queued: cancelled
}

TEST_F(PipeHost, ARecordNamingAFieldTwiceIsRefused) {
  fs::create_directories(home / "source");
  Program program(home, bin.string());
  // Written as raw text because a JSON object built in code keeps only one value for a key. A
  // parser that let the last value win would see dryRun false and organize for real.
  program.send_line(R"({"id":41,"key":")" + program.key() +
                    R"(","cmd":"run_local_organize","args":{"sourceDir":")" +
                    (home / "source").string() + R"(","destRoot":")" + (home / "archive").string() +
                    R"(","options":{"dryRun":true,"dryRun":false}}})");
  json answer = program.next();
  EXPECT_EQ(answer["id"], 41);
  EXPECT_EQ(answer.value("err", ""),
            "invalid args `options` for command `run_local_organize`: duplicate field `dryRun`");
  // Nothing ran: the archive was never created.
  EXPECT_FALSE(fs::exists(home / "archive"));
}

TEST_F(PipeHost, GeoPackCommandsAnswerWithTheBuiltInPack) {
  fs::create_directories(home / "archive");
  Program program(home, bin.string());
  json reset = program.call("reset_geo_pack_cmd");
  // Stops the test here on an error answer, since the checks below read fields inside ok.
  ASSERT_TRUE(reset.contains("ok")) << reset;
  EXPECT_EQ(reset["ok"]["source"], "builtin");
  // Records reach the page with their keys in the order they were built.
  EXPECT_NE(program.last_line().find(R"("ok":{"version":)"), std::string::npos)
      << program.last_line();
  // A lower bound, so a pack with more cities still passes.
  EXPECT_GE(reset["ok"]["cityCount"].get<int>(), 5000);

  json status = program.call("get_geo_pack_status",
                             {{"destRoot", (home / "archive").string()}, {"preferZh", true}});
  ASSERT_TRUE(status.contains("ok")) << status;
  // The archive directory was created empty, so it has no location directory yet.
  EXPECT_EQ(status["ok"]["locationDirExists"], false);
  // Compares the whole record: the status must describe the same pack that the reset just answered
  // with.
  EXPECT_EQ(status["ok"]["activePack"], reset["ok"]);

  EXPECT_EQ(program.call("get_geo_pack_status", {{"destRoot", "x"}})["err"],
            "invalid args `preferZh` for command `get_geo_pack_status`: command "
            "get_geo_pack_status missing required key preferZh");
  json imported =
      program.call("import_geo_pack_cmd", {{"packPath", (home / "none.clgp").string()}});
  // The pack file does not exist; as the rest of the message is left open, only its start is
  // compared.
  EXPECT_TRUE(imported.value("err", "").starts_with("读取地理包文件失败: ")) << imported;
}

// Every answer and event the built commands produce, with its keys in the order
// the page is promised, so that no record can drift to another order unnoticed.
TEST_F(PipeHost, EveryAnswerAndEventKeepsItsKeyOrder) {
  const fs::path source = home / "source", archive = home / "archive";
  fs::create_directories(source);
  // Each file holds its own name as content, so the two differ and neither is a duplicate of the
  // other.
  for (const char* name : {"a.jpg", "b.mov"}) std::ofstream(source / name) << name;
  // No multiplexer answers there: the phone commands report a disconnected phone.
  Program program(home, bin.string(), {"PIXMOOR_MUX_ADDRESS=" + (home / "no-mux").string()});
  // All three events are subscribed before any command runs, so none that the commands cause is
  // missed.
  for (const char* event : {"organize-progress", "device-health-changed", "shell://drag-drop"})
    ASSERT_TRUE(program.call("plugin:event|listen", {{"event", event}}).contains("ok")) << event;

  // Kept apart because the same record appears alone in two answers and nested as activePack in a
  // third.
  const std::string geo_pack_info =
      "{version,builtAt,attribution,source,langs,countryCount,admin1Count,cityCount,sizeBytes,"
      "builtinVersion}";
  const std::string phone_health =
      "{seq,udid,availableDevices,driverRunning,connected,deviceName,productType,iosVersion,"
      "connectionType,totalDiskBytes,realFreeBytes,icloudPhotosEnabled,activeTotal,activePhotos,"
      "activeVideos,localOriginals,localBytes,icloudOnlyOriginals,icloudOnlyBytes,trashedCount,"
      "albums,errorMessage}";
  // dryRun is false so that organize really works on the archive that later cases use.
  const json options = {{"dryRun", false}, {"preferZh", false}};
  struct Case {
    std::string cmd;
    json args;
    std::string keys;
  } answers[] = {
      {"reset_geo_pack_cmd", json::object(), geo_pack_info},
      {"import_geo_pack_cmd",
       {{"packPath", PIXMOOR_SOURCE_DIR "/geodata/builtin.clgp"}},
       geo_pack_info},
      {"get_geo_pack_status",
       {{"destRoot", archive.string()}, {"preferZh", true}},
       "{locationDirExists,archiveGeoVersion,archiveLang,activePack:" + geo_pack_info +
           ",needsRefresh}"},
      {"scan_local_folder_cmd",
       {{"sourceDir", source.string()}, {"skipLiveClips", false}},
       "{sourceDir,totalMedia,photosCount,videosCount,liveClipsSkipped,totalBytes,"
       "gpsSampledChecked,gpsSampledHits,sampleFiles,errors}"},
      {"run_local_organize",
       {{"sourceDir", source.string()}, {"destRoot", archive.string()}, {"options", options}},
       "{dryRun,totalScanned,newPhotos,newVideos,skippedDuplicates,skippedLiveClips,errors,"
       "photoDir,videoDir,locationLinks,albumLinks,locationsFound}"},
      {"reorganize_existing_archive_cmd",
       {{"destRoot", archive.string()}, {"options", options}},
       "{scanned,moved,alreadyInPlace,emptyDirsRemoved,errors}"},
      {"rebuild_location_view_cmd",
       {{"destRoot", archive.string()}, {"preferZh", false}},
       "{scannedCanonical,linkedFiles,locationsCount,oldLinksCleaned,preservedOrphans,"
       "skippedNoGps,geoPackVersion}"},
      {"get_phone_health", {{"force", true}}, phone_health},
      {"select_apple_device", {{"udid", "PHONE-X"}}, phone_health},
  };
  // The cases share one program and run in the listed order: organize comes before reorganize and
  // rebuild, which work on the same archive.
  for (const auto& c : answers) {
    json answer = program.call(c.cmd, c.args);
    // Ends the test at the first refused command, naming it, since there would be no record to
    // take the shape of.
    ASSERT_TRUE(answer.contains("ok")) << c.cmd << ": " << answer;
    EXPECT_EQ(key_shape(answer["ok"]), c.keys) << c.cmd;
  }
  // No command in the list causes a drop, so one is injected to get the third event.
  program.send({{"id", 900},
                {"test", "drop"},
                {"kind", "drop"},
                {"paths", {source.string()}},
                {"position", {{"x", 1}, {"y", 2}}}});
  // Waits until the drop has been heard, so that the loop below finds it among the collected
  // events.
  program.wait_event([](const json& e) { return e["event"] == "shell://drag-drop"; });

  const std::string progress =
      "{stage,percent,current,total,message,bytesDone,bytesTotal,speedBytesPerSec,etaSeconds,"
      "currentFileBytesDone,currentFileBytesTotal}";
  const std::map<std::string, std::string> events = {
      {"organize-progress", progress},
      {"device-health-changed", phone_health},
      {"shell://drag-drop", "{paths,position:{x,y}}"},
  };
  std::set<std::string> heard;
  for (const json& frame : program.events) {
    const std::string name = frame["event"];
    // An event missing from the map fails the test, so a new kind cannot pass without its key
    // order being written down.
    ASSERT_TRUE(events.contains(name)) << name;
    EXPECT_EQ(key_shape(frame), "{event,payload:" + events.at(name) + "}");
    heard.insert(name);
  }
  // Names outside the map have already failed above, so equal sizes mean that each expected event
  // was heard at least once.
  EXPECT_EQ(heard.size(), events.size());
}

// Frames that are not what a page sends are answered or dropped; the program
// goes on with the next one.
TEST_F(PipeHost, SurvivesMalformedDeepAndOverlongFrames) {
  // Standard error is redirected just while the program starts: the program keeps the file as its
  // own, and the test gets its old one back at once.
  CapturedStderr stderr_text(home / "stderr.txt");
  Program program(home, bin.string());
  stderr_text.restore();

  const std::string malformed = R"("err":"malformed request frame")";
  // Each frame is valid JSON with a usable id but has a field of the wrong type, so the refusal
  // can be sent to that id.
  const std::string wrong_types[] = {
      R"({"id":1,"cmd":5})",
      R"({"id":1,"cmd":["plugin:app|version"],"key":")" + program.key() + R"("})",
      R"({"id":1,"test":"drop","kind":5})",
      R"({"id":1,"test":"drop","kind":"drop","position":[1,2]})",
      R"({"id":1,"test":"drop","kind":"drop","position":{"x":"left"}})",
  };
  for (const auto& frame : wrong_types) {
    program.send_line(frame);
    program.next();
    // Compares the whole line, so an extra field or another order of keys fails as well.
    EXPECT_EQ(program.last_line(), R"({"id":1,)" + malformed + "}") << frame;
  }

  // Brackets nested 100000 deep are valid JSON, but a parser that calls itself once per level
  // could run out of stack on them.
  const std::string deep_open(100000, '['), deep_close(100000, ']');
  program.send_line(R"({"id":2,"key":")" + program.key() +
                    R"(","cmd":"plugin:app|version","args":{"a":)" + deep_open + deep_close + "}}");
  // Here the id itself is the nested list, so there is no plain id to answer to.
  program.send_line(R"({"id":)" + deep_open + deep_close + "}");
  // Longer than any frame may be: dropped as it streams in, never held whole.
  program.send_line(R"({"id":3,"cmd":")" + std::string((64u << 20) + 16, 'x') + R"("})");
  // The answer to an ordinary call shows that the host got past the frames above and still works.
  EXPECT_EQ(program.call("plugin:app|version")["ok"], "0.9.7");

  // Read only after that answer, when the host has already dealt with the earlier frames and
  // written its remarks.
  const std::string said = stderr_text.text();
  EXPECT_NE(said.find("pipe host: ignoring a malformed frame"), std::string::npos) << said;
  // The run of x alone is 64 * 1048576 + 16 = 67108880 characters, which takes the frame past the
  // limit.
  EXPECT_NE(said.find("pipe host: discarding a frame longer than"), std::string::npos) << said;
}

// A synchronous command answers before anything sent after it, even while its
// body runs away from the host's thread.
TEST_F(PipeHost, SynchronousCommandsAnswerInRequestOrder) {
  const fs::path source = home / "many";
  fs::create_directories(source);
  // 2000 files give the scan enough work that a quick version query could overtake it if the order
  // were not kept.
  for (int i = 0; i < 2000; ++i) std::ofstream(source / ("p" + std::to_string(i) + ".jpg"));
  Program program(home, bin.string());
  const json scan = {{"id", 1},
                     {"key", program.key()},
                     {"cmd", "scan_local_folder_cmd"},
                     {"args", {{"sourceDir", source.string()}, {"skipLiveClips", false}}}};
  const json version = {{"id", 2}, {"key", program.key()}, {"cmd", "plugin:app|version"}};
  // The newline between them makes two frames of one send, so the second is already on its way
  // while the first is being worked on.
  program.send_line(scan.dump() + "\n" + version.dump());
  json first = program.next();
  EXPECT_EQ(first["id"], 1);
  // The files are empty, so they can only be counted as photos by their names.
  EXPECT_EQ(first["ok"]["photosCount"], 2000);
  EXPECT_EQ(program.next()["id"], 2);
}

}  // namespace

// Started without its two pipes, the host would read whatever the process opened
// first under those numbers and wait forever.
TEST_F(PipeHost, RefusesToStartWithoutItsTwoPipes) {
  fs::create_directories(home);
  const fs::path plain = home / "plain-file";
  std::ofstream(plain) << "not a pipe";
  int spare[2];
  // Close-on-exec keeps these ends out of the child except where they are placed there on purpose.
  ASSERT_EQ(pipe2(spare, O_CLOEXEC), 0);
  // Each case has one culprit to name. The file as input comes with a proper write end as output,
  // and the read end as output comes with a proper input; with both closed, descriptor 3 is the
  // one reported.
  struct Case {
    const char* name;
    int fd3;  // -1: closed
    int fd4;
    const char* says;
  } cases[] = {
      {"both closed", -1, -1, "file descriptor 3"},
      {"a file as input", open(plain.c_str(), O_RDONLY | O_CLOEXEC), spare[1], "file descriptor 3"},
      {"a read end as output", spare[0], spare[0], "file descriptor 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int err_pipe[2];
    ASSERT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (const auto& [from, to] : {std::pair{c.fd3, 3}, std::pair{c.fd4, 4}}) {
      // An explicit close is needed because the test process may itself have something open under
      // that number, which the child would inherit.
      if (from < 0)
        posix_spawn_file_actions_addclose(&actions, to);
      else
        posix_spawn_file_actions_adddup2(&actions, from, to);
    }
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // The child gets these variables and no others, so its home, data and config directories all
    // lie inside the test's own.
    std::vector<std::string> env = {
        "HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(), "PATH=" + bin.string()};
    std::vector<char*> envp;
    // These pointers lead into the strings of env, so env must stay unchanged until the program
    // has been started.
    for (auto& e : env) envp.push_back(e.data());
    // posix_spawn finds the end of the list by this null pointer.
    envp.push_back(nullptr);
    std::string program = PIXMOOR_BINARY_DIR "/src/app/pixmoor";
    char* argv[] = {program.data(), const_cast<char*>("--host=pipe"), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // While the test held its own copy of the write end, reading would never reach the end, even
    // after the child had gone.
    close(err_pipe[1]);

    // Its message, up to the end of its standard error; a host that idles never ends
    // it, and the generous limit then fails the test rather than hanging it.
    std::string said;
    for (;;) {
      pollfd p{err_pipe[0], POLLIN, 0};
      // The 30 seconds apply to each wait, not to the whole loop; a timeout and a poll error both
      // end the reading.
      if (poll(&p, 1, 30000) <= 0) break;
      char chunk[4096];
      const ssize_t n = read(err_pipe[0], chunk, sizeof chunk);
      // 0 is the end of the stream and a negative count an error; what was read so far is kept for
      // the check below.
      if (n <= 0) break;
      said.append(chunk, static_cast<std::size_t>(n));
    }
    close(err_pipe[0]);
    int status = 0;
    pid_t ended = 0;
    // With WNOHANG, waitpid answers 0 while the child still runs; 3000 tries 10 ms apart allow it
    // about 30 seconds to end.
    for (int i = 0; i < 3000 && (ended = waitpid(pid, &status, WNOHANG)) == 0; ++i) usleep(10000);
    if (ended != pid) {
      // Killed and then waited for, so that neither a running host nor a zombie stays behind for
      // the next case.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the host did not end";
      continue;
    }
    // Both parts matter: the host must end by itself, not by a signal, and must report failure
    // through its exit code.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    EXPECT_NE(said.find(std::string("pipe host: ") + c.says), std::string::npos) << said;
  }
  // Closed only after the loop, because the last two cases share the pipe's ends.
  close(cases[1].fd3);
  close(spare[0]);
  close(spare[1]);
}
