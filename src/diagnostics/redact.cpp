/*
 * Rewrites free text so that known names and text shaped like an identifier become fixed
 * placeholders. redact_text runs the passes in a set order, each on the output of the one before:
 * PEM blocks, the values listed in the context, folder names after an ios_db marker, e-mail
 * addresses, identifier-shaped runs, long base64 runs, and then the size cut. Known values go
 * before the shape tests so that they get their own placeholder, and the cut goes last so that no
 * pass meets half a secret. No state is kept between calls.
 */
#include "diagnostics/redact.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/text.hpp"

namespace pixmoor::diagnostics {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `at` must not exceed the text's size, because the subtraction is unsigned; callers pass 0 or an
// index inside the text. Only ASCII letters fold, other bytes must be equal.
bool matches_at(std::string_view text, std::size_t at, std::string_view needle) {
  if (text.size() - at < needle.size()) return false;
  for (std::size_t i = 0; i < needle.size(); ++i)
    if (ascii_lower(text[at + i]) != ascii_lower(needle[i])) return false;
  return true;
}

std::string replace_all_nocase(std::string_view text, std::string_view needle,
                               std::string_view placeholder) {
  // An empty needle would match at each position and advance by nothing, so the loop below would
  // never end.
  if (needle.empty()) return std::string(text);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (matches_at(text, i, needle)) {
      out += placeholder;
      // The scan resumes behind the match in the source text, so an inserted placeholder is not
      // searched again.
      i += needle.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string replaced(std::string text, char from, std::string_view to) {
  std::string out;
  for (char c : text) {
    if (c == from)
      out += to;
    else
      out += c;
  }
  return out;
}

bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Works byte by byte, so one UTF-8 character may give several escapes: "é" (C3 A9) becomes
// "%C3%A9". `keep` names further characters to leave alone, such as the "/:" of a file address.
// The digits are upper case, but the later search ignores case and finds "%c3%a9" too.
std::string percent_encoded(std::string_view text, std::string_view keep) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (unreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

// A root ("/", "C:\", "C:/") or anything shorter than 3 characters would match far
// too much to be a folder of the user's.
std::optional<std::string> usable_folder(const std::optional<std::string>& folder) {
  if (!folder) return std::nullopt;
  // Trailing separators go first, so that the folder is found with or without one behind it.
  // "C:\Users\anna\" becomes "C:\Users\anna", while "C:\" shrinks to "C:" and is refused below.
  std::string text = *folder;
  while (text.size() > 1 && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  const bool drive_root = text.size() == 2 && text[1] == ':';
  if (text.size() < 3 || drive_root) return std::nullopt;
  return text;
}

// Every spelling of a folder a message may carry, longest first.
std::vector<std::string> folder_spellings(const std::string& folder) {
  // For "C:\a b" the list holds that text, "C:/a b", the form with doubled backslashes,
  // "C:/a%20b", "C%3A%2Fa%20b" and "C%3A%5Ca%20b". Plain names pass through here as well and
  // mostly differ only in their escapes.
  const std::string forward = replaced(folder, '\\', "/");
  const std::string backward = replaced(folder, '/', "\\");
  std::vector<std::string> spellings = {folder,
                                        forward,
                                        backward,
                                        replaced(backward, '\\', "\\\\"),
                                        percent_encoded(forward, "/:"),
                                        percent_encoded(forward, ""),
                                        percent_encoded(backward, "")};
  std::ranges::sort(spellings, [](const auto& a, const auto& b) { return a.size() > b.size(); });
  spellings.erase(std::unique(spellings.begin(), spellings.end()), spellings.end());
  return spellings;
}

// Counts characters, not bytes, so a Chinese name of four characters counts as 4 although it takes
// 12 bytes.
std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += platform::decode_utf8_char(text.substr(i)).length)
    ++n;
  return n;
}

// The names the phone snapshot gives devices that have none of their own; they name no
// one, and taking them for secrets would blank out every "iPhone13,2".
bool is_generic_device_name(std::string_view name) {
  for (std::string_view generic : {"iPhone", "Apple Device"})
    if (name.size() == generic.size() && matches_at(name, 0, generic)) return true;
  return false;
}

// The placeholder is only a view, so it must refer to a literal or a constant that outlives the
// list.
struct Secret {
  std::string text;
  std::string_view placeholder;
};

// Folders are replaced before names. If an account "anna" went first, "C:\Users\anna\x" would
// become "C:\Users\<REDACTED_ACCOUNT>\x" and the home folder would no longer match.
std::string redact_known(std::string text, const RedactionContext& context) {
  // The home first, so that the report keeps the shape of paths below it.
  for (auto [folder, placeholder] : {std::pair{&context.home, kHomePlaceholder},
                                     std::pair{&context.app_data, kAppDataPlaceholder}}) {
    if (auto usable = usable_folder(*folder))
      for (const std::string& spelling : folder_spellings(*usable))
        text = replace_all_nocase(text, spelling, placeholder);
  }
  // The order of filling matters for equal lengths: the sort below is stable, so a text that is
  // both a device name and an account gets the device placeholder.
  std::vector<Secret> secrets;
  for (const std::string& udid : context.udids)
    if (!udid.empty()) secrets.push_back({udid, kUdidPlaceholder});
  for (const std::string& name : context.device_names)
    if (code_points(name) >= 4 && !is_generic_device_name(name))
      secrets.push_back({name, "<REDACTED_DEVICE>"});
  for (const std::string& account : context.accounts)
    if (!account.empty()) secrets.push_back({account, "<REDACTED_ACCOUNT>"});
  // Names travel in paths and addresses too: every spelling of each, longest first.
  std::vector<Secret> spelled;
  for (const Secret& secret : secrets)
    for (std::string& spelling : folder_spellings(secret.text))
      spelled.push_back({std::move(spelling), secret.placeholder});
  std::ranges::stable_sort(
      spelled, [](const Secret& a, const Secret& b) { return a.text.size() > b.text.size(); });
  for (const Secret& secret : spelled)
    text = replace_all_nocase(text, secret.text, secret.placeholder);
  return text;
}

// Takes any number of blocks. One without a complete end marker loses everything after its start,
// since the rest may still be key material.
std::string redact_pem(std::string_view text) {
  std::string out;
  for (;;) {
    const std::size_t begin = text.find("-----BEGIN");
    if (begin == std::string_view::npos) break;
    out.append(text.substr(0, begin));
    out += "<REDACTED_PEM>";
    std::size_t end = text.find("-----END", begin);
    // Skips the 8 characters of "-----END" to find the five dashes that close the marker behind
    // its label; `end + 5` below then steps over those.
    if (end != std::string_view::npos) end = text.find("-----", end + 8);
    if (end == std::string_view::npos) return out;
    text.remove_prefix(end + 5);
  }
  return out + std::string(text);
}

bool is_email_local(unsigned char c) { return std::isalnum(c) || std::strchr("._%+-", c); }
bool is_email_domain(unsigned char c) { return std::isalnum(c) || c == '.' || c == '-'; }

std::string redact_emails(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    // Growing to the left stops at `copied`, so text already written out or replaced is not taken
    // into a second address.
    std::size_t left = at;
    while (left > copied && is_email_local(static_cast<unsigned char>(text[left - 1]))) --left;
    std::size_t right = at + 1;
    while (right < text.size() && is_email_domain(static_cast<unsigned char>(text[right]))) ++right;
    while (right > at + 1 && text[right - 1] == '.') --right;
    const std::string_view domain = text.substr(at + 1, right - at - 1);
    const std::size_t dot = domain.rfind('.');
    // An address needs a local part and a dot inside its domain, so "user@host" stays. `copied`
    // does not move here, and the skipped text is written out later.
    if (left == at || dot == std::string_view::npos || dot == 0 || dot + 1 == domain.size())
      continue;
    out.append(text.substr(copied, left - copied));
    out += "<REDACTED_EMAIL>";
    copied = right;
    at = right - 1;
  }
  return out + std::string(text.substr(copied));
}

bool all_hex(std::string_view part) {
  return !part.empty() &&
         std::ranges::all_of(part, [](unsigned char c) { return std::isxdigit(c); });
}

// The part lengths of a token split at "-".
std::vector<std::size_t> part_lengths(std::string_view token) {
  // An empty list means "not an identifier". A leading, trailing or doubled dash gives an empty
  // part, which all_hex refuses.
  std::vector<std::size_t> lengths;
  for (std::size_t start = 0;;) {
    const std::size_t dash = token.find('-', start);
    // Without a further dash the count is npos - start, still more than what remains, so substr
    // takes the rest.
    const std::string_view part = token.substr(start, dash - start);
    if (!all_hex(part)) return {};
    lengths.push_back(part.size());
    if (dash == std::string_view::npos) return lengths;
    start = dash + 1;
  }
}

// Decides by the lengths of the hex parts alone: eight digits, a dash and sixteen digits give {8,
// 16} and count as a UDID, while 8-4-4-4-12 counts as a UUID.
std::optional<std::string_view> identifier_placeholder(std::string_view token) {
  const std::vector<std::size_t> lengths = part_lengths(token);
  if (lengths == std::vector<std::size_t>{40} || lengths == std::vector<std::size_t>{8, 16} ||
      lengths == std::vector<std::size_t>{24})
    return kUdidPlaceholder;
  if (lengths == std::vector<std::size_t>{8, 4, 4, 4, 12} ||
      lengths == std::vector<std::size_t>{32})
    return "<REDACTED_UUID>";
  return std::nullopt;
}

bool is_base64(unsigned char c) { return std::isalnum(c) || c == '+' || c == '/' || c == '='; }

// Keys, tokens and certificates: a long run with digits and letters of both cases and a
// stretch of 20 or more without a slash, which paths and words rarely have.
bool looks_like_base64(std::string_view run) {
  if (run.size() < 40) return false;
  const auto has = [&](auto test) { return std::ranges::any_of(run, test); };
  if (!has([](unsigned char c) { return std::isdigit(c); }) ||
      !has([](unsigned char c) { return std::isupper(c); }) ||
      !has([](unsigned char c) { return std::islower(c); }))
    return false;
  // A slash sets the count back to zero, so a path whose parts all stay under 20 characters fails
  // however long it is.
  std::size_t stretch = 0, longest = 0;
  for (char c : run) {
    stretch = c == '/' ? 0 : stretch + 1;
    longest = std::max(longest, stretch);
  }
  return longest >= 20;
}

// Replaces each maximal run of `in_run` characters for which `placeholder` answers.
template <class InRun, class Placeholder>
std::string redact_runs(std::string_view text, InRun in_run, Placeholder placeholder) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (!in_run(static_cast<unsigned char>(text[i]))) {
      out += text[i++];
      continue;
    }
    // The run is taken whole before it is judged, so the test never sees a mere piece of a longer
    // token. The character at `i` already passed, so `end` moves past it and the outer loop
    // advances.
    std::size_t end = i;
    while (end < text.size() && in_run(static_cast<unsigned char>(text[end]))) ++end;
    const std::string_view run = text.substr(i, end - i);
    if (auto replacement = placeholder(run))
      out += *replacement;
    else
      out += run;
    i = end;
  }
  return out;
}

std::string cut_to_limit(std::string text) {
  if (text.size() <= kMaxFreeTextBytes) return text;
  // Walks whole characters so that the cut never splits one: if a three-byte character starts at
  // byte 1022 it would end at 1025, over the limit of 1024, and 1022 bytes are kept.
  std::size_t keep = 0;
  while (keep < text.size()) {
    const std::size_t next =
        keep + platform::decode_utf8_char(std::string_view(text).substr(keep)).length;
    if (next > kMaxFreeTextBytes) break;
    keep = next;
  }
  text.resize(keep);
  return text;
}

}  // namespace

// Takes `home` literally; the other spellings and the refusal of roots belong to redact_text.
std::string redact_home_path(std::string_view text, std::string_view home) {
  return replace_all_nocase(text, home, kHomePlaceholder);
}

std::string redact_device_folders(std::string_view input) {
  std::string text(input);
  constexpr std::string_view stops = "/\\\"'),:]";
  // The doubled form first: a message that quotes a path escaped once more.
  for (std::string_view marker : {"ios_db\\\\", "ios_db\\", "ios_db/"}) {
    // The single-backslash pass meets the doubled places again, but there the second backslash
    // stops the name at once and the empty segment is skipped.
    std::size_t position = 0;
    for (;;) {
      const std::size_t found = text.find(marker, position);
      if (found == std::string::npos) break;
      const std::size_t start = found + marker.size();
      std::size_t end = start;
      while (end < text.size()) {
        const platform::Utf8Char c = platform::decode_utf8_char(std::string_view(text).substr(end));
        const std::string_view piece = std::string_view(text).substr(end, c.length);
        if (stops.find(text[end]) != std::string_view::npos ||
            platform::trim_unicode_whitespace(piece).empty())
          break;
        end += c.length;
      }
      const std::string_view segment = std::string_view(text).substr(start, end - start);
      // Moving behind the marker first lets the skipped cases go on to the next match instead of
      // finding this one forever.
      position = start;
      if (segment.empty() || segment == kUdidPlaceholder ||
          (segment.size() == 13 && matches_at(segment, 0, "Photos.sqlite")))
        continue;
      // `segment` views this string and must not be read after the replacement. "ios_db/ABC/x"
      // becomes "ios_db/<REDACTED_UDID>/x".
      text.replace(start, end - start, kUdidPlaceholder);
      position = start + kUdidPlaceholder.size();
    }
  }
  return text;
}

std::string redact_text(std::string_view input, const RedactionContext& context) {
  // First, so that a block becomes one placeholder; the base64 pass would replace its long lines
  // singly and leave the frame.
  std::string text = redact_pem(input);
  text = redact_known(std::move(text), context);
  text = redact_device_folders(text);
  text = redact_emails(text);
  // Before the base64 pass, because forty hex digits with letters of both cases would satisfy that
  // test too and get the wrong placeholder.
  text = redact_runs(
      text, [](unsigned char c) { return std::isalnum(c) || c == '-'; }, identifier_placeholder);
  text = redact_runs(text, is_base64, [](std::string_view run) -> std::optional<std::string_view> {
    if (looks_like_base64(run)) return "<REDACTED_BASE64>";
    return std::nullopt;
  });
  return cut_to_limit(std::move(text));
}

}  // namespace pixmoor::diagnostics
