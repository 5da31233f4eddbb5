// The embedder accepts exactly the page, one style sheet, one script module and
// the icon, and refuses a build of any other shape rather than embedding it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;

// The map's key order (icon, script, style, page) and the page's own order (script before style)
// both differ from the table order the first test expects, so that order has to come from the
// tool.
const Files kGoodBuild = {
    {"index.html",
     R"(<script type="module" src="/assets/index-Ab_1.js"></script>)"
     R"(<link rel="stylesheet" href="/assets/index-Cd-2.css"><link rel="icon" href="/app-icon.png">)"},
    {"assets/index-Cd-2.css", "body{}"},
    {"assets/index-Ab_1.js", "console.log(1)"},
    {"app-icon.png", "\x89PNG"},
};

struct ToolRun {
  int exit_code;
  std::string output;  // the generated source, or the tool's error text
};

class EmbedAssets : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The process id and the test name keep tests in parallel processes out of each other's
    // folders.
    root_ = fs::temp_directory_path() /
            ("embed-assets-" + std::to_string(getpid()) + "-" + std::string(test));
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Writes the files below dist, runs the tool on that folder and returns what it produced. It
  // adds or overwrites files but removes none, so a test that calls it twice must clear dist in
  // between.
  ToolRun embed(const Files& files) {
    const fs::path dist = root_ / "dist";
    for (const auto& [name, content] : files) {
      fs::create_directories((dist / name).parent_path());
      std::ofstream(dist / name, std::ios::binary) << content;
    }
    const fs::path out = root_ / "assets.cpp", err = root_ / "stderr";
    // The quotes keep a temporary path with spaces in one piece for the shell.
    const std::string command = std::string(EMBED_ASSETS_TOOL) + " '" + dist.string() + "' '" +
                                out.string() + "' 2>'" + err.string() + "'";
    // std::system returns a wait status, so the exit code has to be taken out with WEXITSTATUS.
    const int status = std::system(command.c_str());
    std::ifstream result(WEXITSTATUS(status) == 0 ? out : err);
    std::stringstream text;
    text << result.rdbuf();
    return {WEXITSTATUS(status), text.str()};
  }

  fs::path root_;
};

TEST_F(EmbedAssets, WritesTheFourEntriesInTableOrder) {
  const ToolRun run = embed(kGoodBuild);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const auto page = run.output.find(R"({"/index.html", kAsset0})");
  const auto style = run.output.find(R"({"/assets/index-Cd-2.css", kAsset1})");
  const auto script = run.output.find(R"({"/assets/index-Ab_1.js", kAsset2})");
  const auto icon = run.output.find(R"({"/app-icon.png", kAsset3})");
  // npos is the largest size_t, so once the icon is known to be found, the three comparisons below
  // also fail if an earlier entry is missing.
  ASSERT_NE(icon, std::string::npos);
  EXPECT_LT(page, style);
  EXPECT_LT(style, script);
  EXPECT_LT(script, icon);
  // printf 'console.log(1)' | openssl dgst -sha256 -binary | base64
  EXPECT_NE(run.output.find("'sha256-CihokcEcBW4atb/CW/XWsvWwbTjqwQlE9nj9ii5ww5M='"),
            std::string::npos);
}

TEST_F(EmbedAssets, RefusesABuildOfAnotherShape) {
  struct Case {
    const char* name;
    Files files;
    std::string error;
  };
  // Takes the map by value, so kGoodBuild stays as it is. A name already in the map gets new
  // content, as the page does in the last case.
  auto with = [](Files files, const std::string& name, const std::string& content) {
    files[name] = content;
    return files;
  };
  auto without = [](Files files, const std::string& name) {
    files.erase(name);
    return files;
  };
  const Case cases[] = {
      {"a second script", with(kGoodBuild, "assets/index-Zz9.js", "x"),
       "the UI build has more than one .js file"},
      {"a split-off chunk", with(kGoodBuild, "assets/vendor-Zz9.js", "x"),
       "unexpected file in the UI build: /assets/vendor-Zz9.js"},
      {"no icon", without(kGoodBuild, "app-icon.png"),
       "the UI build must hold index.html, one style sheet, one script module and app-icon.png"},
      {"a page that does not load the script",
       with(kGoodBuild, "index.html", R"(<link href="/assets/index-Cd-2.css">/app-icon.png)"),
       "index.html does not refer to /assets/index-Ab_1.js"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // embed leaves old files in place: without this, index-Zz9.js from the first case would still
    // be there in the later ones.
    fs::remove_all(root_ / "dist");
    const ToolRun run = embed(c.files);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.output, "pixmoor_embed_assets: " + c.error + "\n");
  }
}

}  // namespace
