#pragma once

// Runs the simulated phone (tools/simphone) as a child process for one test.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "phonewire/mux_address.hpp"

namespace phonewire::testing {

bool python3_available();

class SimPhone {
 public:
  // `scenario` is the simulator's JSON scenario without "log"; `listen` is
  // "tcp:127.0.0.1:0" or "unix:PATH".
  SimPhone(nlohmann::json scenario, const std::string& listen = "tcp:127.0.0.1:0");
  ~SimPhone();
  SimPhone(const SimPhone&) = delete;
  SimPhone& operator=(const SimPhone&) = delete;

  const std::string& address_text() const { return address_; }
  MuxAddress address() const { return parse_mux_address(address_); }
  // Everything the simulator logged so far, one JSON object per entry.
  std::vector<nlohmann::json> log() const;
  std::vector<nlohmann::json> events(const std::string& name) const;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  std::string address_;
  int pid_ = -1;
  int stdin_fd_ = -1;
};

// A fresh temporary folder, removed with everything in it when the test
// process ends.
std::filesystem::path make_temp_folder(const std::string& prefix);

}  // namespace phonewire::testing
