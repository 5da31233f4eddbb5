/*
 * Tests how capture times are read from text and tied to a zone. Each case gives a text and either
 * the exact wall-clock time with its UTC offset or nothing, and the parser is run with a fixed
 * zone so that results do not depend on the machine. Texts with their own offset keep it, while
 * the others take the offset the zone had at that local time. The zones are mostly written as
 * POSIX rules, which do not need an installed zone database.
 */
#include "metadata/capture_date.hpp"

#include <gtest/gtest.h>

namespace pixmoor::metadata {
namespace {

using namespace std::chrono;
using namespace std::string_view_literals;

// Central European rules: clocks go forward at 02:00 on the last Sunday of March and back
// at 03:00 on the last Sunday of October.
LocalZone central_europe() { return *LocalZone::from_name("CET-1CEST,M3.5.0,M10.5.0/3"); }

// Takes the time as shown on the local clock, not in UTC; the instant is that time minus `offset`.
// `extra` carries the fraction of a second.
CaptureDate at(int y, int mo, int d, int h, int mi, int s, seconds offset, nanoseconds extra = {}) {
  return CaptureDate{
      date::local_days{date::year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + extra,
      offset};
}

struct ParseCase {
  std::string_view text;
  // Empty means the text must be refused.
  std::optional<CaptureDate> expected;
};

// Traces the text of each case, so a failure in a long table names the input that caused it.
void expect_parses(const LocalZone& zone, std::initializer_list<ParseCase> cases) {
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << '"');
    EXPECT_EQ(parse_capture_datetime(c.text, zone), c.expected);
  }
}

TEST(ParseCaptureDatetime, ShapesOffsetsAndTrimming) {
  // POSIX rules count the offset westward, so -9 means nine hours ahead of UTC.
  const LocalZone tokyo = *LocalZone::from_name("JST-9");  // always +09:00
  const seconds local = hours{9};
  // Fraction digits after the ninth are cut, so .1234567891 gives 123456789 ns, and second 60
  // becomes the last nanosecond of second 59. The wide blank U+3000 and the no-break space U+00A0
  // are trimmed like plain ones. The literal after U+3000 is split because the 2 of the year would
  // otherwise be read as part of the hex escape.
  expect_parses(
      tokyo,
      {
          {"2023:06:01 12:34:56", at(2023, 6, 1, 12, 34, 56, local)},
          {"2023-06-01 12:34:56", at(2023, 6, 1, 12, 34, 56, local)},
          {"2023-06-01T12:34:56", at(2023, 6, 1, 12, 34, 56, local)},
          {"2023/06/01 12:34:56", at(2023, 6, 1, 12, 34, 56, local)},
          {"2023:6:1 1:2:3", at(2023, 6, 1, 1, 2, 3, local)},
          {"2023:06:01   12:34:56", at(2023, 6, 1, 12, 34, 56, local)},
          {"2023:06:0112:34:56", at(2023, 6, 1, 12, 34, 56, local)},  // the blank may match nothing
          {"2023: 06: 01 12: 34: 56", at(2023, 6, 1, 12, 34, 56, local)},
          {"+2023:06:01 12:34:56", at(2023, 6, 1, 12, 34, 56, local)},
          {"2023-06-01T12:34:56+0800", at(2023, 6, 1, 12, 34, 56, hours{8})},
          {"2023-06-01T12:34:56+08:00", at(2023, 6, 1, 12, 34, 56, hours{8})},
          {"2023-06-01 12:34:56Z", at(2023, 6, 1, 12, 34, 56, seconds{0})},
          {"2023-06-01t12:34:56z", at(2023, 6, 1, 12, 34, 56, seconds{0})},
          {"2023-06-01T12:34:56.789-05:00",
           at(2023, 6, 1, 12, 34, 56, -hours{5}, milliseconds{789})},
          {"2023-06-01T12:34:56.1234567891+05:30",
           at(2023, 6, 1, 12, 34, 56, hours{5} + minutes{30}, nanoseconds{123456789})},
          {"2016-12-31T23:59:60Z",
           at(2016, 12, 31, 23, 59, 59, seconds{0}, nanoseconds{999999999})},
          {"  \"2023:06:01 12:34:56\"\0\0"sv, at(2023, 6, 1, 12, 34, 56, local)},
          {"\xE3\x80\x80"
           "2023:06:01 12:34:56\xC2\xA0",
           at(2023, 6, 1, 12, 34, 56, local)},
          // No shape accepts a zone after the EXIF form.
          {"2023:06:01 12:34:56+0800", std::nullopt},
          // A blank left inside the quotes stays.
          {"\"2023:06:01 12:34:56 \"", std::nullopt},
          {"2023-02-30 10:00:00", std::nullopt},
          {"2023:06:01", std::nullopt},
          {"2023:06:01 12:34", std::nullopt},
          {"0000:00:00 00:00:00", std::nullopt},
          {"2023:13:01 12:00:00", std::nullopt},
          {"2023:06:01 24:00:00", std::nullopt},
          {"2023:06:01 12:34:60", std::nullopt},  // leap seconds only in RFC 3339
          {"2023-06-01T12:34:56+24:00", std::nullopt},
          {"2023-06-01T12:34:56.+01:00", std::nullopt},
          {"2023:06:01 12:34:56 x", std::nullopt},
          {"20230:06:01 12:34:56", std::nullopt},
          {"", std::nullopt},
          {" \0\"\""sv, std::nullopt},
      });
}

TEST(ParseCaptureDatetime, YearWindowIsOnTheWallClockYear) {
  const LocalZone utc = LocalZone::utc();
  // Both ends of the window, 1995 and 2100, are included. 23:00 at -02:00 is already 01:00 on 1
  // January 1995 in UTC yet is refused, while 00:30 at +01:00 is still 1994 in UTC yet is
  // accepted. A year with too many digits must give nothing instead of wrapping into the window.
  expect_parses(utc, {
                         {"1994:12:31 23:59:59", std::nullopt},
                         {"1995:01:01 00:00:00", at(1995, 1, 1, 0, 0, 0, seconds{0})},
                         {"2100-12-31T23:59:59Z", at(2100, 12, 31, 23, 59, 59, seconds{0})},
                         {"2101-01-01T00:00:00Z", std::nullopt},
                         // 1995 in UTC, but 1994 on its own clock.
                         {"1994-12-31T23:00:00-02:00", std::nullopt},
                         {"1995-01-01T00:30:00+01:00", at(1995, 1, 1, 0, 30, 0, hours{1})},
                         {"-2023:06:01 12:34:56", std::nullopt},
                         {"+99999999999999:06:01 12:34:56", std::nullopt},
                     });
}

TEST(ParseCaptureDatetime, LocalTimeFollowsTheZonesClockChanges) {
  const LocalZone cet = central_europe();
  // In March the clock jumps from 02:00 to 03:00, so a local time in between has no offset and is
  // refused, while 03:00 itself already has +02:00. In October the hour from 02:00 repeats, and
  // 03:00 is the first time that is +01:00 only.
  expect_parses(
      cet, {
               {"2023:01:15 10:00:00", at(2023, 1, 15, 10, 0, 0, hours{1})},
               {"2023:07:15 10:00:00", at(2023, 7, 15, 10, 0, 0, hours{2})},
               // 02:30 on 26 March 2023 never happened there.
               {"2023:03:26 02:30:00", std::nullopt},
               {"2023-03-26T02:30:00", std::nullopt},
               {"2023:03:26 03:00:00", at(2023, 3, 26, 3, 0, 0, hours{2})},
               // 02:30 on 29 October 2023 happened twice: the earlier one, still in summer time.
               {"2023:10:29 02:30:00", at(2023, 10, 29, 2, 30, 0, hours{2})},
               {"2023:10:29 03:00:00", at(2023, 10, 29, 3, 0, 0, hours{1})},
               // An explicit offset is kept whatever the zone.
               {"2023-03-26T02:30:00+01:00", at(2023, 3, 26, 2, 30, 0, hours{1})},
           });
  // Checks the instant as well: 02:30 less two hours is 00:30 UTC. The second 02:30 of that night,
  // at +01:00, would be 01:30 UTC.
  const auto repeated = parse_capture_datetime("2023:10:29 02:30:00", cet);
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->instant(), date::sys_days{date::year{2023} / 10 / 29} + minutes{30});
}

TEST(LocalZone, NamesRulesAndInstants) {
  // A bad name gives an empty result instead of falling back to some default zone.
  EXPECT_FALSE(LocalZone::from_name("not a zone!"));
  EXPECT_FALSE(LocalZone::from_name(""));
  const auto berlin = LocalZone::from_name("Europe/Berlin");
  if (berlin) {  // only where the zone database is installed
    EXPECT_EQ(berlin->offset_at(date::sys_days{date::year{2023} / 7 / 1}), hours{2});
  }
  const LocalZone cet = central_europe();
  const auto summer = date::sys_days{date::year{2023} / 7 / 1};
  // Midnight UTC in July is 02:00 on the local clock. Turning the result back into an instant must
  // give the starting point again, so the offset has to be stored with the same sign that was used
  // to shift the clock.
  EXPECT_EQ(to_local_capture_date(summer, cet), at(2023, 7, 1, 2, 0, 0, hours{2}));
  EXPECT_EQ(to_local_capture_date(summer, cet).instant(), summer);
}

}  // namespace
}  // namespace pixmoor::metadata
