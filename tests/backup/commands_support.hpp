#pragma once
// The real program with its pipe host, pointed at the simulated phone, and the checks
// every backup answer and event stream must pass.

#include <date/date.h>
#include <gtest/gtest.h>

#include <chrono>

#include "support.hpp"
#include "support/pipe_program.hpp"

namespace pixmoor::backup::testing {

using ojson = nlohmann::ordered_json;

// A home for the program and an archive with its default staging folder; the
// simulated phone needs python3.
class BackupProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!phonewire::testing::python3_available()) GTEST_SKIP() << "python3 is needed";
  }
  TempDir work;
  fs::path home = work / "home";
  fs::path archive = work / "archive";
  fs::path staging = archive / "Unorganized";
};

inline std::vector<std::string> program_env(const std::string& mux_address) {
  // Dates fall into folders by UTC, whatever zone the test machine is in.
  return {"PATH=/usr/bin:/bin", "TZ=UTC", "PIXMOOR_MUX_ADDRESS=" + mux_address};
}

inline ojson backup_request(const fs::path& dest, bool include_icloud = false,
                            const ojson& udid = nullptr) {
  return {{"destRoot", dest.string()},  {"stagingDir", nullptr},           {"skipLiveClips", true},
          {"includeLocal", true},       {"includeIcloud", include_icloud}, {"preferZh", false},
          {"organizeOptions", nullptr}, {"expectedIcloudBytes", nullptr},  {"deviceUdid", udid}};
}

inline std::vector<std::string> keys_of(const ojson& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

inline const std::vector<std::string> kResultKeys = {
    "localSaved",      "localSkipped",          "icloudDownloaded", "organize",
    "reconcile",       "localConnectionType",   "includedLocal",    "includedIcloud",
    "icloudTotalSeen", "icloudSeededFromLocal", "phoneTotalSeen",   "localErrors",
    "icloudErrors",    "icloudErrorText"};

inline std::set<std::string> missing_of(const ojson& result) {
  std::set<std::string> out;
  for (const auto& name : result["reconcile"]["missingFilenames"]) out.insert(name);
  return out;
}

// The "backup-progress" payloads of one run, checked for their order: the stages in
// sequence, percents in each stage's band and never falling, except while one file is
// copied again after a failed attempt.
inline void expect_event_order(const std::vector<ojson>& events, int local_share) {
  const std::vector<std::string> order = {"local", "organize", "reconcile", "done"};
  std::size_t stage = 0;
  int last_percent = 0;
  ojson last;
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front()["stage"], "local");
  EXPECT_EQ(events.front()["percent"], 8);
  EXPECT_EQ(events.back()["stage"], "done");
  EXPECT_EQ(events.back()["percent"], 100);
  for (const ojson& e : events) {
    const std::string name = e["stage"];
    while (stage < order.size() && order[stage] != name) ++stage;
    ASSERT_LT(stage, order.size()) << "stage out of order: " << e.dump();
    const int percent = e["percent"];
    if (name == "local") {
      EXPECT_GE(percent, 8);
      EXPECT_LE(percent, 8 + local_share);
    } else if (name == "organize") {
      EXPECT_GE(percent, 76);
      EXPECT_LE(percent, 94);
    }
    const bool retry = !last.is_null() && last["stage"] == "local" && name == "local" &&
                       last["current"] == e["current"] && e["currentFileBytesDone"].is_number() &&
                       last["currentFileBytesDone"].is_number() &&
                       e["currentFileBytesDone"] < last["currentFileBytesDone"];
    if (!retry) {
      EXPECT_GE(percent, last_percent) << e.dump() << " after " << last.dump();
    }
    last_percent = percent;
    last = e;
  }
}

inline std::vector<ojson> backup_events(const std::vector<ojson>& frames) {
  std::vector<ojson> out;
  for (const ojson& f : frames)
    if (f["event"] == "backup-progress") out.push_back(f["payload"]);
  return out;
}

// "YYYYMMDD" of a Unix time in UTC.
inline std::string utc_day(std::int64_t unix_seconds) {
  return date::format("%Y%m%d", date::sys_seconds(std::chrono::seconds(unix_seconds)));
}

}  // namespace pixmoor::backup::testing
