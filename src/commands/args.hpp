#pragma once
// Decoding one command's arguments and shared state, with the refusal texts the
// page receives when a value does not decode.

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/request.hpp"

namespace pixmoor::commands {

// How a JSON value is named in a type refusal: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

class ArgReader {
 public:
  explicit ArgReader(const shell::Request& request) : request_(request) {}

  const std::string& command() const { return request_.cmd; }
  shell::AppHandle& app() const { return *request_.app; }

  // A JSON string, required.
  std::expected<std::string, std::string> text(const char* key) const;
  // A JSON string naming a file or folder, required. A NUL character is refused: the
  // system would end the path there and act on another file than the one named.
  std::expected<std::string, std::string> path(const char* key) const;
  // JSON true or false, required.
  std::expected<bool, std::string> boolean(const char* key) const;
  // Absent or null reads as false.
  std::expected<bool, std::string> optional_boolean(const char* key) const;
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

  // A shared state object by its key; it is always registered before the first
  // command, but a missing one is refused rather than trusted.
  template <class T>
  std::expected<T, std::string> state(const char* key) const {
    const T* value = request_.app->states().get<T>();
    if (!value) return std::unexpected(missing_state(key));
    return *value;
  }

 private:
  const nlohmann::json* find(const char* key) const;
  std::string refusal(std::string_view key, std::string_view cause) const;
  std::string missing_key(std::string_view key) const;
  std::string missing_state(std::string_view key) const;

  const shell::Request& request_;
};

}  // namespace pixmoor::commands
