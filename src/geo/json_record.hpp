#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pixmoor::geo {

struct JsonRecordField {
  std::string_view key;
  bool required;
};

// Reads `text` as one record of small JSON files: an object holding the listed keys
// (unlisted keys are skipped, a listed key given twice is an error), or an array of
// exactly one value per listed field in field order. Only white space may surround
// the value. Answers the values in field order; an absent optional field is empty.
// The error is a description of the fault for the user-facing message.
std::expected<std::vector<std::optional<nlohmann::json>>, std::string> parse_json_record(
    std::string_view text, std::span<const JsonRecordField> fields);

// Typed access to the values of a parsed record; the error names the field.
std::expected<std::string, std::string> json_string_field(const nlohmann::json& value,
                                                          std::string_view key);
std::expected<std::uint64_t, std::string> json_u64_field(const nlohmann::json& value,
                                                         std::string_view key);

}  // namespace pixmoor::geo
