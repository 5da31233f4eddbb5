/*
 * Builds records that carry a stage alone and writes any record as JSON with its keys in a fixed
 * order.
 */
#include "progress/payload.hpp"

#include <cmath>

namespace pixmoor::progress {
namespace {

// Both arms are made JSON values so that the conditional has one type; a present 0 stays 0, and
// only an empty optional becomes null.
nlohmann::ordered_json optional_value(const std::optional<std::uint64_t>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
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
  // JSON has no infinity or NaN, so such a speed is written as null, just like one that was never
  // set.
  if (p.speedBytesPerSec && std::isfinite(*p.speedBytesPerSec))
    out["speedBytesPerSec"] = *p.speedBytesPerSec;
  else
    out["speedBytesPerSec"] = nullptr;
  out["etaSeconds"] = optional_value(p.etaSeconds);
  out["currentFileBytesDone"] = optional_value(p.currentFileBytesDone);
  out["currentFileBytesTotal"] = optional_value(p.currentFileBytesTotal);
  return out;
}

}  // namespace pixmoor::progress
