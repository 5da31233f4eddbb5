/*
 * Checks two helpers that hold a bounded amount of text however the input is cut: LineSplitter
 * keeps the start of a line, TextTail the end of a stream.
 */
#include "platform/bounded_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pixmoor::platform {
namespace {

TEST(LineSplitter, ALongLineInManyPiecesKeepsItsStartOnly) {
  std::vector<std::string> lines;
  LineSplitter split([&](std::string_view line) { lines.emplace_back(line); }, 100);
  split.feed("head");
  for (int i = 0; i < 10000; ++i) split.feed(std::string(1000, 'x'));
  // 4 bytes of "head" and 96 of the ten million x fill the limit of 100.
  EXPECT_EQ(split.rest(), "head" + std::string(96, 'x'));
  // The line end still counts after the cut, and the next line starts afresh.
  split.feed("\r\nnext\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "head" + std::string(96, 'x'));
  EXPECT_EQ(lines[1], "next");
  split.finish();
  EXPECT_EQ(lines.size(), 2u) << "nothing left to hand on";
}

TEST(TextTail, KeepsTheLastBytesWithoutASplitCharacter) {
  struct Case {
    std::vector<std::string> pieces;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"short"}, "short"},
      {{"0123", "4567", "89"}, "23456789"},
      {{std::string(20, 'a') + "0123456789"}, "23456789"},
      // "照" is three bytes: a cut inside it drops what is left of it.
      {{"ab", "照", "123456"}, "123456"},
      {{"照12345"}, "照12345"},
  };
  for (const Case& c : cases) {
    // "ab照123456" has 11 bytes. The last 8 begin with two bytes of the cut character, which go
    // too, leaving 6.
    TextTail tail(8);
    for (const std::string& piece : c.pieces) tail.append(piece);
    EXPECT_EQ(tail.text(), c.expected) << c.pieces.size();
  }
}

}  // namespace
}  // namespace pixmoor::platform
