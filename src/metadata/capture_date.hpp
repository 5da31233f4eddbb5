#pragma once
// Capture dates: a wall-clock date and time with the fixed UTC offset it was seen at,
// read from the texts cameras and phones write, and the local zone those texts are
// taken in when they carry no offset of their own.

#include <date/date.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

namespace pixmoor::metadata {

// The time-zone rules a wall-clock time without an offset is read in.
class LocalZone {
 public:
  // The computer's zone: TZ when it names a zone or holds a POSIX rule, else the system
  // setting, else UTC (a machine without zone data must still read every file).
  static LocalZone computer();
  // An IANA zone name ("Europe/Berlin") or a POSIX TZ rule ("CET-1CEST,M3.5.0,M10.5.0/3").
  static std::optional<LocalZone> from_name(std::string_view name);
  static LocalZone utc();

  // The instant a local time names; the earlier one when the clock was set back over it,
  // none when the clock jumped over it.
  std::optional<date::sys_seconds> to_instant(date::local_seconds local) const;
  std::chrono::seconds offset_at(date::sys_seconds instant) const;

  struct Rules;

 private:
  explicit LocalZone(std::shared_ptr<const Rules> rules) : rules_(std::move(rules)) {}
  std::shared_ptr<const Rules> rules_;
};

struct CaptureDate {
  // The calendar date and time of day as seen at `offset`.
  date::local_time<std::chrono::nanoseconds> wall;
  // Seconds east of UTC, within a day either way.
  std::chrono::seconds offset{0};

  date::sys_time<std::chrono::nanoseconds> instant() const {
    return date::sys_time<std::chrono::nanoseconds>{wall.time_since_epoch() - offset};
  }
  bool operator==(const CaptureDate&) const = default;
};

inline constexpr int first_capture_year = 1995;
inline constexpr int last_capture_year = 2100;

// Only dates whose wall-clock year lies in 1995..2100 are believed.
bool in_year_window(const CaptureDate& date);

// The instant as wall-clock time of `zone`, with the zone's offset at that instant.
CaptureDate to_local_capture_date(date::sys_time<std::chrono::nanoseconds> instant,
                                  const LocalZone& zone = LocalZone::computer());

// Reads a date text from file metadata: RFC 3339 with its own offset, or one of the
// EXIF-style local-time shapes taken in `zone`; none outside the year window.
std::optional<CaptureDate> parse_capture_datetime(std::string_view text,
                                                  const LocalZone& zone = LocalZone::computer());

}  // namespace pixmoor::metadata
