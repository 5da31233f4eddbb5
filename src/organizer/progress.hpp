#pragma once
// The progress record of the long jobs, where the records go, the speed and time-left
// estimates, and the throttle the organize core reports through.

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace pixmoor::organizer {

using Clock = std::chrono::steady_clock;

struct ProgressPayload {
  std::string stage;
  std::uint8_t percent = 0;
  std::uint64_t current = 0;
  std::uint64_t total = 0;
  std::string message;
  std::optional<std::uint64_t> bytesDone;
  std::optional<std::uint64_t> bytesTotal;
  std::optional<double> speedBytesPerSec;  // written as null when not finite
  std::optional<std::uint64_t> etaSeconds;
  std::optional<std::uint64_t> currentFileBytesDone;
  std::optional<std::uint64_t> currentFileBytesTotal;
};

// Keys in declaration order; absent fields are null, never left out.
[[nodiscard]] nlohmann::ordered_json to_json(const ProgressPayload& payload);

// A record of a job's stage alone: the five plain fields set, the six optional ones null.
[[nodiscard]] ProgressPayload stage_payload(std::string stage, std::uint8_t percent,
                                            std::uint64_t current, std::uint64_t total,
                                            std::string message);

// The events a job's records are sent as.
inline constexpr std::string_view kOrganizeProgressEvent = "organize-progress";
inline constexpr std::string_view kBackupProgressEvent = "backup-progress";

// Where one job's progress records go. Whoever starts the job decides how they leave the
// program; a record that gets lost never stops the job, so a sink reports nothing back.
using ProgressSink = std::function<void(const ProgressPayload&)>;

struct SpeedEstimator {
  bool known = false;
  double bytesPerSec = 0;
  Clock::time_point startedAt;
  Clock::time_point lastSampleAt;
  std::uint64_t lastBytes = 0;
  double smoothing = 0.3;

  static SpeedEstimator start(Clock::time_point now) {
    SpeedEstimator s;
    s.startedAt = s.lastSampleAt = now;
    return s;
  }
};

struct SpeedReading {
  bool known = false;
  double bytesPerSec = 0;
};

// Samples at most every 0.2 s, smoothed; before the first sample a provisional
// bytes/elapsed is answered (not stored) once 0.15 s have passed.
[[nodiscard]] SpeedReading update_transfer_speed(SpeedEstimator& estimator, Clock::time_point now,
                                                 std::uint64_t bytes);

// None when unknown, below 1024 B/s or above seven days; 0 once done reaches total.
[[nodiscard]] std::optional<std::uint64_t> estimate_eta_seconds(std::uint64_t done,
                                                                std::uint64_t total, bool known,
                                                                double speed);

struct OrganizeProgressTick {
  std::optional<double> speed;
  std::optional<std::uint64_t> eta;
  std::string fileName;
  std::string stageTag;  // "hash" or "copy"
  std::string note;      // when not empty, the message instead of the stage's own text
  std::uint64_t current = 0, total = 0;
  std::uint64_t bytesDone = 0, bytesTotal = 0;
  std::uint64_t fileBytesDone = 0, fileBytesTotal = 0;
};

// The percent band of one caller: a local organize moves 5..95, a backup's organize
// stage 76..94.
struct ProgressBand {
  int hash_base;
  int copy_base;
  int span;
  int cap;
};
inline constexpr ProgressBand local_organize_band{5, 50, 45, 95};
inline constexpr ProgressBand backup_organize_band{76, 85, 9, 94};

[[nodiscard]] ProgressPayload organize_payload(bool preferZh, const OrganizeProgressTick& tick,
                                               const ProgressBand& band);

// One phase's throttle: a report is due 250 ms after the last one; the first report of
// a phase is always due.
class PhaseThrottle {
 public:
  static constexpr std::uint64_t large_file_bytes = 8 * 1024 * 1024;

  explicit PhaseThrottle(Clock::time_point now)
      : speed_(SpeedEstimator::start(now)), last_report_(now - std::chrono::seconds(1)) {}

  [[nodiscard]] bool due(Clock::time_point now) const;
  // Fills speed and eta from the phase's byte counters and marks the report made.
  void stamp(OrganizeProgressTick& tick, Clock::time_point now);

 private:
  SpeedEstimator speed_;
  Clock::time_point last_report_;
};

}  // namespace pixmoor::organizer
