#pragma once
// The simulated phone for the phone tests: a scenario, a phone file tree per phone and a
// control file that changes the world while the client runs.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "sim_phone.hpp"
#include "test_support.hpp"

namespace pixmoor::iphone::testing {

namespace fs = std::filesystem;

// The attachment entries of the simulator's scenario.
inline nlohmann::json usb_attachment(int device_id) {
  return {{"device_id", device_id}, {"kind", "USB"}};
}
inline nlohmann::json wifi_attachment(int device_id) {
  // The multiplexer's IPv4 form: family 2, port, 192.168.1.20, padding.
  return {{"device_id", device_id},
          {"kind", "Network"},
          {"network_address", "0200f27ec0a801140000000000000000"}};
}

// A phone whose file service serves `files()`: PhotoData/Photos.sqlite copied from a
// fixture (with the companions it has) and the iCloud marker.
inline nlohmann::json phone(const std::string& udid, nlohmann::json attachments,
                            const fs::path& files) {
  return {{"udid", udid}, {"attachments", std::move(attachments)}, {"afc_root", files.string()}};
}

inline void serve_photos_db(const fs::path& files, const fs::path& fixture, bool with_marker = true,
                            std::initializer_list<const char*> companions = {"-wal", "-shm"}) {
  fs::create_directories(files / "PhotoData");
  fs::copy_file(fixture, files / "PhotoData/Photos.sqlite", fs::copy_options::overwrite_existing);
  for (const char* suffix : companions) {
    fs::path from = fixture;
    from += suffix;
    if (fs::exists(from))
      fs::copy_file(from, files / ("PhotoData/Photos.sqlite" + std::string(suffix)),
                    fs::copy_options::overwrite_existing);
  }
  if (with_marker) std::ofstream(files / "PhotoData/cpl_enabled_marker");
}

// Starts the simulator and points the program's multiplexer address at it.
class Simulator {
 public:
  explicit Simulator(nlohmann::json scenario) {
    scenario["control"] = (dir_ / "control.json").string();
    set_control(nlohmann::json::object());
    sim_ = std::make_unique<phonewire::testing::SimPhone>(std::move(scenario));
    ::setenv("PIXMOOR_MUX_ADDRESS", sim_->address_text().c_str(), 1);
  }
  ~Simulator() { ::unsetenv("PIXMOOR_MUX_ADDRESS"); }

  // Replaced in one rename, so the simulator never reads half a file.
  void set_control(const nlohmann::json& control) {
    const fs::path next = dir_ / "control.json.next";
    std::ofstream(next) << control.dump();
    fs::rename(next, dir_ / "control.json");
  }
  phonewire::testing::SimPhone& sim() { return *sim_; }
  int count(const std::string& event, const std::string& field = "",
            const nlohmann::json& value = {}) {
    int n = 0;
    for (const auto& entry : sim_->events(event))
      if (field.empty() || entry["request"].value(field, nlohmann::json()) == value) ++n;
    return n;
  }

 private:
  TempDir dir_;
  std::unique_ptr<phonewire::testing::SimPhone> sim_;
};

}  // namespace pixmoor::iphone::testing
