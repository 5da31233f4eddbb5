#pragma once
// The external cloud downloader: where it is, its command lines, what its output means
// and the time limits of its runs. Every cloud operation of the program is one run of it
// (engine_run.hpp).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bounded_text.hpp"

namespace pixmoor::icloud {

// The engine's file name on this platform.
std::string_view engine_file_name();

// Where the engine may be, in the order it is looked for. Each base is optional: a base
// the system cannot name is skipped.
struct EngineSearch {
  std::optional<std::filesystem::path> own_folder;  // the folder of our own executable
  std::optional<std::filesystem::path> profile;     // the user's home folder
  std::optional<std::string> path_variable;         // PATH, when set and valid UTF-8
  std::string file_name;
};

// The search of this process: its own folder, HOME and PATH, read afresh on every call.
EngineSearch current_engine_search();

// The first candidate that is a regular file (links followed): own folder, its "bin",
// the profile's ".local/bin", then each absolute PATH entry. Nothing is cached.
std::optional<std::filesystem::path> locate_engine_in(const EngineSearch& search);
std::optional<std::filesystem::path> locate_icloud_engine();

// A run of the engine before it starts: program, arguments and the three variables that
// make it write unbuffered UTF-8.
struct EngineCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> environment;
};

EngineCommand new_icloud_engine_command(const std::filesystem::path& engine);

// The argument lists of the three runs. `cookies`, `folder` are paths as given; they are
// passed as text with invalid UTF-8 replaced.
std::vector<std::string> sign_in_arguments(std::string_view domain,
                                           const std::filesystem::path& cookies,
                                           std::string_view username);
std::vector<std::string> count_arguments(std::string_view domain,
                                         const std::filesystem::path& cookies,
                                         const std::filesystem::path& probe_folder,
                                         bool skip_live_clips, std::string_view username);
std::vector<std::string> download_arguments(std::string_view domain,
                                            const std::filesystem::path& cookies,
                                            const std::filesystem::path& sync_folder,
                                            bool skip_live_clips, std::string_view username);

// The password provider that makes the engine read the password as the first line of
// its standard input.
inline constexpr std::string_view kPasswordProvider = "console";

enum class EngineAuthSignal { NeedsCode, Rejected, Quiet };

// Phrases of the whole text, ASCII letters lower-cased: a code prompt wins over a
// rejection.
EngineAuthSignal classify_engine_auth_output(std::string_view text);

// Whether a text fed piece by piece contains any of `phrases` (lower case), its ASCII
// letters compared without case, keeping only the end of the piece before: a phrase
// split across two pieces is found.
class PhraseWatch {
 public:
  explicit PhraseWatch(std::span<const std::string_view> phrases);
  // True once any phrase was seen.
  bool feed(std::string_view piece);
  bool seen() const { return seen_; }

 private:
  std::span<const std::string_view> phrases_;
  std::size_t overlap_ = 0;  // the longest phrase less one byte
  std::string tail_;
  bool seen_ = false;
};

// classify_engine_auth_output for a text fed piece by piece, without keeping the text.
class AuthSignalTracker {
 public:
  AuthSignalTracker();
  EngineAuthSignal feed(std::string_view piece);

 private:
  PhraseWatch needs_code_;
  PhraseWatch rejected_;
};

// The item count a log line announces, if any (see the count phrases).
std::optional<std::uint64_t> parse_engine_count_line(std::string_view line);

// The last line of `text` that is not blank, trimmed; empty when there is none.
std::string last_output_line(std::string_view text);

// last_output_line of a text fed piece by piece, keeping only the current line (cut
// like every line of the engine) and the last complete one that is not blank.
class LastLineTracker {
 public:
  LastLineTracker();
  LastLineTracker(const LastLineTracker&) = delete;
  LastLineTracker& operator=(const LastLineTracker&) = delete;
  void feed(std::string_view piece) { lines_.feed(piece); }
  std::string last() const;

 private:
  std::string last_;
  platform::LineSplitter lines_;
};

// Time limits of the runs; tests shorten them.
struct EngineLimits {
  std::chrono::milliseconds sign_in_deadline{25'000};
  std::chrono::milliseconds sign_in_exit_wait{3'000};
  std::chrono::milliseconds code_deadline{25'000};
  std::chrono::milliseconds code_exit_wait{5'000};
  std::chrono::milliseconds count_deadline{45'000};
  std::chrono::milliseconds kill_exit_wait{2'000};
  // How long the pipes may stay open after the engine itself has ended: a helper it
  // left behind may hold them.
  std::chrono::milliseconds pipe_grace{2'000};
  std::chrono::milliseconds sync_tick{500};
  std::chrono::seconds sync_watchdog{180};
};
inline constexpr EngineLimits kEngineLimits{};

}  // namespace pixmoor::icloud
