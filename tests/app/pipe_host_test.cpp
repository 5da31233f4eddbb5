// Drives the real program through its pipe host, as the browser tests and any
// automation do.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/pipe_program.hpp"

namespace {

using json = pixmoor::test_support::PipeProgram::json;
namespace fs = std::filesystem;

class Program : public pixmoor::test_support::PipeProgram {
 public:
  Program(const fs::path& home, const std::string& path) : PipeProgram(home, {"PATH=" + path}) {}
};

struct PipeHost : ::testing::Test {
  fs::path home =
      fs::temp_directory_path() / ("pixmoor-pipe-" + std::to_string(getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::path bin = home / "bin";
  fs::path record = home / "opened.txt";

  void SetUp() override {
    fs::remove_all(home);
    fs::create_directories(bin);
    // Stands in for the desktop's opener and writes down what it was asked to open.
    std::ofstream(bin / "xdg-open")
        << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> " << record << "\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(home); }

  std::string recorded() {
    // The opener runs detached; wait until it has written its line.
    for (int i = 0; i < 2000; ++i) {
      std::ifstream in(record);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      if (!text.empty() && text.back() == '\n') return text;
      usleep(5000);
    }
    return "";
  }
};

json err(const std::string& text) { return json(text); }

TEST_F(PipeHost, RefusesUnknownNamesBadArgumentsAndWrongKeys) {
  Program program(home, bin.string());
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
    EXPECT_EQ(answer.value("err", ""), c.expected) << c.cmd;
  }
  // The refused call with a good path never reached the opener.
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(PipeHost, OpenFolderInExplorerChecksThePathAndStartsTheOpener) {
  fs::create_directories(home / "My Photos");
  std::ofstream(home / "file.txt") << "x";
  Program program(home, bin.string());
  const std::string file = (home / "file.txt").string();
  const std::string missing = (home / "missing").string();
  EXPECT_EQ(program.call("open_folder_in_explorer", {{"path", " \t\u3000"}})["err"],
            "目标文件夹路径为空");
  EXPECT_EQ(program.call("open_folder_in_explorer", {{"path", missing}})["err"],
            "文件夹不存在：" + missing);
  EXPECT_EQ(program.call("open_folder_in_explorer", {{"path", file}})["err"],
            "目标不是有效文件夹：" + file);

  json opened = program.call("open_folder_in_explorer",
                             {{"path", "  " + (home / "My Photos").string() + "\n"}});
  EXPECT_TRUE(opened.contains("ok") && opened["ok"].is_null()) << opened;
  EXPECT_EQ(recorded(), (home / "My Photos").string() + "\n");
}

TEST_F(PipeHost, OpenFolderInExplorerReportsAnOpenerThatCannotStart) {
  fs::create_directories(home / "folder");
  // An opener that is there but cannot be executed.
  fs::remove(bin / "xdg-open");
  fs::create_directories(bin / "xdg-open");
  Program program(home, bin.string() + ":" + (home / "nothing").string());
  json answer = program.call("open_folder_in_explorer", {{"path", (home / "folder").string()}});
  EXPECT_TRUE(answer.value("err", "").starts_with("无法打开文件夹: ")) << answer;
}

TEST_F(PipeHost, ServesThePageFromTheEmbeddedFiles) {
  Program program(home, bin.string());
  program.send({{"id", 99}, {"asset", "/index.html"}});
  json frame = program.next();
  ASSERT_EQ(frame["id"], 99);
  EXPECT_EQ(frame["mime"], "text/html");
  const std::string b64 = frame["base64"];
  std::string html(b64.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(html.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  ASSERT_GT(n, 0);
  EXPECT_NE(html.find("id=\"root\""), std::string::npos);

  program.send({{"id", 100}, {"asset", "/nope.js"}});
  EXPECT_TRUE(program.next().contains("err"));
  EXPECT_EQ(program.call("plugin:app|version")["ok"], PIXMOOR_VERSION);
}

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
  ASSERT_TRUE(program.call("plugin:event|listen", {{"event", "shell://drag-drop"}}).contains("ok"));
  program.send({{"id", 7},
                {"test", "drop"},
                {"kind", "drop"},
                {"paths", {"/photos/a"}},
                {"position", {{"x", 3}, {"y", 4}}}});
  json event = program.next();
  EXPECT_EQ(event["event"], "shell://drag-drop");
  EXPECT_EQ(event["payload"]["paths"], json({"/photos/a"}));
  EXPECT_EQ(program.next()["id"], 7);

  program.send({{"id", 8}, {"test", "dialog"}, {"answer", "/chosen"}});
  EXPECT_EQ(program.next()["id"], 8);
  EXPECT_EQ(program.call("plugin:dialog|open", {{"options", {{"directory", true}}}})["ok"],
            "/chosen");
  EXPECT_TRUE(program.call("plugin:dialog|open")["ok"].is_null());  // nothing queued: cancelled
}

TEST_F(PipeHost, ARecordNamingAFieldTwiceIsRefused) {
  fs::create_directories(home / "source");
  Program program(home, bin.string());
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
  ASSERT_TRUE(reset.contains("ok")) << reset;
  EXPECT_EQ(reset["ok"]["source"], "builtin");
  // Records reach the page with their keys in the order they were built.
  EXPECT_NE(program.last_line().find(R"("ok":{"version":)"), std::string::npos)
      << program.last_line();
  EXPECT_GE(reset["ok"]["cityCount"].get<int>(), 5000);

  json status = program.call("get_geo_pack_status",
                             {{"destRoot", (home / "archive").string()}, {"preferZh", true}});
  ASSERT_TRUE(status.contains("ok")) << status;
  EXPECT_EQ(status["ok"]["locationDirExists"], false);
  EXPECT_EQ(status["ok"]["activePack"], reset["ok"]);

  EXPECT_EQ(program.call("get_geo_pack_status", {{"destRoot", "x"}})["err"],
            "invalid args `preferZh` for command `get_geo_pack_status`: command "
            "get_geo_pack_status missing required key preferZh");
  json imported =
      program.call("import_geo_pack_cmd", {{"packPath", (home / "none.clgp").string()}});
  EXPECT_TRUE(imported.value("err", "").starts_with("读取地理包文件失败: ")) << imported;
}

}  // namespace
