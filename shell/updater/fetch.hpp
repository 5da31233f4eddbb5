#pragma once
// Downloads over HTTPS only, with the server's certificate checked, and never more
// than the caller allows.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace pixmoor::updater {

struct FetchLimits {
  std::uint64_t max_bytes = 0;
  // A file of trusted CA certificates in place of the system's; empty for the system's.
  std::string ca_file;
  std::chrono::seconds connect_timeout{15};
  // Given up when less than one byte a second arrives for this long.
  std::chrono::seconds stall_timeout{30};
};

[[nodiscard]] std::expected<std::string, std::string> fetch_text(const std::string& url,
                                                                 const FetchLimits& limits);

// Writes the body into `file`, which must not exist yet and is created 0600; on any
// failure nothing is left at `file`.
[[nodiscard]] std::expected<void, std::string> fetch_to_file(const std::string& url,
                                                             const std::filesystem::path& file,
                                                             const FetchLimits& limits);

}  // namespace pixmoor::updater
