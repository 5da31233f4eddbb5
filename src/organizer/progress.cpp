/*
 * Turns the counters of an organize run into progress payloads and limits how often they are
 * reported. PhaseThrottle tells when a report is due, and its stamp fills the tick's speed and eta
 * from the byte counters and restarts the wait, so it belongs before organize_payload, which
 * copies both fields into the payload.
 */
#include "organizer/progress.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace pixmoor::organizer {
namespace {

std::optional<std::uint64_t> present_unless_zero(std::uint64_t value) {
  if (value == 0) return std::nullopt;
  return value;
}

}  // namespace

progress::ProgressPayload organize_payload(bool preferZh, const OrganizeProgressTick& tick,
                                           const ProgressBand& band) {
  // Progress follows bytes when their total is known and falls back to the file count; the max
  // keeps an empty run from dividing by zero.
  double fraction = tick.bytesTotal > 0
                        ? double(tick.bytesDone) / double(tick.bytesTotal)
                        : double(tick.current) / double(std::max<std::uint64_t>(tick.total, 1));
  fraction = std::min(fraction, 1.0);
  // With the local band, a copy at half gives round(22.5) = 23, so 50 + 23 = 73 percent; a
  // finished hash gives 5 + 45 = 50, where copying starts.
  const int step = std::clamp(static_cast<int>(std::round(fraction * band.span)), 0, 255);
  const bool hashing = tick.stageTag == "hash";
  const int percent = std::min((hashing ? band.hash_base : band.copy_base) + step, band.cap);

  const char* pattern = hashing ? (preferZh ? "正在校验去重：{}" : "Hashing & deduplicating: {}")
                                : (preferZh ? "正在安全归档：{}" : "Organizing: {}");
  progress::ProgressPayload p;
  p.stage = "organize";
  p.percent = static_cast<std::uint8_t>(percent);
  p.current = tick.current;
  p.total = tick.total;
  p.message = tick.note.empty() ? fmt::format(fmt::runtime(pattern), tick.fileName) : tick.note;
  p.bytesDone = tick.bytesDone;
  p.bytesTotal = present_unless_zero(tick.bytesTotal);
  p.speedBytesPerSec = tick.speed;
  p.etaSeconds = tick.eta;
  p.currentFileBytesDone = tick.fileBytesDone;
  p.currentFileBytesTotal = present_unless_zero(tick.fileBytesTotal);
  return p;
}

bool PhaseThrottle::due(progress::Clock::time_point now) const {
  return now > last_report_ && now - last_report_ >= std::chrono::milliseconds(250);
}

void PhaseThrottle::stamp(OrganizeProgressTick& tick, progress::Clock::time_point now) {
  const progress::SpeedReading reading =
      progress::update_transfer_speed(speed_, now, tick.bytesDone);
  tick.speed = reading.known ? std::optional<double>(reading.bytesPerSec) : std::nullopt;
  tick.eta = progress::estimate_eta_seconds(tick.bytesDone, tick.bytesTotal, reading.known,
                                            reading.bytesPerSec);
  last_report_ = now;
}

}  // namespace pixmoor::organizer
