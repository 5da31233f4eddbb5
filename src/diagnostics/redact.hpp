#pragma once
// Keeping the user's names out of the diagnostics report: every text it copies from
// elsewhere passes through here first.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pixmoor::diagnostics {

inline constexpr std::string_view kHomePlaceholder = "<HOME>";
inline constexpr std::string_view kAppDataPlaceholder = "<APPDATA>";
inline constexpr std::string_view kUdidPlaceholder = "<REDACTED_UDID>";
inline constexpr std::size_t kMaxFreeTextBytes = 1024;

// What is known to name the user or the phone.
struct RedactionContext {
  std::optional<std::string> home;      // the profile folder
  std::optional<std::string> app_data;  // the program's data folder
  std::vector<std::string> udids;
  // Only those of 4 characters or more count, and never the stand-in names "iPhone" and
  // "Apple Device" that nameless devices get.
  std::vector<std::string> device_names;
  std::vector<std::string> accounts;
};

// Every occurrence of `home` (ASCII letters in any case) replaced by "<HOME>", left to
// right without overlaps. An empty home changes nothing.
std::string redact_home_path(std::string_view text, std::string_view home);

// The folder name after each "ios_db\\", "ios_db\" and "ios_db/" replaced by "<REDACTED_UDID>",
// unless it is empty, already the placeholder, or "Photos.sqlite" in any case.
std::string redact_device_folders(std::string_view text);

// All of it: the known folders in every spelling (native, forward and backward slashes,
// doubled backslashes, percent-encoded), the known UDIDs, device names and accounts,
// the device folders, then anything shaped like a UDID, a UUID, an e-mail address, a
// PEM block or a long base64 run; the result is cut to 1,024 bytes.
std::string redact_text(std::string_view text, const RedactionContext& context);

}  // namespace pixmoor::diagnostics
