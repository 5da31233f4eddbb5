#pragma once
// Decoding the arguments of one call from the page, commands and the shell's own
// facilities alike, with the refusal texts the page receives when a value does
// not decode: "invalid args `{key}` for command `{cmd}`: {cause}".

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shell/request.hpp"

namespace pixmoor::shell {

// How a JSON value is named in a type refusal: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

// The cause of a type refusal that names what was found and what was wanted:
// "invalid type: integer `5`, expected a string".
std::string type_mismatch(const nlohmann::json& found, std::string_view wanted);

class ArgReader {
 public:
  // How a value of the wrong type is refused: commands name what they found as
  // well ("invalid type: integer `5`, expected a string"), the shell's facilities
  // only what they wanted ("expected a string").
  enum class Mismatch { found_and_wanted, wanted };

  explicit ArgReader(const Request& request, Mismatch mismatch = Mismatch::found_and_wanted)
      : request_(request), mismatch_(mismatch) {}

  const std::string& command() const { return request_.cmd; }

  // A JSON string, required.
  std::expected<std::string, std::string> text(const char* key) const;
  // JSON true or false, required.
  std::expected<bool, std::string> boolean(const char* key) const;
  // Absent or null reads as false.
  std::expected<bool, std::string> optional_boolean(const char* key) const;
  // The value as sent, of any type; null when the key is absent.
  const nlohmann::json* find(const char* key) const;

  // A record decoded by its own reader, which returns the cause of a refusal. A
  // field named twice inside it is refused before the reader runs.
  template <class T>
  std::expected<T, std::string> record(
      const char* key,
      const std::function<std::expected<T, std::string>(const nlohmann::json&)>& read) const {
    const nlohmann::json* value = find(key);
    if (!value) return std::unexpected(refusal(key, missing_key(key)));
    if (auto repeated = request_.duplicate_fields.find(key);
        repeated != request_.duplicate_fields.end())
      return std::unexpected(refusal(key, "duplicate field `" + repeated->second + "`"));
    auto decoded = read(*value);
    if (!decoded) return std::unexpected(refusal(key, decoded.error()));
    return decoded;
  }

  // The refusal of key with its cause.
  std::string refusal(std::string_view key, std::string_view cause) const;

 protected:
  const Request& request() const { return request_; }

 private:
  std::string missing_key(std::string_view key) const;
  std::string wrong_type(std::string_view key, const nlohmann::json& found,
                         std::string_view wanted) const;

  const Request& request_;
  Mismatch mismatch_;
};

}  // namespace pixmoor::shell
