#pragma once
// Decoding one command's arguments and shared state: the shell's argument reader
// with what only commands read, paths, the fields of record arguments and their state
// objects.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/args.hpp"
#include "shell/request.hpp"

namespace pixmoor::commands {

// Why a path with a NUL character is refused: the system would end the path there and
// act on another file than the one named.
inline constexpr std::string_view kNulInPath = "a path must not contain a NUL character";

class ArgReader : public shell::ArgReader {
 public:
  explicit ArgReader(const shell::Request& request) : shell::ArgReader(request) {}

  shell::AppHandle& app() const { return *request().app; }

  // A JSON string naming a file or folder, required; one holding a NUL is refused.
  std::expected<std::string, std::string> path(const char* key) const;

  // One field of a record argument, read as an argument of that type is; the error is
  // the cause the record's refusal names.
  static std::expected<std::string, std::string> text_field(const nlohmann::json& value);
  static std::expected<std::string, std::string> path_field(const nlohmann::json& value);
  static std::expected<bool, std::string> boolean_field(const nlohmann::json& value);

  // A shared state object by its key; it is always registered before the first
  // command, but a missing one is refused rather than trusted.
  template <class T>
  std::expected<T, std::string> state(const char* key) const {
    const T* value = request().app->states().get<T>();
    if (!value) return std::unexpected(missing_state(key));
    return *value;
  }

 private:
  std::string missing_state(std::string_view key) const;
};

}  // namespace pixmoor::commands
