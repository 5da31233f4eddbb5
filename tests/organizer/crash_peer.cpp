// A separate process for the tests: runs one archive job (it may be killed at a crash
// point on the way), or holds the archive lock until its standard input closes.

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "organizer/guard.hpp"
#include "organizer/organize.hpp"
#include "organizer/rebuild.hpp"
#include "organizer/reorganize.hpp"

using namespace pixmoor::organizer;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hold-lock" && argc == 3) {
    auto lock = lock_archive(argv[2]);
    std::cout << (lock ? "locked" : lock.error()) << std::endl;
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return lock ? 0 : 1;
  }
  if (mode == "organize" && argc == 5) {
    auto options = read_organize_options(nlohmann::json::parse(argv[4]));
    const auto result = organize_with_progress(argv[2], argv[3], *options, {}, nullptr);
    std::cout << (result ? to_json(*result).dump() : result.error()) << std::endl;
    return result ? 0 : 1;
  }
  if (mode == "reorganize" && argc == 4) {
    auto options = read_organize_options(nlohmann::json::parse(argv[3]));
    std::cout << to_json(reorganize_archive_blocking(argv[2], *options)).dump() << std::endl;
    return 0;
  }
  if (mode == "rebuild" && argc == 4) {
    auto result = rebuild_location_view_blocking(argv[2], std::string(argv[3]) == "zh");
    std::cout << (result ? to_json(*result).dump() : result.error()) << std::endl;
    return result ? 0 : 1;
  }
  std::cerr << "usage: organizer_crash_peer hold-lock ROOT | organize SRC ROOT OPTIONS | "
               "reorganize ROOT OPTIONS | rebuild ROOT zh|en\n";
  return 2;
}
