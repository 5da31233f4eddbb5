#include "metadata/capture_date.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "metadata/text.hpp"
#include "platform/text.hpp"

namespace pixmoor::metadata {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A cursor over the text being matched; every read checks what is left.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  bool done() const { return rest_.empty(); }
  bool literal(char c) {
    if (rest_.empty() || rest_.front() != c) return false;
    rest_.remove_prefix(1);
    return true;
  }
  bool one_of(std::string_view chars) {
    if (rest_.empty() || chars.find(rest_.front()) == std::string_view::npos) return false;
    rest_.remove_prefix(1);
    return true;
  }
  // Exactly `count` digits.
  std::optional<int> fixed_digits(int count) {
    if (rest_.size() < static_cast<std::size_t>(count)) return std::nullopt;
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (!is_digit(rest_[i])) return std::nullopt;
      value = value * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(count);
    return value;
  }
  // Between 1 and `max_count` digits, as many as there are.
  std::optional<std::int64_t> digits(std::size_t max_count) {
    std::size_t n = 0;
    std::int64_t value = 0;
    while (n < rest_.size() && n < max_count && is_digit(rest_[n])) {
      value = value * 10 + (rest_[n] - '0');
      ++n;
    }
    if (n == 0) return std::nullopt;
    rest_.remove_prefix(n);
    return value;
  }
  // The fraction after a ".", as nanoseconds; digits past the ninth only truncate.
  std::optional<nanoseconds> fraction() {
    std::int64_t value = 0;
    int used = 0;
    std::size_t n = 0;
    for (; n < rest_.size() && is_digit(rest_[n]); ++n) {
      if (used < 9) {
        value = value * 10 + (rest_[n] - '0');
        ++used;
      }
    }
    if (n == 0) return std::nullopt;
    for (; used < 9; ++used) value *= 10;
    rest_.remove_prefix(n);
    return nanoseconds{value};
  }
  void skip_white_space() {
    const std::string_view trimmed = platform::trim_unicode_whitespace(rest_);
    rest_.remove_prefix(trimmed.empty() ? rest_.size() : trimmed.data() - rest_.data());
  }

 private:
  std::string_view rest_;
};

struct WallTime {
  std::int64_t year;
  int month, day, hour, minute, second;
};

// The local time the fields name, when such a date and time exist.
std::optional<date::local_seconds> to_local_seconds(const WallTime& t, int max_second) {
  // The wall-clock year is the one the window judges; refusing others here also keeps
  // far-off years from overflowing the nanosecond clock.
  if (t.year < first_capture_year || t.year > last_capture_year) return std::nullopt;
  const date::year_month_day ymd{date::year{static_cast<int>(t.year)},
                                 date::month{static_cast<unsigned>(t.month)},
                                 date::day{static_cast<unsigned>(t.day)}};
  if (t.month < 1 || t.month > 12 || t.day < 1 || !ymd.ok()) return std::nullopt;
  if (t.hour > 23 || t.minute > 59 || t.second > max_second) return std::nullopt;
  return date::local_days{ymd} + std::chrono::hours{t.hour} + std::chrono::minutes{t.minute} +
         seconds{t.second};
}

// RFC 3339: a four-digit date, "T", "t" or a blank, the time, an optional fraction and
// "Z" or a numeric offset, with nothing after it.
std::optional<CaptureDate> parse_rfc3339(std::string_view text) {
  Cursor c(text);
  const auto year = c.fixed_digits(4);
  if (!year || !c.literal('-')) return std::nullopt;
  const auto month = c.fixed_digits(2);
  if (!month || !c.literal('-')) return std::nullopt;
  const auto day = c.fixed_digits(2);
  if (!day || !c.one_of("Tt ")) return std::nullopt;
  const auto hour = c.fixed_digits(2);
  if (!hour || !c.literal(':')) return std::nullopt;
  const auto minute = c.fixed_digits(2);
  if (!minute || !c.literal(':')) return std::nullopt;
  const auto second = c.fixed_digits(2);
  if (!second) return std::nullopt;
  const WallTime t{*year, *month, *day, *hour, *minute, *second};

  nanoseconds fraction{0};
  if (c.literal('.')) {
    const auto f = c.fraction();
    if (!f) return std::nullopt;
    fraction = *f;
  }
  seconds offset{0};
  if (!c.one_of("Zz")) {
    const bool negative = c.literal('-');
    if (!negative && !c.literal('+')) return std::nullopt;
    const auto oh = c.fixed_digits(2);
    if (!oh || !c.literal(':')) return std::nullopt;
    const auto om = c.fixed_digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = std::chrono::hours{*oh} + std::chrono::minutes{*om};
    if (negative) offset = -offset;
  }
  if (!c.done()) return std::nullopt;

  auto local = to_local_seconds(t, 60);
  if (!local) return std::nullopt;
  if (t.second == 60) {
    // A leap second reads as the last instant of its minute, so it stays in its own day.
    *local -= seconds{1};
    fraction = seconds{1} - nanoseconds{1};
  }
  return CaptureDate{*local + fraction, offset};
}

// One strftime-style shape: "%Y<sep>%m<sep>%d<between>%H:%M:%S".
struct Pattern {
  char date_separator;
  char between;  // ' ' matches any run of white space, also none
};
constexpr std::array<Pattern, 4> local_patterns{{{':', ' '}, {'-', ' '}, {'-', 'T'}, {'/', ' '}}};

std::optional<std::int64_t> pattern_year(Cursor& c) {
  c.skip_white_space();
  const bool negative = c.literal('-');
  const bool signed_year = negative || c.literal('+');
  // A signed year may have any number of digits; eighteen keep the value in range and
  // already lie far outside the window.
  auto year = c.digits(signed_year ? 18 : 4);
  if (year && negative) *year = -*year;
  return year;
}

std::optional<int> pattern_field(Cursor& c) {
  c.skip_white_space();
  const auto value = c.digits(2);
  if (!value) return std::nullopt;
  return static_cast<int>(*value);
}

std::optional<WallTime> match_pattern(std::string_view text, const Pattern& p) {
  Cursor c(text);
  const auto year = pattern_year(c);
  if (!year || !c.literal(p.date_separator)) return std::nullopt;
  const auto month = pattern_field(c);
  if (!month || !c.literal(p.date_separator)) return std::nullopt;
  const auto day = pattern_field(c);
  if (!day) return std::nullopt;
  if (p.between == ' ') {
    c.skip_white_space();
  } else if (!c.literal(p.between)) {
    return std::nullopt;
  }
  const auto hour = pattern_field(c);
  if (!hour || !c.literal(':')) return std::nullopt;
  const auto minute = pattern_field(c);
  if (!minute || !c.literal(':')) return std::nullopt;
  const auto second = pattern_field(c);
  if (!second || !c.done()) return std::nullopt;
  return WallTime{*year, *month, *day, *hour, *minute, *second};
}

std::optional<CaptureDate> parse_local_patterns(std::string_view text, const LocalZone& zone) {
  for (const Pattern& pattern : local_patterns) {
    const auto fields = match_pattern(text, pattern);
    if (!fields) continue;
    const auto local = to_local_seconds(*fields, 59);
    if (!local) continue;
    const auto instant = zone.to_instant(*local);
    if (!instant) continue;  // inside a clock jump: this wall time never happened here
    return CaptureDate{date::local_time<nanoseconds>{*local}, zone.offset_at(*instant)};
  }
  return std::nullopt;
}

// "+0800" at the end becomes "+08:00", the form RFC 3339 wants.
std::string with_zone_colon(std::string_view text) {
  std::string fixed(text);
  const std::size_t n = fixed.size();
  if (n >= 5 && (fixed[n - 5] == '+' || fixed[n - 5] == '-') && is_digit(fixed[n - 4]) &&
      is_digit(fixed[n - 3]) && is_digit(fixed[n - 2]) && is_digit(fixed[n - 1])) {
    fixed.insert(n - 2, 1, ':');
  }
  return fixed;
}

}  // namespace

bool in_year_window(const CaptureDate& d) {
  const auto first = date::local_days{date::year{first_capture_year} / 1 / 1};
  const auto after_last = date::local_days{date::year{last_capture_year + 1} / 1 / 1};
  return d.wall >= first && d.wall < after_last;
}

CaptureDate to_local_capture_date(date::sys_time<nanoseconds> instant, const LocalZone& zone) {
  const seconds offset = zone.offset_at(std::chrono::floor<seconds>(instant));
  return CaptureDate{date::local_time<nanoseconds>{instant.time_since_epoch() + offset}, offset};
}

std::optional<CaptureDate> parse_capture_datetime(std::string_view text, const LocalZone& zone) {
  text = platform::trim_unicode_whitespace(text);
  text = trim_chars(text, '\0');
  text = trim_chars(text, '"');
  if (text.empty()) return std::nullopt;

  const std::string fixed = with_zone_colon(text);
  std::optional<CaptureDate> result = parse_rfc3339(fixed);
  if (!result) result = parse_local_patterns(fixed, zone);
  if (!result || !in_year_window(*result)) return std::nullopt;
  return result;
}

}  // namespace pixmoor::metadata
