/*
 * Handles text as raw UTF-8 bytes. decode_utf8_char is the base: validation, lossy conversion and
 * trimming call it in a loop and advance by the length it returns, which is at least 1 even for
 * bad input, so the loops end. The case helpers work byte by byte without decoding.
 */
#include "platform/text.hpp"

#include <cstdint>

namespace pixmoor::platform {
namespace {

bool is_white_space(char32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Continuation bytes have the form 10xxxxxx, so masking the top two bits leaves 0x80.
bool is_continuation(char c) { return (static_cast<std::uint8_t>(c) & 0xC0) == 0x80; }

}  // namespace

Utf8Char decode_utf8_char(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1};

  std::size_t length = 0;
  char32_t value = 0;
  // Only the second byte can have a narrower range than 80 to BF. That is enough to rule out
  // overlong forms, surrogates and values that are too large before any later byte is read.
  std::uint8_t second_min = 0x80;
  std::uint8_t second_max = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII; they fall
  // through to the one-byte failure below, as do stray continuation bytes and F5 to FF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) second_min = 0xA0;  // overlong
    if (lead == 0xED) second_max = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) second_min = 0x90;  // overlong
    if (lead == 0xF4) second_max = 0x8F;  // above U+10FFFF
  } else {
    return {std::nullopt, 1};
  }

  for (std::size_t i = 1; i < length; ++i) {
    if (i >= text.size()) return {std::nullopt, i};
    const std::uint8_t min = i == 1 ? second_min : 0x80;
    const std::uint8_t max = i == 1 ? second_max : 0xBF;
    // The offending byte is not counted, so it gets decoded afresh: E2 82 41 fails with length 2,
    // and the next call sees "A".
    if (byte(i) < min || byte(i) > max) return {std::nullopt, i};
    // Each further byte adds six bits: for C3 A9 the value starts at 3, and 3 << 6 | 0x29 gives
    // U+00E9.
    value = (value << 6) | (byte(i) & 0x3F);
  }
  return {value, length};
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  while (!text.empty()) {
    const Utf8Char first = decode_utf8_char(text);
    if (!first.code_point || !is_white_space(*first.code_point)) break;
    text.remove_prefix(first.length);
  }
  while (!text.empty()) {
    // Step back to the start of the last sequence (at most four bytes long).
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && is_continuation(text[start])) --start;
    const Utf8Char last = decode_utf8_char(text.substr(start));
    // The decoded sequence must reach the very end. With 20 80 the step back lands on the space,
    // which is one byte long and leaves the stray 80 uncovered, so trimming stops there.
    if (start + last.length != text.size() || !last.code_point || !is_white_space(*last.code_point))
      break;
    text.remove_suffix(last.length);
  }
  return text;
}

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    const Utf8Char next = decode_utf8_char(text);
    if (!next.code_point) return false;
    text.remove_prefix(next.length);
  }
  return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string text;
  // Only a starting size: an invalid single byte grows to the three bytes of U+FFFD.
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    const Utf8Char next = decode_utf8_char(bytes);
    if (next.code_point)
      text.append(bytes.substr(0, next.length));
    else
      text.append("\xEF\xBF\xBD");
    bytes.remove_prefix(next.length);
  }
  return text;
}

// Bytes of multi-byte characters are all 0x80 or above, so they pass through unchanged and valid
// UTF-8 stays valid.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Case folding here never changes the length, so different sizes settle the answer. É and é
  // count as different.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string path_to_text_lossy(const std::filesystem::path& path) {
  return to_utf8_lossy(path.native());
}

}  // namespace pixmoor::platform
