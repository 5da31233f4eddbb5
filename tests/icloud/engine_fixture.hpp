#pragma once
// Runs of the engine functions in this process against the stand-in, with the
// stand-in's environment set for the test and short time limits.

#include <signal.h>
#include <stdlib.h>

#include "icloud/engine.hpp"
#include "icloud/manager.hpp"
#include "runtime/runtime.hpp"
#include "standin.hpp"

namespace pixmoor::icloud::testing {

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    // As in the program: a write to an engine that has gone is an error, not our end.
    ::signal(SIGPIPE, SIG_IGN);
    for (const auto& [name, value] : standin.environment()) {
      const char* old = ::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~EngineTest() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

  template <class T>
  static T run(runtime::Task<T> task) {
    return runtime::block_on(std::move(task));
  }

  static EngineLimits short_limits() {
    EngineLimits limits;
    limits.sign_in_deadline = std::chrono::milliseconds(2500);
    limits.code_deadline = std::chrono::milliseconds(2500);
    limits.count_deadline = std::chrono::milliseconds(3000);
    limits.pipe_grace = std::chrono::milliseconds(500);
    limits.sync_tick = std::chrono::milliseconds(100);
    limits.sync_watchdog = std::chrono::seconds(2);
    return limits;
  }

  Standin standin;
  icloud::ICloudManager manager;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace pixmoor::icloud::testing
