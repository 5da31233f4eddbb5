#pragma once
// The stand-in system tools of tools/standins in a temporary bin folder, with their
// scenarios and the record of how they were called.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pixmoor::driver::testing {

namespace fs = std::filesystem;

// The interpreter by absolute path: the program under test runs with a PATH that holds
// nothing but the stand-ins.
inline fs::path python3_path() { return "/usr/bin/python3"; }
inline bool python3_available() { return fs::exists(python3_path()); }

// The install's events as (stage, percent); a winget run that says each phrase of the
// table once sends them all in this order.
using Stages = std::vector<std::pair<std::string, int>>;
inline const Stages kEveryStageOnce = {
    {"preparing", 10},   {"downloading", 20}, {"downloading", 22},
    {"downloading", 38}, {"installing", 56},  {"installing", 68},
    {"activating", 88},  {"activating", 90},  {"done", 100}};

class StandIns {
 public:
  StandIns() {
    std::string pattern = (fs::temp_directory_path() / "pixmoor-standins-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    fs::create_directories(bin());
    fs::create_directories(state());
  }
  ~StandIns() {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  const fs::path& root() const { return root_; }
  fs::path bin() const { return root_ / "bin"; }
  fs::path state() const { return root_ / "state"; }

  // The stand-in as `name` in `folder` (the bin folder unless given).
  fs::path install(const std::string& name, fs::path folder = {}) const {
    if (folder.empty()) folder = bin();
    fs::create_directories(folder);
    std::ifstream source(fs::path(PIXMOOR_SOURCE_DIR) / "tools/standins/standin.py");
    std::string shebang;
    std::getline(source, shebang);
    const std::string body((std::istreambuf_iterator<char>(source)), {});
    return write_tool(folder / name, body);
  }

  void scenario(const std::string& file, const std::string& text) const {
    std::ofstream(state() / file) << text;
  }

  std::vector<nlohmann::json> calls(const std::string& role = "") const {
    std::vector<nlohmann::json> found;
    std::ifstream log(state() / "calls.jsonl");
    for (std::string line; std::getline(log, line);) {
      auto call = nlohmann::json::parse(line, nullptr, false);
      if (!call.is_discarded() && (role.empty() || call["role"] == role)) found.push_back(call);
    }
    return found;
  }

  // Detached tools write their line a little after the program answered.
  std::vector<nlohmann::json> wait_calls(const std::string& role, std::size_t n) const {
    for (int i = 0; i < 1000; ++i) {
      auto found = calls(role);
      if (found.size() >= n) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return calls(role);
  }

  std::string env() const { return "PIXMOOR_STANDIN_DIR=" + state().string(); }

 private:
  static fs::path write_tool(const fs::path& file, const std::string& body) {
    std::ofstream(file) << "#!" << python3_path().string() << "\n" << body;
    fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    return file;
  }
  fs::path root_;
};

}  // namespace pixmoor::driver::testing
