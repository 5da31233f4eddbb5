#pragma once
// The stand-in downloader installed as "icloudpd" in a private folder, with a profile,
// app data folder and temporary folder of its own for one test.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pixmoor::icloud::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;

inline std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const fs::path& file, std::string_view bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "pixmoor-icloud-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Whether a process is gone (or only a zombie waiting for its new parent to reap it).
inline bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  return line.substr(line.rfind(')') + 2, 1) == "Z";
}

class Standin {
 public:
  Standin() {
    for (const char* folder : {"bin", "home", "data", "tmp"})
      fs::create_directories(root_ / folder);
    install(bin() / "icloudpd");
  }

  const fs::path& root() const { return root_.path(); }
  fs::path bin() const { return root_ / "bin"; }
  fs::path home() const { return root_ / "home"; }
  fs::path data() const { return root_ / "data"; }
  fs::path tmp() const { return root_ / "tmp"; }
  fs::path app_data() const { return data() / "Pixmoor"; }
  fs::path cookies() const { return app_data() / "icloud_cookies"; }
  fs::path account_file() const { return app_data() / "icloud_account.json"; }
  fs::path scenario_file() const { return root_ / "scenario.json"; }
  fs::path record_file() const { return root_ / "record.jsonl"; }

  // The stand-in script with this machine's Python in its first line.
  static void install(const fs::path& target, fs::perms perms = fs::perms(0755)) {
    std::string script = read_file(fs::path(PIXMOOR_SOURCE_DIR) / "tools" / "icloud-standin" /
                                   "icloudpd_standin.py");
    script = "#!" PIXMOOR_PYTHON3 + script.substr(script.find('\n'));
    write_file(target, script);
    fs::permissions(target, perms);
  }

  // The scenario with the account's values every run checks its command line against.
  void scenario(json s) {
    if (!s.contains("username")) s["username"] = "user@example.com";
    if (!s.contains("domain")) s["domain"] = "cn";
    if (!s.contains("temp_dir")) s["temp_dir"] = tmp().string();
    write_file(scenario_file(), s.dump());
  }

  // The environment a run sees: our stand-in first on PATH, private folders.
  std::vector<std::pair<std::string, std::string>> environment() const {
    return {{"PATH", bin().string() + ":/usr/bin:/bin"},
            {"HOME", home().string()},
            {"XDG_DATA_HOME", data().string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"TMPDIR", tmp().string()},
            {"PIXMOOR_STANDIN_SCENARIO", scenario_file().string()},
            {"PIXMOOR_STANDIN_RECORD", record_file().string()}};
  }

  std::vector<json> records() const {
    std::vector<json> found;
    std::ifstream in(record_file());
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) found.push_back(json::parse(line));
    return found;
  }
  std::vector<json> records(const std::string& event) const {
    std::vector<json> found;
    for (json& r : records())
      if (r["ev"] == event) found.push_back(std::move(r));
    return found;
  }

  // The engine and every helper it started are gone, within a few seconds.
  ::testing::AssertionResult no_engine_left() const {
    std::vector<pid_t> pids;
    for (const json& r : records())
      if (r["ev"] == "start" || r["ev"] == "grandchild") pids.push_back(r["pid"].get<pid_t>());
    for (pid_t pid : pids) {
      for (int i = 0; i < 500 && !process_gone(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!process_gone(pid)) {
        ::kill(pid, SIGKILL);
        return ::testing::AssertionFailure() << "process " << pid << " still runs";
      }
    }
    return ::testing::AssertionSuccess();
  }

  // A signed-in account as the sign-in leaves it.
  void sign_in(const std::string& username = "user@example.com", const std::string& domain = "cn") {
    fs::create_directories(cookies());
    write_file(cookies() / "session", std::string(64, 'c'));
    write_file(account_file(),
               "{\n  \"username\": \"" + username + "\",\n  \"domain\": \"" + domain + "\"\n}");
  }

 private:
  TempDir root_;
};

}  // namespace pixmoor::icloud::testing
