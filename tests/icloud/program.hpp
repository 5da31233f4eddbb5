#pragma once
// The real program through its pipe host, with the stand-in downloader first on its PATH.

#include <stdexcept>
#include <string>
#include <vector>

#include "standin.hpp"
#include "support/pipe_program.hpp"

namespace pixmoor::icloud::testing {

class Program : public test_support::PipeProgram {
 public:
  explicit Program(const testing::Standin& standin)
      : test_support::PipeProgram(standin.home(), environment_of(standin)) {}

  json ok(const std::string& cmd, json args = json::object()) {
    json frame = call(cmd, std::move(args));
    if (!frame.contains("ok")) throw std::runtime_error(cmd + " failed: " + frame.dump());
    return frame["ok"];
  }
  std::string err(const std::string& cmd, json args = json::object()) {
    json frame = call(cmd, std::move(args));
    if (!frame.contains("err")) throw std::runtime_error(cmd + " answered: " + frame.dump());
    return frame["err"].get<std::string>();
  }

 private:
  static std::vector<std::string> environment_of(const testing::Standin& standin) {
    std::vector<std::string> env;
    for (const auto& [name, value] : standin.environment()) env.push_back(name + "=" + value);
    return env;
  }
};

}  // namespace pixmoor::icloud::testing
