#pragma once
// The progress record of the long jobs and where the records go.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace pixmoor::progress {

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

// Where one job's progress records go. Whoever starts the job decides how they leave the
// program; a record that gets lost never stops the job, so a sink reports nothing back.
using ProgressSink = std::function<void(const ProgressPayload&)>;

}  // namespace pixmoor::progress
