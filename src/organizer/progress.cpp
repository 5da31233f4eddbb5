#include "organizer/progress.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace pixmoor::organizer {
namespace {

nlohmann::ordered_json optional_value(const std::optional<std::uint64_t>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
  if (to <= from) return 0;
  return std::chrono::duration<double>(to - from).count();
}

std::optional<std::uint64_t> present_unless_zero(std::uint64_t value) {
  if (value == 0) return std::nullopt;
  return value;
}

}  // namespace

ProgressPayload stage_payload(std::string stage, std::uint8_t percent, std::uint64_t current,
                              std::uint64_t total, std::string message) {
  ProgressPayload p;
  p.stage = std::move(stage);
  p.percent = percent;
  p.current = current;
  p.total = total;
  p.message = std::move(message);
  return p;
}

nlohmann::ordered_json to_json(const ProgressPayload& p) {
  nlohmann::ordered_json out;
  out["stage"] = p.stage;
  out["percent"] = p.percent;
  out["current"] = p.current;
  out["total"] = p.total;
  out["message"] = p.message;
  out["bytesDone"] = optional_value(p.bytesDone);
  out["bytesTotal"] = optional_value(p.bytesTotal);
  if (p.speedBytesPerSec && std::isfinite(*p.speedBytesPerSec))
    out["speedBytesPerSec"] = *p.speedBytesPerSec;
  else
    out["speedBytesPerSec"] = nullptr;
  out["etaSeconds"] = optional_value(p.etaSeconds);
  out["currentFileBytesDone"] = optional_value(p.currentFileBytesDone);
  out["currentFileBytesTotal"] = optional_value(p.currentFileBytesTotal);
  return out;
}

SpeedReading update_transfer_speed(SpeedEstimator& s, Clock::time_point now, std::uint64_t bytes) {
  const double dt = seconds_between(s.lastSampleAt, now);
  if (dt >= 0.2) {
    const double grown = bytes > s.lastBytes ? double(bytes - s.lastBytes) : 0.0;
    const double sample = grown / dt;
    const bool grew = bytes > s.lastBytes;
    s.lastSampleAt = now;
    s.lastBytes = bytes;
    if (s.known) {
      s.bytesPerSec = s.smoothing * sample + (1 - s.smoothing) * s.bytesPerSec;
    } else {
      s.known = grew;
      s.bytesPerSec = sample;
    }
    return {s.known, s.bytesPerSec};
  }
  const double elapsed = seconds_between(s.startedAt, now);
  if (!s.known && bytes > 0 && elapsed >= 0.15) return {true, double(bytes) / elapsed};
  return {s.known, s.bytesPerSec};
}

std::optional<std::uint64_t> estimate_eta_seconds(std::uint64_t done, std::uint64_t total,
                                                  bool known, double speed) {
  if (total == 0) return std::nullopt;
  if (done >= total) return 0;
  if (!known || !std::isfinite(speed) || speed < 1024) return std::nullopt;
  const double t = std::ceil(double(total - done) / speed);
  if (!std::isfinite(t) || t > 604800) return std::nullopt;
  return static_cast<std::uint64_t>(t);
}

ProgressPayload organize_payload(bool preferZh, const OrganizeProgressTick& tick,
                                 const ProgressBand& band) {
  double fraction = tick.bytesTotal > 0
                        ? double(tick.bytesDone) / double(tick.bytesTotal)
                        : double(tick.current) / double(std::max<std::uint64_t>(tick.total, 1));
  fraction = std::min(fraction, 1.0);
  const int step = std::clamp(static_cast<int>(std::round(fraction * band.span)), 0, 255);
  const bool hashing = tick.stageTag == "hash";
  const int percent = std::min((hashing ? band.hash_base : band.copy_base) + step, band.cap);

  const char* pattern = hashing ? (preferZh ? "正在校验去重：{}" : "Hashing & deduplicating: {}")
                                : (preferZh ? "正在安全归档：{}" : "Organizing: {}");
  ProgressPayload p;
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

bool PhaseThrottle::due(Clock::time_point now) const {
  return now > last_report_ && now - last_report_ >= std::chrono::milliseconds(250);
}

void PhaseThrottle::stamp(OrganizeProgressTick& tick, Clock::time_point now) {
  const SpeedReading reading = update_transfer_speed(speed_, now, tick.bytesDone);
  tick.speed = reading.known ? std::optional<double>(reading.bytesPerSec) : std::nullopt;
  tick.eta =
      estimate_eta_seconds(tick.bytesDone, tick.bytesTotal, reading.known, reading.bytesPerSec);
  last_report_ = now;
}

}  // namespace pixmoor::organizer
