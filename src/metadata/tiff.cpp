/*
 * Turns TIFF-structured metadata into a capture date, a device label and a GPS position.
 * ExifBlock::parse checks the header and loads the entry tables of the first directory, then of
 * the EXIF and GPS directories it points to. Entries record only where a value lies; field() reads
 * the bytes from the source on demand, and render() and rationals() decode them for
 * extract_exif_fields. The block keeps a pointer to its source, so the source must outlive it.
 * Offsets in the data count from the block's start and are checked against its length before use.
 */
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "metadata/checked.hpp"
#include "metadata/reader.hpp"
#include "metadata/text.hpp"
#include "platform/text.hpp"

namespace pixmoor::metadata {
namespace {

enum TiffType : std::uint16_t {
  byte_type = 1,
  ascii_type = 2,
  short_type = 3,
  long_type = 4,
  rational_type = 5,
  sbyte_type = 6,
  undefined_type = 7,
  sshort_type = 8,
  slong_type = 9,
  srational_type = 10,
  float_type = 11,
  double_type = 12,
  ifd_type = 13,
  utf8_type = 129,  // EXIF 3.0
};

// Bytes per element. read_ifd drops entries whose type gives 0, so an entry that field() finds has
// a size of at least 1.
constexpr std::uint64_t type_size(std::uint16_t type) {
  switch (type) {
    case byte_type:
    case ascii_type:
    case sbyte_type:
    case undefined_type:
    case utf8_type:
      return 1;
    case short_type:
    case sshort_type:
      return 2;
    case long_type:
    case slong_type:
    case float_type:
    case ifd_type:
      return 4;
    case rational_type:
    case srational_type:
    case double_type:
      return 8;
    default:
      return 0;  // unknown types are left out
  }
}

constexpr std::uint16_t exif_ifd_tag = 0x8769;
constexpr std::uint16_t gps_ifd_tag = 0x8825;
// Tag (2 bytes), type (2), element count (4), then a 4-byte slot holding the value or its offset.
constexpr std::uint64_t entry_size = 12;
// No field this program reads comes close; a larger value reads as absent rather than
// pulling megabytes of a raw file into memory.
constexpr std::uint64_t max_value_bytes = 64 * 1024;

struct ByteOrder {
  bool little_endian;
  template <class T>
  T load(const std::uint8_t* p) const {
    return little_endian ? load_le<T>(p) : load_be<T>(p);
  }
};

// The entries of the IFD at `offset`; none when its table does not fit in the block.
// Entries whose value does not fit are left out.
std::optional<std::vector<ExifBlock::Entry>> read_ifd(const ByteSource& source, std::uint64_t start,
                                                      std::uint64_t length, ByteOrder order,
                                                      std::uint64_t offset) {
  std::array<std::uint8_t, 2> count_bytes{};
  // The offset is relative to the block. parse has already checked that the block lies within the
  // source, so start + offset stays in range once this test passes.
  if (!range_fits(offset, 2, length) || !source.read(start + offset, count_bytes))
    return std::nullopt;
  const std::uint64_t count = order.load<std::uint16_t>(count_bytes.data());
  const std::uint64_t table_offset = offset + 2;
  // Checked before the table is allocated. The count is 16 bits wide, so the product is at most
  // 65535 * 12 = 786420 bytes.
  if (!range_fits(table_offset, count * entry_size, length)) return std::nullopt;
  std::vector<std::uint8_t> table(count * entry_size);
  if (!source.read(start + table_offset, table)) return std::nullopt;

  std::vector<ExifBlock::Entry> entries;
  entries.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* e = table.data() + i * entry_size;
    const ExifBlock::Entry entry{order.load<std::uint16_t>(e), order.load<std::uint16_t>(e + 2),
                                 order.load<std::uint32_t>(e + 4), 0};
    const std::uint64_t size = type_size(entry.type);
    if (size == 0) continue;
    const std::uint64_t bytes = size * entry.count;  // at most 8 * (2^32 - 1): no overflow
    // Up to 4 bytes sit in the entry's own slot, 8 bytes into it; a longer value lies at the
    // offset stored there. Two shorts (4 bytes) are inline, three (6 bytes) are not. With the
    // directory at offset 8, the table starts at 10, and the inline value of entry 1 is at 10 + 12
    // + 8 = 30.
    const std::uint64_t value_offset =
        bytes <= 4 ? table_offset + i * entry_size + 8 : order.load<std::uint32_t>(e + 8);
    if (!range_fits(value_offset, bytes, length)) continue;
    entries.push_back(ExifBlock::Entry{entry.tag, entry.type, entry.count, value_offset});
  }
  return entries;
}

template <class T>
std::string join_numbers(std::span<const std::uint8_t> bytes, ByteOrder order) {
  std::string out;
  for (std::size_t i = 0; i + sizeof(T) <= bytes.size(); i += sizeof(T)) {
    if (!out.empty()) out += ", ";
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
      using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
      // The byte order applies to the bit pattern, so it is loaded as an integer of the same width
      // and then reinterpreted: big-endian 3F 80 00 00 becomes 0x3F800000, which is 1 as a float.
      out += fmt::format("{}", std::bit_cast<T>(order.load<Bits>(bytes.data() + i)));
    } else {
      using Unsigned = std::make_unsigned_t<T>;
      // Loaded unsigned, then cast back to restore the sign: 0xFFFE as a 16-bit signed value is
      // -2. fmt prints the 8-bit types as numbers, not characters.
      out += fmt::format("{}", static_cast<T>(order.load<Unsigned>(bytes.data() + i)));
    }
  }
  return out;
}

template <class T>
std::string join_fractions(std::span<const std::uint8_t> bytes, ByteOrder order) {
  std::string out;
  using Unsigned = std::make_unsigned_t<T>;
  // Numerator and denominator are adjacent. The fraction is neither reduced nor divided, so a zero
  // denominator is harmless here and appears as written.
  for (std::size_t i = 0; i + 2 * sizeof(T) <= bytes.size(); i += 2 * sizeof(T)) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}/{}", static_cast<T>(order.load<Unsigned>(bytes.data() + i)),
                       static_cast<T>(order.load<Unsigned>(bytes.data() + i + sizeof(T))));
  }
  return out;
}

std::string render_text(std::span<const std::uint8_t> bytes) {
  std::string_view text = as_text(bytes);
  // The value ends at its first NUL; without one, find returns npos and substr keeps the whole
  // text.
  text = text.substr(0, text.find('\0'));
  return "\"" + utf8_or_latin1(text) + "\"";
}

double to_double(const Rational& r) {
  return static_cast<double>(r.numerator) / static_cast<double>(r.denominator);
}

// Degrees, minutes and seconds; a zero denominator makes it non-finite, which
// valid_gps turns away.
std::optional<double> gps_degrees(const ExifBlock& block, std::uint16_t tag) {
  const auto values = block.rationals(tag, IfdKind::gps);
  // Values beyond the third are ignored. For 30/1, 30/1, 0/1 the sum below is 30 + 0.5 + 0 = 30.5.
  if (!values || values->size() < 3) return std::nullopt;
  return to_double((*values)[0]) + to_double((*values)[1]) / 60 + to_double((*values)[2]) / 3600;
}

// Undoes the quoting of render_text. A tag that is absent or cannot be read gives an empty string.
std::string render_unquoted(const ExifBlock& block, std::uint16_t tag, IfdKind ifd) {
  const auto text = block.render(tag, ifd);
  return text ? std::string(trim_chars(*text, '"')) : std::string();
}

// The fallback applies only when the tag yields no text at all. The result is upper case, so the
// caller can compare one letter form.
std::string gps_reference(const ExifBlock& block, std::uint16_t tag, std::string_view absent) {
  const auto text = block.render(tag, IfdKind::gps);
  return text ? platform::ascii_upper(trim_chars(*text, '"')) : std::string(absent);
}

}  // namespace

std::optional<ExifBlock> ExifBlock::parse(const ByteSource& source, std::uint64_t start,
                                          std::uint64_t length) {
  std::array<std::uint8_t, 8> header{};
  // Later reads add offsets below length to start, and rely on this check to stay inside the
  // source.
  if (!range_fits(start, length, source.size()) || length < header.size() ||
      !source.read(start, header))
    return std::nullopt;
  ExifBlock block;
  block.source_ = &source;
  block.start_ = start;
  if (header[0] == 'I' && header[1] == 'I') {
    block.little_endian_ = true;
  } else if (header[0] != 'M' || header[1] != 'M') {
    return std::nullopt;
  }
  const ByteOrder order{block.little_endian_};
  const std::uint16_t magic = order.load<std::uint16_t>(header.data() + 2);
  if (magic != 42 && magic != 0x55) return std::nullopt;  // 0x55: the RW2 variant

  auto ifd0 = read_ifd(source, start, length, order, order.load<std::uint32_t>(header.data() + 4));
  // The first directory is required; the EXIF and GPS ones below are optional.
  if (!ifd0) return std::nullopt;
  block.ifds_[static_cast<std::size_t>(IfdKind::tiff)] = std::move(*ifd0);

  // field() looks the pointers up in the first directory, so source_, start_, the byte order and
  // that directory must be set by now.
  for (const auto& [tag, kind] :
       {std::pair{exif_ifd_tag, IfdKind::exif}, std::pair{gps_ifd_tag, IfdKind::gps}}) {
    const auto pointer = block.field(tag, IfdKind::tiff);
    // u32 reads four bytes unconditionally, and an entry with a count of 0 has none, hence the
    // size test.
    if (!pointer || (pointer->entry->type != long_type && pointer->entry->type != ifd_type) ||
        pointer->bytes.size() < 4)
      continue;
    // Pointers are followed one level only, so directories that refer to each other cannot cause a
    // loop.
    if (auto sub = read_ifd(source, start, length, order, block.u32(pointer->bytes)))
      block.ifds_[static_cast<std::size_t>(kind)] = std::move(*sub);
  }
  return block;
}

// Needs at least four bytes and ignores the rest; callers check the size first.
std::uint32_t ExifBlock::u32(std::span<const std::uint8_t> bytes) const {
  return ByteOrder{little_endian_}.load<std::uint32_t>(bytes.data());
}

std::optional<ExifBlock::Field> ExifBlock::field(std::uint16_t tag, IfdKind ifd) const {
  const auto& entries = ifds_[static_cast<std::size_t>(ifd)];
  // The first of duplicate tags wins.
  const auto it = std::ranges::find(entries, tag, &Entry::tag);
  if (it == entries.end()) return std::nullopt;
  const std::uint64_t bytes = type_size(it->type) * it->count;
  // Tested before the buffer is allocated, as the count comes straight from the data.
  if (bytes > max_value_bytes) return std::nullopt;
  // The field points at the entry inside ifds_, so it must not outlive the block or a change to
  // that list.
  Field f{&*it, std::vector<std::uint8_t>(bytes)};
  if (!source_->read(start_ + it->value_offset, f.bytes)) return std::nullopt;
  return f;
}

std::optional<std::string> ExifBlock::render(std::uint16_t tag, IfdKind ifd) const {
  const auto f = field(tag, ifd);
  if (!f) return std::nullopt;
  const ByteOrder order{little_endian_};
  // The cases cover every type to which type_size gives a size; a new type has to be added in both
  // places.
  switch (f->entry->type) {
    case ascii_type:
    case utf8_type:
      return render_text(f->bytes);
    case byte_type:
    case undefined_type:
      return join_numbers<std::uint8_t>(f->bytes, order);
    case sbyte_type:
      return join_numbers<std::int8_t>(f->bytes, order);
    case short_type:
      return join_numbers<std::uint16_t>(f->bytes, order);
    case sshort_type:
      return join_numbers<std::int16_t>(f->bytes, order);
    case long_type:
    case ifd_type:
      return join_numbers<std::uint32_t>(f->bytes, order);
    case slong_type:
      return join_numbers<std::int32_t>(f->bytes, order);
    case rational_type:
      return join_fractions<std::uint32_t>(f->bytes, order);
    case srational_type:
      return join_fractions<std::int32_t>(f->bytes, order);
    case float_type:
      return join_numbers<float>(f->bytes, order);
    case double_type:
      return join_numbers<double>(f->bytes, order);
    default:
      return std::nullopt;
  }
}

std::optional<std::vector<Rational>> ExifBlock::rationals(std::uint16_t tag, IfdKind ifd) const {
  const auto f = field(tag, ifd);
  // Signed rationals are refused too, as the values below are read as unsigned.
  if (!f || f->entry->type != rational_type) return std::nullopt;
  std::vector<Rational> values;
  // Three fractions take 24 bytes, read at i = 0, 8 and 16, with the numerator first.
  for (std::size_t i = 0; i + 8 <= f->bytes.size(); i += 8) {
    values.push_back(
        {u32(std::span(f->bytes).subspan(i)), u32(std::span(f->bytes).subspan(i + 4))});
  }
  return values;
}

ExifFields extract_exif_fields(const ExifBlock& block, const LocalZone& zone) {
  ExifFields fields;
  constexpr std::array<std::pair<std::uint16_t, IfdKind>, 3> date_tags{{
      {0x9003, IfdKind::exif},  // DateTimeOriginal
      {0x9004, IfdKind::exif},  // DateTimeDigitized
      {0x0132, IfdKind::tiff},  // DateTime
  }};
  // Order is preference. A tag whose text does not parse as a date does not end the search; the
  // next one is tried. The text is passed on with the quotes render_text put around it.
  for (const auto& [tag, ifd] : date_tags) {
    if (const auto text = block.render(tag, ifd)) {
      fields.date = parse_capture_datetime(*text, zone);
      if (fields.date) break;
    }
  }

  fields.device = device_label(render_unquoted(block, 0x010F, IfdKind::tiff),
                               render_unquoted(block, 0x0110, IfdKind::tiff));

  auto latitude = gps_degrees(block, 2);
  auto longitude = gps_degrees(block, 4);
  // Half a position is useless, so both coordinates must be readable.
  if (latitude && longitude) {
    const std::string latitude_ref = gps_reference(block, 1, "N");
    const std::string longitude_ref = gps_reference(block, 3, "E");
    // The stored fractions are unsigned, so the hemisphere letter alone gives the sign: 33.5 with
    // "S" becomes -33.5.
    if (latitude_ref.starts_with('S')) *latitude = -*latitude;
    if (longitude_ref.starts_with('W')) *longitude = -*longitude;
    fields.gps = valid_gps(*latitude, *longitude);
  }
  return fields;
}

ExifFields read_exif_from_tiff_bytes(std::span<const std::uint8_t> tiff, const LocalZone& zone) {
  // Must live until the fields are extracted, because the block reads values through it. The
  // result owns its data and keeps no tie to it.
  const MemorySource source(tiff);
  const auto block = ExifBlock::parse(source, 0, tiff.size());
  return block ? extract_exif_fields(*block, zone) : ExifFields{};
}

}  // namespace pixmoor::metadata
