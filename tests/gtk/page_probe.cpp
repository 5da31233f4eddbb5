// Starts the program once, runs the script given as the first argument in its
// page, prints the script's answer as JSON and ends with the program's exit
// code. Tests use it where a fresh process matters, as for a restart.
#include <cstdio>

#include "page_driver.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gtk_page_probe SCRIPT\n");
    return 2;
  }
  nlohmann::json answer;
  const int code = pixmoor::gtk_test::run_program(
      [&](pixmoor::gtk_test::Page& page) { answer = page.call(argv[1]); });
  std::printf("%s\n", answer.dump().c_str());
  return code;
}
