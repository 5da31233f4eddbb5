/*
 * Reads organizing options from a JSON value given as an object or as an array. One table pairs
 * each key with a struct member and drives both forms: objects are searched by key, arrays are
 * matched by position. The member's type decides which JSON type is accepted, and the first
 * mismatch ends the read with an error text. Values that are not given keep the struct's defaults.
 */
#include "organizer/options.hpp"

#include <fmt/format.h>

#include <array>
#include <variant>

namespace pixmoor::organizer {
namespace {

using nlohmann::json;

struct Field {
  const char* key;
  std::variant<bool OrganizeOptions::*, std::string OrganizeOptions::*> member;
};

// The order is part of the array form, where element i sets entry i, so moving or inserting an
// entry changes what existing arrays mean. The length error below also spells out the count of 7.
// fileThreads has no entry, so a key of that name is skipped like an unknown one.
const std::array<Field, 7> kFields = {{
    {"preferZh", &OrganizeOptions::preferZh},
    {"dateLayout", &OrganizeOptions::dateLayout},
    {"namingMode", &OrganizeOptions::namingMode},
    {"skipLiveClips", &OrganizeOptions::skipLiveClips},
    {"dryRun", &OrganizeOptions::dryRun},
    {"groupByLocation", &OrganizeOptions::groupByLocation},
    {"groupByAlbum", &OrganizeOptions::groupByAlbum},
}};

std::string unexpected_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case json::value_t::string:
      // By default dump throws on invalid UTF-8; the replace handler substitutes such bytes, so
      // building the error text does not fail. dump also adds the quotes.
      return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

std::expected<void, std::string> assign(OrganizeOptions& options, const Field& field,
                                        const json& value) {
  if (auto* flag = std::get_if<bool OrganizeOptions::*>(&field.member)) {
    // Nothing is converted: {"dryRun": 1} is refused with "invalid type: integer `1`, expected a
    // boolean". An explicit null is refused too, unlike a missing key.
    if (!value.is_boolean())
      return std::unexpected(
          fmt::format("invalid type: {}, expected a boolean", unexpected_value(value)));
    options.*(*flag) = value.get<bool>();
  } else {
    if (!value.is_string())
      return std::unexpected(
          fmt::format("invalid type: {}, expected a string", unexpected_value(value)));
    // Any text is stored; unknown words are not refused here but take the fallback in the two mode
    // checks below.
    options.*std::get<std::string OrganizeOptions::*>(field.member) = value.get<std::string>();
  }
  return {};
}

}  // namespace

// These two repeat the member initializers of OrganizeOptions, so the values must change together.
std::string default_date_layout() { return "ym"; }
std::string default_naming_mode() { return "date_device"; }

bool uses_day_folders(const OrganizeOptions& options) { return options.dateLayout == "ymd"; }
bool keeps_original_names(const OrganizeOptions& options) {
  return options.namingMode == "keep_original";
}

std::expected<OrganizeOptions, std::string> read_organize_options(const json& value) {
  OrganizeOptions options;
  if (value.is_object()) {
    // A parsed object holds each key once; repeated keys are refused where the text is
    // parsed.
    for (const Field& field : kFields) {
      auto it = value.find(field.key);
      if (it == value.end()) continue;
      // Fields are checked in table order, not in the order of the input, so with two bad values
      // the earlier table entry supplies the error.
      if (auto assigned = assign(options, field, *it); !assigned)
        return std::unexpected(assigned.error());
    }
    return options;
  }
  if (value.is_array()) {
    // Only excess length is refused: [false, "ymd"] sets preferZh and dateLayout and leaves the
    // other five at their defaults, and an empty array gives all defaults.
    if (value.size() > kFields.size())
      return std::unexpected(fmt::format(
          "invalid length {}, expected struct OrganizeOptions with 7 elements", value.size()));
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto assigned = assign(options, kFields[i], value[i]); !assigned)
        return std::unexpected(assigned.error());
    return options;
  }
  return std::unexpected(
      fmt::format("invalid type: {}, expected struct OrganizeOptions", unexpected_value(value)));
}

}  // namespace pixmoor::organizer
