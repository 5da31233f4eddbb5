/*
 * Builds the JSON text of answers and events for the page and replaces the process when a restart
 * is asked for. Both frame builders end in frame_text, so text that is not UTF-8 is handled in one
 * place.
 */
#include "shell/front.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/executable.hpp"

namespace pixmoor::shell {

std::string frame_text(const nlohmann::ordered_json& frame) {
  return frame.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string answer_frame_text(const nlohmann::ordered_json& id, const Answer& answer) {
  using Frame = nlohmann::ordered_json;
  return frame_text(answer ? Frame{{"id", id}, {"ok", *answer}}
                           : Frame{{"id", id}, {"err", answer.error()}});
}

std::string event_frame_text(std::string_view event, const nlohmann::ordered_json& payload) {
  return frame_text({{"event", event}, {"payload", payload}});
}

std::string exec_self(const std::vector<std::string>& args) {
  // The file named at start-up: after a self-update it holds the new program.
  const std::string path = platform::current_executable().string();
  if (path.empty()) return std::strerror(ENOENT);
  // The pointers borrow from path and args, which outlive the call; execv needs the list closed by
  // the null pointer pushed last below.
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv(path.c_str(), argv.data());
  return std::strerror(errno);
}

}  // namespace pixmoor::shell
