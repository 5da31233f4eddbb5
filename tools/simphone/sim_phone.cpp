/*
 * Starts a Python program as a child process and talks to it over two pipes and a temporary
 * folder. The constructor writes the scenario there, spawns the child and waits for one line on
 * its standard output, which becomes the address. The child's standard input stays open for the
 * object's lifetime; the destructor closes it and then waits for the exit. Log entries are read
 * back from a file in the same folder, which outlives the object and goes at process end.
 */
#include "sim_phone.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace phonewire::testing {

// True only if python3 starts and can import both modules; the shell discards all output.
bool python3_available() {
  return std::system("python3 -c 'import plistlib, ssl' >/dev/null 2>&1") == 0;
}

namespace {

// Test trees hold files of tens of MiB; they go when the process ends.
struct TempFolders {
  std::vector<std::filesystem::path> paths;
  ~TempFolders() {
    for (const auto& path : paths) {
      // The overload with an error code keeps a failed removal from throwing out of the
      // destructor, which would terminate the process.
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  }
};

// Built on first use and destroyed at normal process exit; a process that aborts leaves its
// folders behind.
TempFolders& temp_folders() {
  static TempFolders folders;
  return folders;
}

}  // namespace

std::filesystem::path make_temp_folder(const std::string& prefix) {
  // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string and
  // afterwards holds the real path.
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  temp_folders().paths.push_back(pattern);
  return pattern;
}

SimPhone::SimPhone(nlohmann::json scenario, const std::string& listen)
    : folder_(make_temp_folder("simphone")) {
  // The scenario was taken by value, so these keys replace any the caller set without changing the
  // caller's copy.
  scenario["log"] = (folder_ / "log.jsonl").string();
  scenario["work_dir"] = (folder_ / "work").string();
  const auto scenario_path = folder_ / "scenario.json";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // child starts.
  std::ofstream(scenario_path) << scenario.dump(2);

  int to_child[2], from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  // If the child kept this write end, its own standard input would never reach end of file when
  // the parent closes its copy.
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  const std::string program = PHONEWIRE_SIMPHONE;
  const std::string scenario_text = scenario_path.string();
  std::vector<std::string> args = {"python3",  program, "--scenario",     scenario_text,
                                   "--listen", listen,  "--print-address"};
  // These pointers refer into args, which must stay unchanged until the spawn call returns.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int spawned = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(to_child[0]);
  // With the parent's write end closed, the read loop below ends if the child exits without
  // printing a line, instead of blocking forever.
  close(from_child[1]);
  stdin_fd_ = to_child[1];
  if (spawned != 0) throw std::runtime_error("cannot start python3");
  std::string line;
  char c;
  while (read(from_child[0], &c, 1) == 1 && c != '\n') line += c;
  close(from_child[0]);
  if (line.empty()) throw std::runtime_error("the simulated phone did not start");
  address_ = line;
}

SimPhone::~SimPhone() {
  // This must come before waitpid, which blocks until the child exits: end of file on standard
  // input is the only signal sent to it.
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

// Reads the whole file anew on each call, so later calls see newer entries; a file not yet created
// gives an empty list.
std::vector<nlohmann::json> SimPhone::log() const {
  std::vector<nlohmann::json> entries;
  std::ifstream in(folder_ / "log.jsonl");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) entries.push_back(nlohmann::json::parse(line));
  }
  return entries;
}

std::vector<nlohmann::json> SimPhone::events(const std::string& name) const {
  std::vector<nlohmann::json> matching;
  // The vector returned by log() lives until the loop ends and belongs to nobody else, so matching
  // entries can be moved out.
  for (auto& entry : log()) {
    if (entry["event"] == name) matching.push_back(std::move(entry));
  }
  return matching;
}

}  // namespace phonewire::testing
