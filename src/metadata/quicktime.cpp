/*
 * Reads capture date, camera and position from a QuickTime or MP4 file. `read_quicktime` walks the
 * first `moov` and gathers text values from its `meta` and `udta` boxes into one map, along with
 * the creation time in `mvhd`. Only after the walk does it choose among them, so preference
 * between keys does not depend on their order in the file. Under the same key, a later non-empty
 * value replaces an earlier one. A box of unexpected length is skipped.
 */
#include <charconv>
#include <cmath>

#include "metadata/checked.hpp"
#include "metadata/reader.hpp"
#include "metadata/text.hpp"
#include "platform/text.hpp"

namespace pixmoor::metadata {
namespace {

constexpr std::uint64_t kib = 1024;
// The minimums guarantee the bytes that later code reads at fixed offsets without checking: `keys`
// holds its count at bytes 4 to 7, and `data` has 8 header bytes before at least one byte of text.
// The maximums bound what `read_content` allocates on the word of a file.
constexpr std::uint64_t min_mvhd = 16, max_mvhd = 1024;
constexpr std::uint64_t min_keys = 8, max_keys = 1024 * kib;
constexpr std::uint64_t min_data = 9, max_data = 64 * kib;
constexpr std::uint64_t min_location_atom = 6, max_location_atom = 256;

// Seconds from 1904-01-01, the QuickTime epoch, to 1970-01-01.
constexpr std::int64_t quicktime_epoch_offset = 2082844800;
// The last second of year 9999 (UTC), counted from 1904: later times are not dates.
constexpr std::int64_t latest_quicktime_time = 185482534348799;

constexpr std::uint32_t location_atom = fourcc("\xA9xyz");

std::optional<std::vector<std::uint8_t>> read_content(const ByteSource& file, const BoxHeader& box,
                                                      std::uint64_t min_length,
                                                      std::uint64_t max_length) {
  const std::uint64_t length = box.end - box.content_start;
  if (length < min_length || length > max_length) return std::nullopt;
  std::vector<std::uint8_t> content(length);
  if (!file.read(box.content_start, content)) return std::nullopt;
  return content;
}

std::string trimmed_lossy_text(std::span<const std::uint8_t> bytes) {
  return std::string(platform::trim_unicode_whitespace(platform::to_utf8_lossy(as_text(bytes))));
}

void append_keys(std::span<const std::uint8_t> keys_box, std::vector<std::string>& keys) {
  const std::uint64_t count = load_be<std::uint32_t>(&keys_box[4]);
  std::uint64_t p = 8;
  // An entry is a 4-byte size that includes its 8-byte header, 4 bytes skipped here, and the name.
  // For a 24-byte name the size is 32, so `p` goes from 8 to 40. `p` never passes the end, which
  // keeps the subtraction from wrapping. A huge `count` is harmless because the remaining bytes
  // also end the loop.
  for (std::uint64_t i = 0; i < count && keys_box.size() - p >= 8; ++i) {
    const std::uint64_t size = load_be<std::uint32_t>(&keys_box[p]);
    if (size < 8 || size > keys_box.size() - p) break;
    keys.push_back(
        platform::ascii_lower(platform::to_utf8_lossy(as_text(keys_box.subspan(p + 8, size - 8)))));
    p += size;
  }
}

// The key an `ilst` item stands for: a number into `keys`, or a classic atom.
std::optional<std::string> item_key(std::uint32_t type, const std::vector<std::string>& keys) {
  if (type == 0) return std::nullopt;
  // Item numbers start at 1, so type 1 is `keys[0]`. A classic atom begins with byte A9 and is
  // therefore above two billion as a number, far beyond the 131071 entries that one `keys` box can
  // hold.
  if (type <= keys.size()) return keys[type - 1];
  switch (type) {
    case fourcc("\xA9mod"):
      return "com.apple.quicktime.model";
    case fourcc("\xA9mak"):
      return "com.apple.quicktime.make";
    // The literal is split because "d" and "a" are hex digits and would be read as part of the
    // \xA9 escape.
    case fourcc(
        "\xA9"
        "day"):
      return "date";
    case location_atom:
      return "location";
    default:
      return std::nullopt;
  }
}

std::optional<double> parse_degrees(std::string_view text) {
  // `std::from_chars` does not accept a leading plus. It does stop quietly at the first unusable
  // character, hence the check below that the whole text was consumed.
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<date::sys_seconds> mvhd_creation_time(std::span<const std::uint8_t> mvhd) {
  std::uint64_t t = 0;
  if (mvhd[0] == 1 && mvhd.size() >= 20) {
    t = load_be<std::uint64_t>(&mvhd[4]);
  } else if (mvhd[0] == 0) {
    t = load_be<std::uint32_t>(&mvhd[4]);
  } else {
    return std::nullopt;
  }
  // A 64-bit time too large for the signed type turns negative and fails the lower bound, as does
  // an unset time of 0. For example, 3786912000 - 2082844800 = 1704067200, which is 2024-01-01
  // 00:00 UTC.
  const auto signed_t = static_cast<std::int64_t>(t);
  if (signed_t <= quicktime_epoch_offset || signed_t > latest_quicktime_time) return std::nullopt;
  return date::sys_seconds{std::chrono::seconds{signed_t - quicktime_epoch_offset}};
}

// Dates this far out cannot be capture dates, and are kept away from the nanosecond clock.
bool plausible_instant(date::sys_seconds instant) {
  return instant > date::sys_days{date::year{first_capture_year - 1} / 1 / 1} &&
         instant < date::sys_days{date::year{last_capture_year + 2} / 1 / 1};
}

}  // namespace

void read_quicktime_meta(const ByteSource& file, std::uint64_t start, std::uint64_t end,
                         QuickTimeKeys& values) {
  // Apple's `meta` is a plain box; the ISO one is a full box with 4 bytes before its children.
  std::uint64_t children = start;
  std::array<std::uint8_t, 8> head{};
  if (end >= start && end - start >= head.size() && file.read(start, head)) {
    const std::uint32_t first_type = load_be<std::uint32_t>(&head[4]);
    // In a plain box bytes 4 to 7 are the first child's type. In a full box they are that child's
    // size, which matches none of these names, so the children start 4 bytes later.
    if (first_type != fourcc("keys") && first_type != fourcc("hdlr") &&
        first_type != fourcc("ilst"))
      children = start + 4;
  }

  std::vector<std::string> keys;
  std::optional<BoxHeader> item_list;
  for_each_box(file, children, end, [&](const BoxHeader& box) {
    if (box.type == fourcc("keys")) {
      if (const auto content = read_content(file, box, min_keys, max_keys))
        append_keys(*content, keys);
    } else if (box.type == fourcc("ilst")) {
      // Only remembered for now: items refer to keys by number, and the `keys` box may come after
      // the list.
      item_list = box;
    }
  });
  if (!item_list) return;

  for_each_box(file, item_list->content_start, item_list->end, [&](const BoxHeader& item) {
    const auto key = item_key(item.type, keys);
    if (!key) return;
    for_each_box(file, item.content_start, item.end, [&](const BoxHeader& data) {
      if (data.type != fourcc("data")) return;
      const auto content = read_content(file, data, min_data, max_data);
      if (!content) return;
      // After 4 bytes of type indicator and 4 of locale.
      std::string value = trimmed_lossy_text(std::span(*content).subspan(8));
      // An empty value never replaces one found earlier.
      if (!value.empty()) values[*key] = std::move(value);
    });
  });
}

ExifFields read_quicktime(const ByteSource& file, const LocalZone& zone) {
  QuickTimeKeys values;
  std::optional<date::sys_seconds> movie_time;
  const auto read_moov_child = [&](const BoxHeader& box) {
    if (box.type == fourcc("mvhd")) {
      if (const auto content = read_content(file, box, min_mvhd, max_mvhd)) {
        if (const auto t = mvhd_creation_time(*content)) movie_time = t;
      }
    } else if (box.type == fourcc("meta")) {
      read_quicktime_meta(file, box.content_start, box.end, values);
    } else if (box.type == fourcc("udta")) {
      for_each_box(file, box.content_start, box.end, [&](const BoxHeader& child) {
        if (child.type == fourcc("meta")) {
          read_quicktime_meta(file, child.content_start, child.end, values);
        } else if (child.type == location_atom) {
          // After a 2-byte text length and a 2-byte language code.
          if (const auto content =
                  read_content(file, child, min_location_atom, max_location_atom)) {
            std::string text = trimmed_lossy_text(std::span(*content).subspan(4));
            // Shares its key with the classic location item of an `ilst`, so whichever comes later
            // in the file is kept.
            if (!text.empty()) values["location"] = std::move(text);
          }
        }
      });
    }
  };
  for_each_box(file, 0, file.size(), [&](const BoxHeader& box) {
    if (box.type != fourcc("moov")) return true;
    for_each_box(file, box.content_start, box.end, read_moov_child);
    return false;  // only the first movie counts
  });

  ExifFields fields;
  // Tried in order of preference; a text that does not parse leaves the date empty and the next
  // key gets its turn.
  for (const char* key : {"com.apple.quicktime.creationdate", "creation_time", "date"}) {
    const auto value = values.find(key);
    if (value == values.end()) continue;
    fields.date = parse_capture_datetime(value->second, zone);
    if (fields.date) break;
  }
  // The header time is the last resort. It is an instant in UTC, and the zone can move it into a
  // neighbouring year, so the rough test leaves a spare year on each side and the exact one runs
  // on the local date.
  if (!fields.date && movie_time && plausible_instant(*movie_time)) {
    const CaptureDate local = to_local_capture_date(*movie_time, zone);
    if (in_year_window(local)) fields.date = local;
  }

  const auto value_of = [&](std::string_view key) {
    const auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  fields.device =
      device_label(value_of("com.apple.quicktime.make"), value_of("com.apple.quicktime.model"));
  for (const char* key : {"com.apple.quicktime.location.iso6709", "location"}) {
    const auto value = values.find(key);
    if (value == values.end()) continue;
    fields.gps = parse_iso6709(value->second);
    if (fields.gps) break;
  }
  return fields;
}

std::optional<GpsPosition> parse_iso6709(std::string_view text) {
  text = platform::trim_unicode_whitespace(text);
  while (text.ends_with('/')) text.remove_suffix(1);
  text = trim_chars(text, '\0');
  // The shortest text that can pass is like "+1+2". Requiring a sign in front makes `signs[0]`
  // zero, so no leading text is ignored.
  if (text.size() < 4 || (text.front() != '+' && text.front() != '-')) return std::nullopt;

  std::vector<std::size_t> signs;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+' || text[i] == '-') signs.push_back(i);
  }
  if (signs.size() < 2) return std::nullopt;
  // A third sign starts the altitude, which is dropped. In "+35.6895+139.6917+040.000" the signs
  // are at 0, 8 and 17, giving "+35.6895" and "+139.6917"; without an altitude the longitude runs
  // to the end.
  const std::size_t longitude_end = signs.size() > 2 ? signs[2] : text.size();
  const auto latitude = parse_degrees(text.substr(signs[0], signs[1] - signs[0]));
  const auto longitude = parse_degrees(text.substr(signs[1], longitude_end - signs[1]));
  if (!latitude || !longitude) return std::nullopt;
  return valid_gps(*latitude, *longitude);
}

}  // namespace pixmoor::metadata
