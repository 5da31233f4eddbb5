#include "shell/front.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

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
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return std::strerror(errno);
  path[n] = '\0';
  std::vector<char*> argv{path};
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv(path, argv.data());
  return std::strerror(errno);
}

}  // namespace pixmoor::shell
