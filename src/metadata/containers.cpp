/*
 * Finds the EXIF block of an image file and hands its byte range to ExifBlock::parse. The opening
 * bytes choose the container, and a finder for that container walks its segments, chunks or boxes
 * and returns a range, or none when the structure breaks off or holds no EXIF. HEIF takes two
 * steps: one table gives the item's id, another its place in the file. Lengths read from the file
 * are checked against the space left before they are used to step onward.
 */
#include <algorithm>
#include <cstring>
#include <map>

#include "metadata/checked.hpp"
#include "metadata/reader.hpp"

namespace pixmoor::metadata {
namespace {

// An iinf or iloc box is read into memory whole, so one longer than this is passed over unread.
constexpr std::uint64_t max_heif_table_bytes = 4 * 1024 * 1024;
constexpr std::uint64_t min_heif_exif_item = 10;
constexpr std::uint64_t max_heif_exif_item = 4 * 1024 * 1024;

// A place in the file as absolute offset and length. It carries no check of its own; whoever fills
// it in has to test it against the file size.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// N counts the literal's closing zero, hence N - 1. Comparing by length rather than as C strings
// lets prefixes with zeros inside, such as "MM\0*", match in full.
template <std::size_t N>
bool starts_with(std::span<const std::uint8_t> bytes, const char (&prefix)[N]) {
  return bytes.size() >= N - 1 && std::memcmp(bytes.data(), prefix, N - 1) == 0;
}

std::optional<std::vector<std::uint8_t>> read_bytes(const ByteSource& source, std::uint64_t start,
                                                    std::uint64_t length) {
  // Checked before the vector is made, so a length larger than the file never causes an
  // allocation.
  if (!range_fits(start, length, source.size())) return std::nullopt;
  std::vector<std::uint8_t> bytes(length);
  if (!source.read(start, bytes)) return std::nullopt;
  return bytes;
}

template <class T>
std::optional<T> read_be(const ByteSource& source, std::uint64_t offset) {
  std::array<std::uint8_t, sizeof(T)> bytes{};
  if (!source.read(offset, bytes)) return std::nullopt;
  return load_be<T>(bytes.data());
}

// Big-endian fields of a box read into memory, each read checked against its end.
class BoxReader {
 public:
  explicit BoxReader(std::span<const std::uint8_t> bytes, std::size_t position = 0)
      : bytes_(bytes), position_(position) {}

  // An unsigned value of `width` bytes (0 gives 0); none past the end or wider than 64 bits.
  std::optional<std::uint64_t> uint(std::size_t width) {
    // A failed read leaves the position where it was. A width of 0 succeeds and moves nothing,
    // which is how fields absent from an iloc box read as 0.
    if (width > 8 || !range_fits(position_, width, bytes_.size())) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = value << 8 | bytes_[position_ + i];
    position_ += width;
    return value;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_;
};

// The id of the first "Exif" item of an `iinf` box.
std::optional<std::uint32_t> exif_item_id(std::span<const std::uint8_t> iinf) {
  if (iinf.size() < 6) return std::nullopt;
  const std::uint8_t version = iinf[0];
  if (version != 0 && iinf.size() < 8) return std::nullopt;
  const std::uint64_t count =
      version == 0 ? load_be<std::uint16_t>(&iinf[4]) : load_be<std::uint32_t>(&iinf[4]);
  // Version 0 has a 16-bit count and entries from byte 6; other versions have a 32-bit count and
  // entries from byte 8.
  std::uint64_t p = version == 0 ? 6 : 8;
  // The count is only an upper limit. Since p never passes the end of the box, the subtraction
  // cannot wrap, and the loop stops once no entry header fits.
  for (std::uint64_t i = 0; i < count && iinf.size() - p >= 8; ++i) {
    const std::uint64_t size = load_be<std::uint32_t>(&iinf[p]);
    if (size < 8 || size > iinf.size() - p) break;
    const auto entry = iinf.subspan(p, size);
    // Version 2 keeps a 16-bit id at byte 12 and the type in bytes 16 to 19. Version 3 has a
    // 32-bit id, which moves the type to bytes 18 to 21 and needs the longer size check below.
    if (size > 19 && load_be<std::uint32_t>(&entry[4]) == fourcc("infe")) {
      const std::uint8_t infe_version = entry[8];
      if (infe_version == 2 && load_be<std::uint32_t>(&entry[16]) == fourcc("Exif"))
        return load_be<std::uint16_t>(&entry[12]);
      if (infe_version >= 3 && size > 21 && load_be<std::uint32_t>(&entry[18]) == fourcc("Exif"))
        return load_be<std::uint32_t>(&entry[12]);
    }
    p += size;
  }
  return std::nullopt;
}

// Item id -> the file range of its first extent, for items stored in the file itself
// (construction method 0). An offset that overflows gives the item no location.
std::map<std::uint32_t, ByteRange> item_locations(std::span<const std::uint8_t> iloc) {
  std::map<std::uint32_t, ByteRange> locations;
  if (iloc.size() < 8) return locations;
  const std::uint8_t version = iloc[0];
  if (version == 2 && iloc.size() < 10) return locations;
  // Each half byte is a field width in bytes: 0x44 means 4-byte offsets and 4-byte lengths, and
  // 0x40 means that lengths are absent and read as 0.
  const std::size_t offset_size = iloc[4] >> 4;
  const std::size_t length_size = iloc[4] & 0x0F;
  const std::size_t base_offset_size = iloc[5] >> 4;
  const std::size_t index_size = (version == 1 || version == 2) ? iloc[5] & 0x0F : 0;
  const std::size_t id_size = version > 1 ? 4 : 2;

  BoxReader r(iloc, 6);
  const auto item_count = r.uint(id_size);
  if (!item_count) return locations;
  // A huge count cannot keep this running, because each item uses up bytes and the reader fails at
  // the end of the box. Items located before that point are kept.
  for (std::uint64_t item = 0; item < *item_count; ++item) {
    const auto id = r.uint(id_size);
    if (!id) break;
    std::uint64_t method = 0;
    if (version == 1 || version == 2) {
      const auto method_bytes = r.uint(2);
      if (!method_bytes) break;
      method = *method_bytes & 0x0F;
    }
    const auto data_reference = r.uint(2);
    const auto base_offset = r.uint(base_offset_size);
    const auto extent_count = r.uint(2);
    if (!data_reference || !base_offset || !extent_count) return locations;
    // Extents of zero width are all alike: reading one stands for reading them all.
    const bool empty_extents = index_size + offset_size + length_size == 0;
    const std::uint64_t extents_to_read =
        empty_extents ? std::min<std::uint64_t>(*extent_count, 1) : *extent_count;
    for (std::uint64_t e = 0; e < extents_to_read; ++e) {
      const auto index = r.uint(index_size);
      const auto offset = r.uint(offset_size);
      const auto length = r.uint(length_size);
      if (!index || !offset || !length) return locations;
      // Later extents are still read, though not stored, because the next item begins after them.
      if (e == 0 && method == 0) {
        if (const auto start = checked_add(*base_offset, *offset)) {
          locations[static_cast<std::uint32_t>(*id)] = ByteRange{*start, *length};
        } else {
          locations.erase(static_cast<std::uint32_t>(*id));
        }
      }
    }
  }
  return locations;
}

// The TIFF block inside the EXIF item that one `meta` box names.
std::optional<ByteRange> meta_exif_tiff_block(const ByteSource& file, std::uint64_t start,
                                              std::uint64_t end) {
  std::optional<std::uint32_t> exif_id;
  std::map<std::uint32_t, ByteRange> locations;
  // The two tables may come in either order, so both are collected first and joined after the
  // walk. If a table occurs twice, the last one read counts.
  for_each_box(file, start, end, [&](const BoxHeader& box) {
    const bool wanted = box.type == fourcc("iinf") || box.type == fourcc("iloc");
    const std::uint64_t length = box.end - box.content_start;
    if (!wanted || length > max_heif_table_bytes) return;
    const auto content = read_bytes(file, box.content_start, length);
    if (!content) return;
    if (box.type == fourcc("iinf")) {
      exif_id = exif_item_id(*content);
    } else {
      locations = item_locations(*content);
    }
  });
  if (!exif_id) return std::nullopt;
  const auto location = locations.find(*exif_id);
  if (location == locations.end()) return std::nullopt;
  const ByteRange item = location->second;
  if (item.length < min_heif_exif_item || item.length > max_heif_exif_item ||
      !range_fits(item.start, item.length, file.size()))
    return std::nullopt;
  // The item begins with the offset of the TIFF header, counted from the end of that field.
  const auto tiff_offset = read_be<std::uint32_t>(file, item.start);
  // Widened to 64 bits so the sum cannot wrap. The 12 covers the 4-byte offset field and at least
  // 8 bytes of TIFF. An item at 1000 of length 500 with offset 6 gives a block at 1010 of length
  // 490.
  if (!tiff_offset || item.length < std::uint64_t{*tiff_offset} + 12) return std::nullopt;
  return ByteRange{item.start + 4 + *tiff_offset, item.length - 4 - *tiff_offset};
}

// The first top-level `meta` whose EXIF item can be found gives the block.
std::optional<ByteRange> heif_exif_tiff_block(const ByteSource& file) {
  std::optional<ByteRange> block;
  for_each_box(file, 0, file.size(), [&](const BoxHeader& box) {
    if (box.type != fourcc("meta") || box.end - box.content_start < 4) return true;
    // The children follow the full box's version and flags.
    block = meta_exif_tiff_block(file, box.content_start + 4, box.end);
    // Turns false once a block is found, so that a later `meta` does not replace it.
    return !block;
  });
  return block;
}

// Joins the finders to the parser: no range means no block, and the parser is not called.
std::optional<ExifBlock> parse_range(const ByteSource& file, std::optional<ByteRange> range) {
  if (!range) return std::nullopt;
  return ExifBlock::parse(file, range->start, range->length);
}

// A PNG or WebP EXIF chunk may still carry the "Exif\0\0" prefix of JPEG's APP1.
ByteRange without_exif_prefix(const ByteSource& file, ByteRange chunk) {
  // The prefix has to go because the block must start at the TIFF header. A chunk at 100 of length
  // 50 becomes 106 and 44; a chunk without the prefix is returned unchanged.
  std::array<std::uint8_t, 6> prefix{};
  if (chunk.length >= prefix.size() && file.read(chunk.start, prefix) &&
      starts_with(prefix, "Exif\0\0"))
    return {chunk.start + prefix.size(), chunk.length - prefix.size()};
  return chunk;
}

// Walks the marker segments from just after the two-byte start marker up to the first EXIF
// segment. Anything other than 0xFF where a marker is due ends the search.
std::optional<ByteRange> jpeg_exif_block(const ByteSource& file) {
  std::uint64_t p = 2;
  while (true) {
    auto byte = read_be<std::uint8_t>(file, p);
    if (!byte || *byte != 0xFF) return std::nullopt;
    while (byte && *byte == 0xFF) byte = read_be<std::uint8_t>(file, ++p);  // fill bytes
    if (!byte) return std::nullopt;
    const std::uint8_t marker = *byte;
    ++p;
    // These markers stand alone with no length field, so the next marker follows directly.
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;  // image data or end: no EXIF
    const auto length = read_be<std::uint16_t>(file, p);
    if (!length || *length < 2) return std::nullopt;
    // The stored length includes its own two bytes. A length of 8 at p = 20 gives 6 payload bytes
    // from 22, and the next marker is at 28.
    const ByteRange payload{p + 2, std::uint64_t{*length} - 2};
    if (!range_fits(payload.start, payload.length, file.size())) return std::nullopt;
    std::array<std::uint8_t, 6> prefix{};
    // The marker alone is not enough, since XMP is also stored in APP1 segments; the prefix tells
    // them apart.
    if (marker == 0xE1 && payload.length >= prefix.size() && file.read(payload.start, prefix) &&
        starts_with(prefix, "Exif\0\0"))
      return ByteRange{payload.start + prefix.size(), payload.length - prefix.size()};
    p += *length;
  }
}

// Starts after the 8-byte signature. A 13-byte chunk at 8 has its data at 16, and with the 4-byte
// CRC the next chunk is at 33.
std::optional<ByteRange> png_exif_block(const ByteSource& file) {
  for (std::uint64_t p = 8;;) {
    const auto length = read_be<std::uint32_t>(file, p);
    const auto type = read_be<std::uint32_t>(file, p + 4);
    if (!length || !type || *type == fourcc("IEND")) return std::nullopt;
    const ByteRange data{p + 8, *length};
    if (!range_fits(data.start, data.length, file.size())) return std::nullopt;
    if (*type == fourcc("eXIf")) return without_exif_prefix(file, data);
    p = data.start + data.length + 4;  // and the CRC
  }
}

// Starts after the 12-byte RIFF header. Lengths are little-endian, while the chunk name is loaded
// big-endian to match fourcc. A 5-byte chunk at 12 has data at 20 and is followed by one at 26.
std::optional<ByteRange> webp_exif_block(const ByteSource& file) {
  for (std::uint64_t p = 12;;) {
    std::array<std::uint8_t, 8> header{};
    if (!file.read(p, header)) return std::nullopt;
    const ByteRange data{p + 8, load_le<std::uint32_t>(header.data() + 4)};
    if (!range_fits(data.start, data.length, file.size())) return std::nullopt;
    if (load_be<std::uint32_t>(header.data()) == fourcc("EXIF"))
      return without_exif_prefix(file, data);
    p = data.start + data.length + (data.length & 1);  // chunks are padded to an even size
  }
}

}  // namespace

std::optional<ExifBlock> read_exif_container(const ByteSource& file) {
  std::array<std::uint8_t, 12> head{};
  // Cut to the file size, because a read past the end fails as a whole; a shorter file is still
  // compared with the prefixes that fit.
  const auto head_length = std::min<std::uint64_t>(head.size(), file.size());
  if (!file.read(0, std::span(head).first(head_length))) return std::nullopt;
  const auto h = std::span<const std::uint8_t>(head).first(head_length);

  // A TIFF-based file is itself the block, so its offsets count from the start of the file.
  if (starts_with(h, "II*\0") || starts_with(h, "MM\0*") || starts_with(h, "IIU\0"))
    return ExifBlock::parse(file, 0, file.size());
  if (starts_with(h, "\xFF\xD8")) return parse_range(file, jpeg_exif_block(file));
  if (starts_with(h, "\x89PNG\r\n\x1A\n")) return parse_range(file, png_exif_block(file));
  if (starts_with(h, "RIFF") && h.size() == 12 && std::memcmp(&h[8], "WEBP", 4) == 0)
    return parse_range(file, webp_exif_block(file));
  // The name stands at byte 4 because the box's size comes before it.
  if (h.size() >= 8 && std::memcmp(&h[4], "ftyp", 4) == 0)
    return parse_range(file, heif_exif_tiff_block(file));
  return std::nullopt;
}

// Goes straight to the HEIF search without looking at the file's opening bytes. No block, or one
// that does not parse, gives empty fields rather than an error.
ExifFields read_heif_exif(const ByteSource& file, const LocalZone& zone) {
  const auto block = parse_range(file, heif_exif_tiff_block(file));
  return block ? extract_exif_fields(*block, zone) : ExifFields{};
}

}  // namespace pixmoor::metadata
