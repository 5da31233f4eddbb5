#pragma once
// The real program through its pipe host, with the stand-in downloader first on its PATH.

#include <map>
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
    json frame = answer(start(cmd, std::move(args)));
    if (!frame.contains("ok")) throw std::runtime_error(cmd + " failed: " + frame.dump());
    return frame["ok"];
  }
  std::string err(const std::string& cmd, json args = json::object()) {
    json frame = answer(start(cmd, std::move(args)));
    if (!frame.contains("err")) throw std::runtime_error(cmd + " answered: " + frame.dump());
    return frame["err"].get<std::string>();
  }

  // Sends a command without waiting for its answer.
  int start(const std::string& cmd, json args = json::object()) {
    const int id = next_id_++;
    send({{"id", id}, {"key", key()}, {"cmd", cmd}, {"args", std::move(args)}});
    return id;
  }
  // The answer frame of a started command; answers of others met on the way are kept.
  json answer(int id) {
    while (!answers_.contains(id)) {
      json frame = next();
      if (frame.contains("event")) events.push_back(frame);
      if (frame.contains("id")) answers_[frame["id"].get<int>()] = frame;
    }
    return answers_[id];
  }

 private:
  int next_id_ = 1'000'000;  // apart from the ids of call()
  std::map<int, json> answers_;

  static std::vector<std::string> environment_of(const testing::Standin& standin) {
    std::vector<std::string> env;
    for (const auto& [name, value] : standin.environment()) env.push_back(name + "=" + value);
    return env;
  }
};

}  // namespace pixmoor::icloud::testing
