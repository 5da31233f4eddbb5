/*
 * Finds the engine program, builds its argument lists, and interprets what it prints. The search
 * first gathers folders and PATH into one value, then tries the places in a fixed order. Printed
 * text is lowered before it is compared with lower-case phrases, either as a whole or piece by
 * piece through watches that carry the end of one piece into the next. Separate functions read a
 * count from a single line and keep the last line that says something.
 */
#include "icloud/engine.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>

#include "platform/known_folders.hpp"
#include "platform/path_search.hpp"
#include "platform/text.hpp"

namespace pixmoor::icloud {
namespace {

namespace fs = std::filesystem;

// The comparison is case-sensitive, so callers must lower the text first and phrases must be
// written in lower case.
template <class Phrases>
bool contains_any(std::string_view text, const Phrases& phrases) {
  return std::any_of(std::begin(phrases), std::end(phrases),
                     [&](std::string_view phrase) { return text.find(phrase) != text.npos; });
}

constexpr std::string_view kCodePhrases[] = {"two-factor",       "verification code",
                                             "validation code",  "security code",
                                             "enter two-factor", "enter the code"};
constexpr std::string_view kRejectPhrases[] = {
    "invalid email/password", "failed login", "failed to initiate srp",
    "bad credentials",        "-20209",       "-900007"};

// The link names the running program whatever the working directory is. Where it cannot be read,
// the search goes on without this folder.
std::optional<fs::path> own_executable_folder() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error || !self.has_parent_path()) return std::nullopt;
  return self.parent_path();
}

std::vector<std::string> with_shared_options(std::string_view domain, const fs::path& cookies,
                                             std::vector<std::string> own, bool skip_live_clips,
                                             std::string_view username) {
  std::vector<std::string> args = {"--domain",
                                   std::string(domain),
                                   "--no-progress-bar",
                                   "--log-level",
                                   "info",
                                   "--cookie-directory",
                                   platform::path_to_text_lossy(cookies)};
  // Moves the strings out of `own`, which must not be read afterwards.
  args.insert(args.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  if (skip_live_clips) args.emplace_back("--skip-live-photos");
  args.emplace_back("--username");
  args.emplace_back(username);
  return args;
}

}  // namespace

std::string_view engine_file_name() {
#ifdef _WIN32
  return "icloudpd.exe";
#else
  return "icloudpd";
#endif
}

EngineSearch current_engine_search() {
  EngineSearch search{.own_folder = own_executable_folder(),
                      .profile = platform::profile(),
                      .path_variable = std::nullopt,
                      .file_name = std::string(engine_file_name())};
  // getenv gives null for an unset variable. A PATH that is not valid UTF-8 is treated as unset
  // too.
  if (const char* path = std::getenv("PATH"); path && platform::is_valid_utf8(path))
    search.path_variable = path;
  return search;
}

// With the program in /opt/app, the order is /opt/app/icloudpd, /opt/app/bin/icloudpd, .local/bin
// under the profile, then PATH. The first existing file wins, so an engine beside the program
// takes precedence over an installed one.
std::optional<fs::path> locate_engine_in(const EngineSearch& search) {
  std::vector<fs::path> candidates;
  if (search.own_folder) {
    candidates.push_back(*search.own_folder / search.file_name);
    candidates.push_back(*search.own_folder / "bin" / search.file_name);
  }
  if (search.profile) candidates.push_back(*search.profile / ".local" / "bin" / search.file_name);
  for (const fs::path& candidate : candidates)
    if (platform::is_existing_file(candidate)) return candidate;
  if (!search.path_variable) return std::nullopt;
  return platform::search_path_list(*search.path_variable, search.file_name,
                                    platform::is_existing_file);
}

std::optional<fs::path> locate_icloud_engine() { return locate_engine_in(current_engine_search()); }

// The first two variables make Python use UTF-8 for its text and its streams. The third turns off
// output buffering, so lines reach the reader as they are printed rather than in late blocks. The
// caller fills in the arguments.
EngineCommand new_icloud_engine_command(const fs::path& engine) {
  return {.program = engine,
          .args = {},
          .environment = {
              {"PYTHONUTF8", "1"}, {"PYTHONIOENCODING", "utf-8"}, {"PYTHONUNBUFFERED", "1"}}};
}

std::vector<std::string> sign_in_arguments(std::string_view domain, const fs::path& cookies,
                                           std::string_view username) {
  return {"--domain",
          std::string(domain),
          "--password-provider",
          std::string(kPasswordProvider),
          "--mfa-provider",
          "console",
          "--no-progress-bar",
          "--log-level",
          "info",
          "--cookie-directory",
          platform::path_to_text_lossy(cookies),
          "--auth-only",
          "--username",
          std::string(username)};
}

// The dry run lists what would be downloaded without fetching it, so the probe folder is only a
// target for the engine to compare against.
std::vector<std::string> count_arguments(std::string_view domain, const fs::path& cookies,
                                         const fs::path& probe_folder, bool skip_live_clips,
                                         std::string_view username) {
  return with_shared_options(
      domain, cookies, {"--directory", platform::path_to_text_lossy(probe_folder), "--dry-run"},
      skip_live_clips, username);
}

std::vector<std::string> download_arguments(std::string_view domain, const fs::path& cookies,
                                            const fs::path& sync_folder, bool skip_live_clips,
                                            std::string_view username) {
  return with_shared_options(
      domain, cookies,
      {"--directory", platform::path_to_text_lossy(sync_folder), "--folder-structure", "none",
       "--file-match-policy", "name-size-dedup-with-suffix", "--size", "original",
       "--keep-unicode-in-filenames"},
      skip_live_clips, username);
}

EngineAuthSignal classify_engine_auth_output(std::string_view text) {
  const std::string lowered = platform::ascii_lower(text);
  // Tested first, so text with both "failed login" and "verification code" gives NeedsCode.
  if (contains_any(lowered, kCodePhrases)) return EngineAuthSignal::NeedsCode;
  if (contains_any(lowered, kRejectPhrases)) return EngineAuthSignal::Rejected;
  return EngineAuthSignal::Quiet;
}

PhraseWatch::PhraseWatch(std::span<const std::string_view> phrases) : phrases_(phrases) {
  // One character less than the longest phrase is enough to carry over. For the code phrases that
  // is "verification code", 17 characters, so 16 are kept. Phrases must not be empty, or the
  // subtraction would wrap.
  for (std::string_view phrase : phrases) overlap_ = std::max(overlap_, phrase.size() - 1);
}

bool PhraseWatch::feed(std::string_view piece) {
  // Once a phrase has been seen the answer stays true, and later pieces are not searched.
  if (seen_) return true;
  // Enough of the previous piece to complete any phrase that starts in it.
  const std::string window = tail_ + platform::ascii_lower(piece);
  seen_ = contains_any(window, phrases_);
  // After a piece ending in "two-fa", a next piece starting with "ctor" completes "two-factor" in
  // the new window. The min covers a window shorter than the overlap, which is then kept whole.
  tail_ = window.substr(window.size() - std::min(window.size(), overlap_));
  return seen_;
}

AuthSignalTracker::AuthSignalTracker() : needs_code_(kCodePhrases), rejected_(kRejectPhrases) {}

EngineAuthSignal AuthSignalTracker::feed(std::string_view piece) {
  // Both watches are fed before either answer is used. Returning after the first would let the
  // second miss a piece, and with it a phrase split across pieces.
  const bool needs_code = needs_code_.feed(piece);
  const bool rejected = rejected_.feed(piece);
  if (needs_code) return EngineAuthSignal::NeedsCode;
  if (rejected) return EngineAuthSignal::Rejected;
  return EngineAuthSignal::Quiet;
}

// "Downloading 1,234 original photos" gives 1234: the text after "downloading " is cut at the
// first blank and its comma dropped. An empty result means the line says nothing about a count,
// which callers must keep apart from 0.
std::optional<std::uint64_t> parse_engine_count_line(std::string_view line) {
  const std::string lowered = platform::ascii_lower(line);
  constexpr std::string_view kDownloading = "downloading ";
  if (const std::size_t at = lowered.find(kDownloading); at != std::string::npos) {
    const std::string_view rest = std::string_view(lowered).substr(at + kDownloading.size());
    // This wording carries no number, so it has to be recognised before the digits are looked for.
    if (rest.find("the first original") != std::string_view::npos) return 1;
    constexpr std::string_view kOriginals[] = {" original photo", " original video"};
    if (contains_any(rest, kOriginals)) {
      const std::size_t start = rest.find_first_not_of(" \t\n\r\f\v");
      if (start != std::string_view::npos) {
        const std::size_t stop = rest.find_first_of(" \t\n\r\f\v", start);
        std::string word(rest.substr(start, stop - start));
        std::erase(word, ',');
        std::string_view digits = word;
        // from_chars does not accept a leading plus, so it is removed here.
        if (digits.starts_with('+')) digits.remove_prefix(1);
        std::uint64_t count = 0;
        // The whole word must be digits: "12k" is refused instead of being read as 12.
        const bool all_digits =
            !digits.empty() &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (all_digits) {
          const auto [end, failure] =
              std::from_chars(digits.data(), digits.data() + digits.size(), count);
          // A number above 18446744073709551615 fails here and falls through to the phrases below,
          // rather than returning a wrapped value.
          if (failure == std::errc() && end == digits.data() + digits.size()) return count;
        }
      }
    }
  }
  // These phrases mean a known count of zero, tried only after no number could be taken from the
  // line.
  if (lowered.find("all photos and videos have been downloaded") != std::string::npos) return 0;
  if (lowered.find("no photos") != std::string::npos) return 0;
  return std::nullopt;
}

// Runs the whole text through the tracker as one piece, so both ways of reading follow the same
// rules.
std::string last_output_line(std::string_view text) {
  LastLineTracker tracker;
  tracker.feed(text);
  return tracker.last();
}

// The callback holds `this`, so the tracker must stay at the same address while it is being fed.
// Blank lines do not replace the last one kept.
LastLineTracker::LastLineTracker()
    : lines_([this](std::string_view line) {
        if (auto trimmed = platform::trim_unicode_whitespace(line); !trimmed.empty())
          last_ = trimmed;
      }) {}

std::string LastLineTracker::last() const {
  // An unfinished line is newer than any finished one, so it wins unless blank. "Done" and a line
  // break followed by "Password:" gives "Password:"; followed only by spaces, it gives "Done".
  if (auto line = platform::trim_unicode_whitespace(lines_.rest()); !line.empty())
    return std::string(line);
  return last_;
}

}  // namespace pixmoor::icloud
