/*
 * Pins down text helpers at byte level: trimming Unicode white space, turning paths into valid
 * UTF-8, and changing case for ASCII only. The tests are mostly tables of input and expected
 * output. Traces print the input in escaped form where it may be invisible or invalid UTF-8.
 */
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pixmoor::platform {
namespace {

// The 25 characters with the Unicode White_Space property. In UTF-8 they take one to three bytes,
// so trimming cannot work on single bytes.
const std::vector<std::string> kWhiteSpace = {
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};

TEST(TrimUnicodeWhitespace, RemovesEveryWhiteSpaceKindFromBothEnds) {
  for (const std::string& space : kWhiteSpace) {
    SCOPED_TRACE(testing::PrintToString(space));
    // The doubled space in front shows that trimming repeats; the one in the middle has to
    // survive.
    const std::string padded = space + space + "照片 " + space + "x" + space;
    EXPECT_EQ(trim_unicode_whitespace(padded), "照片 " + space + "x");
  }
}

TEST(TrimUnicodeWhitespace, KeepsLookAlikesAndStopsAtInvalidBytes) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Only complete characters are removed. E3 80 lacks the last byte of E3 80 80, so it stays and
  // also protects the space before it.
  const std::vector<Case> cases = {
      {"\u200B/tmp\u200B", "\u200B/tmp\u200B"},  // zero width space
      {"\uFEFF/tmp\u2060", "\uFEFF/tmp\u2060"},  // byte order mark, word joiner
      {"\u180E/tmp\u180E", "\u180E/tmp\u180E"},  // Mongolian vowel separator, no longer a space
      {" \xFF /tmp \xE3\x80", "\xFF /tmp \xE3\x80"},  // stray byte, cut-off ideographic space
      {" \xC2 ", "\xC2"},                             // cut-off no-break space
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(trim_unicode_whitespace(c.input), c.expected);
  }
}

TEST(TrimUnicodeWhitespace, OnlyWhiteSpaceLeavesNothing) {
  // Nothing stops the trimming here, so it must end cleanly when the string is used up.
  std::string all;
  for (const std::string& space : kWhiteSpace) all += space;
  EXPECT_EQ(trim_unicode_whitespace(all), "");
}

TEST(PathToTextLossy, ReplacesEachInvalidSequence) {
  struct Case {
    std::string bytes;
    std::string expected;
  };
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  // A cut-off but valid beginning becomes one replacement: E4 B8 gives one. C0 can begin no
  // character, and A0 may not follow ED, so there each byte is replaced by itself. The split
  // literal keeps "b" from being read as a further hex digit.
  const std::vector<Case> cases = {
      {"/照片/2024-01 a.jpg", "/照片/2024-01 a.jpg"},
      {"/a\xFF"
       "b",
       "/a" + r + "b"},
      {"/\xE4\xB8", "/" + r},               // cut-off sequence at the end
      {"/\xE4\xB8/x", "/" + r + "/x"},      // cut-off sequence inside
      {"\xC0\xAF", r + r},                  // overlong slash
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF0\x9F\x93\xB7.heic", "\xF0\x9F\x93\xB7.heic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(path_to_text_lossy(std::filesystem::path(c.bytes)), c.expected);
  }
}

TEST(AsciiCase, OnlyAsciiLettersChange) {
  EXPECT_EQ(ascii_lower("IMG_0001.JPG É"), "img_0001.jpg É");
  EXPECT_EQ(ascii_upper("clip_hevc.mov é"), "CLIP_HEVC.MOV é");
  EXPECT_TRUE(equal_ignoring_ascii_case("ABCdef", "abcDEF"));
  // The two letters differ only in case, but outside ASCII they are compared as they are.
  EXPECT_FALSE(equal_ignoring_ascii_case("É", "é"));
  EXPECT_FALSE(equal_ignoring_ascii_case("abc", "abcd"));
}

}  // namespace
}  // namespace pixmoor::platform
