#pragma once
// The organize core's progress: its tick, the percent band of each caller, and the
// throttle it reports through.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "progress/backup_stages.hpp"
#include "progress/payload.hpp"
#include "progress/speed.hpp"

namespace pixmoor::organizer {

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
// stage in its band of the backup's scale, hashing the first half, copying the second.
struct ProgressBand {
  int hash_base;
  int copy_base;
  int span;
  int cap;
};
inline constexpr ProgressBand local_organize_band{5, 50, 45, 95};
inline constexpr ProgressBand backup_organize_band{
    progress::kBackupOrganize.band.base,
    progress::kBackupOrganize.band.base + progress::kBackupOrganize.band.span / 2,
    progress::kBackupOrganize.band.span / 2,
    progress::kBackupOrganize.band.base + progress::kBackupOrganize.band.span};

[[nodiscard]] progress::ProgressPayload organize_payload(bool preferZh,
                                                         const OrganizeProgressTick& tick,
                                                         const ProgressBand& band);

// One phase's throttle: a report is due 250 ms after the last one; the first report of
// a phase is always due.
class PhaseThrottle {
 public:
  static constexpr std::uint64_t large_file_bytes = 8 * 1024 * 1024;

  explicit PhaseThrottle(progress::Clock::time_point now)
      : speed_(progress::SpeedEstimator::start(now)), last_report_(now - std::chrono::seconds(1)) {}

  [[nodiscard]] bool due(progress::Clock::time_point now) const;
  // Fills speed and eta from the phase's byte counters and marks the report made.
  void stamp(OrganizeProgressTick& tick, progress::Clock::time_point now);

 private:
  progress::SpeedEstimator speed_;
  progress::Clock::time_point last_report_;
};

}  // namespace pixmoor::organizer
