#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "app/startup.hpp"
#include "platform/thread.hpp"

int main(int argc, char** argv) {
  pixmoor::platform::set_current_thread_name("main");
  pixmoor::platform::install_crash_handlers();

  auto host = pixmoor::app::HostKind::window;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--host=pipe") == 0) {
      host = pixmoor::app::HostKind::pipe;
    } else {
      std::fprintf(stderr, "unknown argument: %s\nusage: pixmoor [--host=pipe]\n", argv[i]);
      return 2;
    }
  }
  // A failure escaping start-up or the event loop ends the process with 101,
  // its text on standard error.
  int code = 101;
  try {
    code = pixmoor::app::run(host);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "start-up failed with an unknown error\n");
  }
  // Tasks still running on the runtime are dropped with the process rather than
  // racing static destructors; a copy in flight is only ever a temporary file.
  std::fflush(nullptr);
  std::_Exit(code);
}
