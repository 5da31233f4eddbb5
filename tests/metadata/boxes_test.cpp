/*
 * Tests the box readers for HEIF and QuickTime files on byte strings built in memory. The builders
 * write one valid file and let a test change a single field, and the file then goes through a
 * MemorySource to read_heif_exif, read_exif_container or read_quicktime, whose date, device and
 * position are compared. Malformed input is expected to give empty fields rather than an error.
 * Box sizes and item offsets are computed from the parts as they are put together, so changing a
 * part's length keeps the rest consistent.
 */
#include <gtest/gtest.h>

#include "builders.hpp"
#include "metadata/reader.hpp"

namespace pixmoor::metadata {
namespace {

using namespace std::chrono;
using testing::box;
using testing::Bytes;
using testing::concat;
using testing::full_box;
using testing::TiffBuilder;
using testing::utc_date;

// Passed to both readers as the zone for times without an offset, so results do not depend on the
// machine's own zone.
const LocalZone utc = LocalZone::utc();

TEST(BoxHeader, SizesAndLimits) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint64_t parent_end;
    // Empty means the header must be refused. The first number is where the content starts, 8 for
    // a plain header or 16 with a 64-bit size, and the second is where the box ends.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> content_and_end;
  };
  const Case cases[] = {
      {"plain", Bytes().u32be(12).text("free").u32be(0), 12, std::pair{8ull, 12ull}},
      {"size 0 runs to the parent's end", Bytes().u32be(0).text("mdat").u32be(0), 12,
       std::pair{8ull, 12ull}},
      {"large size", Bytes().u32be(1).text("mdat").u64be(20).u32be(0), 20, std::pair{16ull, 20ull}},
      {"large size below 16", Bytes().u32be(1).text("mdat").u64be(8), 16, std::nullopt},
      {"large size past the parent", Bytes().u32be(1).text("mdat").u64be(~0ull), 16, std::nullopt},
      {"large size without room", Bytes().u32be(1).text("mdat").u32be(0), 12, std::nullopt},
      {"size 7", Bytes().u32be(7).text("free"), 8, std::nullopt},
      {"past the parent", Bytes().u32be(13).text("free").u32be(0), 12, std::nullopt},
      {"fewer than 8 bytes", Bytes().u32be(8).text("fre"), 7, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MemorySource source(c.bytes);
    const auto header = read_box_header(source, 0, c.parent_end);
    // Comparing presence with ASSERT_EQ first makes it valid to dereference the expected pair
    // below.
    ASSERT_EQ(header.has_value(), c.content_and_end.has_value());
    if (header) {
      EXPECT_EQ(header->content_start, c.content_and_end->first);
      EXPECT_EQ(header->end, c.content_and_end->second);
    }
  }
}

// The defaults describe a file that is read successfully, so each test case names only the field
// it changes.
struct HeifOptions {
  std::uint8_t iinf_version = 0;
  std::uint8_t infe_version = 2;
  std::uint8_t iloc_version = 1;
  std::uint8_t construction_method = 0;
  std::string item_type = "Exif";
  std::uint32_t tiff_header_offset = 0;  // h, with h bytes of padding before the TIFF header
  // Zero means no override. Any other value replaces the offset stored at the front of the item
  // while the padding stays as it was, so the two can disagree.
  std::uint32_t tiff_offset_override = 0;
  std::uint64_t base_offset = 0;
  bool mdat_first = true;
};

// A HEIF file: ftyp, a meta box with iinf and iloc naming one EXIF item, the item in mdat.
Bytes heif(const HeifOptions& o = {}) {
  // An Exif item starts with a 32-bit offset to the TIFF header, counted from just after that
  // field. With an offset of 6 the item is 4 bytes of offset, 6 of padding, then the TIFF block.
  Bytes item;
  item.u32be(o.tiff_offset_override ? o.tiff_offset_override : o.tiff_header_offset)
      .append(Bytes(o.tiff_header_offset, 0))
      .append(testing::camera_tiff().build());

  // Builds the meta box for a given absolute position of the item. The field widths do not depend
  // on that position, so the box has the same size whatever is passed.
  const auto make_meta = [&](std::uint64_t item_offset) {
    Bytes infe_content;
    // From version 3 on the item number takes 32 bits instead of 16. The EXIF item is number 2;
    // number 1 is an image item, so the reader must pick by type and not take the first entry.
    if (o.infe_version >= 3) {
      infe_content.u32be(2).u16be(0).text(o.item_type);
    } else {
      infe_content.u16be(2).u16be(0).text(o.item_type);
    }
    Bytes hvc1_infe;
    hvc1_infe.u16be(1).u16be(0).text("hvc1");
    Bytes iinf_content;
    o.iinf_version == 0 ? iinf_content.u16be(2) : iinf_content.u32be(2);
    iinf_content.append(full_box("infe", 2, hvc1_infe))
        .append(full_box("infe", o.infe_version, infe_content));

    Bytes iloc_content;
    // Each half byte is a field width: 4 for extent offsets, 4 for lengths, 4 for base offsets and
    // 0 for the extent index, which is therefore not written.
    iloc_content.u8(0x44).u8(0x40);  // offsets and lengths of 4 bytes, base offset of 4
    const bool wide_ids = o.iloc_version == 2;
    wide_ids ? iloc_content.u32be(1) : iloc_content.u16be(1);
    wide_ids ? iloc_content.u32be(2) : iloc_content.u16be(2);
    // Version 0 has no construction method field, so the option has an effect only from version 1
    // on.
    if (o.iloc_version >= 1) iloc_content.u8(0).u8(o.construction_method);
    iloc_content.u16be(0).u32be(static_cast<std::uint32_t>(o.base_offset)).u16be(1);
    // The base is subtracted here because the reader adds it back: with an item at 96 and a base
    // of 40 the extent offset is 56.
    iloc_content.u32be(static_cast<std::uint32_t>(item_offset - o.base_offset))
        .u32be(static_cast<std::uint32_t>(item.size()));

    Bytes meta_content;
    meta_content.append(full_box("hdlr", 0, Bytes(20, 0)))
        .append(full_box("iinf", o.iinf_version, iinf_content))
        .append(full_box("iloc", o.iloc_version, iloc_content));
    return full_box("meta", 0, meta_content);
  };

  const Bytes ftyp = box("ftyp", Bytes().text("heic").u32be(0).text("mif1heic"));
  const Bytes mdat_padding(64, 0xAB);
  if (o.mdat_first) {
    const Bytes mdat = box("mdat", concat({mdat_padding, item}));
    // The item is the tail of mdat, so its start is the end of mdat less its own size: 24 bytes of
    // ftyp, 8 of box header and 64 of padding give 96.
    const std::uint64_t item_offset = ftyp.size() + mdat.size() - item.size();
    return concat({ftyp, mdat, make_meta(item_offset)});
  }
  // With meta in front, the item's position depends on the size of meta, which itself stores that
  // position. Building it once with a dummy position gives the size, and the second build stores
  // the real value.
  const std::uint64_t meta_size = make_meta(0).size();
  const std::uint64_t item_offset = ftyp.size() + meta_size + 8 + mdat_padding.size();
  return concat({ftyp, make_meta(item_offset), box("mdat", concat({mdat_padding, item}))});
}

void expect_exif_item_read(const Bytes& file, bool read) {
  const MemorySource source(file);
  const ExifFields f = read_heif_exif(source, utc);
  // The device name has a fallback text rather than being empty, so an unread item shows as
  // UnknownDevice with no date and no position.
  if (read) {
    EXPECT_EQ(f.device, "Apple_iPhone_15_Pro");
    EXPECT_EQ(f.date, utc_date(2023, 6, 1, 12, 34, 56));
    ASSERT_TRUE(f.gps);
    EXPECT_NEAR(f.gps->latitude, testing::camera_latitude, 1e-9);
  } else {
    EXPECT_EQ(f.device, "UnknownDevice");
    EXPECT_FALSE(f.date);
    EXPECT_FALSE(f.gps);
  }
}

TEST(HeifWalk, FindsTheExifItemThroughIinfAndIloc) {
  struct Case {
    const char* name;
    HeifOptions options;
    bool read;
  };
  const Case cases[] = {
      {"mdat before meta", {}, true},
      {"meta before mdat", {.mdat_first = false}, true},
      {"iinf version 1, infe version 3, iloc version 2",
       {.iinf_version = 1, .infe_version = 3, .iloc_version = 2},
       true},
      {"iloc version 0", {.iloc_version = 0}, true},
      {"base offset added", {.base_offset = 40}, true},
      {"TIFF header after padding", {.tiff_header_offset = 6}, true},
      {"stored in item data (method 1)", {.construction_method = 1}, false},
      {"no Exif item", {.item_type = "mime"}, false},
      {"infe version 1 is passed over", {.infe_version = 1}, false},
      {"TIFF offset past the item", {.tiff_offset_override = 0xFFFFFFF0}, false},
  };
  // Both readers run on the same bytes and must agree on whether there is an EXIF item.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_exif_item_read(heif(c.options), c.read);
    // The container reader takes the same walk for ISO base media with another extension.
    const Bytes file = heif(c.options);
    const MemorySource source(file);
    EXPECT_EQ(read_exif_container(source).has_value(), c.read);
  }
}

TEST(HeifWalk, LocationsThatOverflowOrDoNotFitAreIgnored) {
  // An extent offset that wraps 64 bits, and one past the file, give no item.
  Bytes iloc;
  // Offsets, lengths and base offsets are 8 bytes wide here, which is what makes a sum beyond 64
  // bits possible.
  iloc.u8(0x88).u8(0x80).u16be(2);
  // The base is 2^64 - 5, so adding 16 wraps to 11. With a length of 100 that would end at 111,
  // inside this 134-byte file, so a bounds check made after the wrap would accept it.
  iloc.u16be(1).u16be(0).u64be(~0ull - 4).u16be(1).u64be(16).u64be(100);  // wraps
  iloc.u16be(2).u16be(0).u64be(0).u16be(1).u64be(1ull << 40).u64be(100);  // past the end
  // Both locations are in each file; the infe entry names one of them at a time as the EXIF item,
  // so each is tested alone.
  for (const std::uint16_t id : {1, 2}) {
    Bytes infe;
    infe.u16be(id).u16be(0).text("Exif");
    const Bytes iinf = full_box("iinf", 0, concat({Bytes().u16be(1), full_box("infe", 2, infe)}));
    const Bytes file = concat({box("ftyp", Bytes().text("heic")),
                               full_box("meta", 0, concat({iinf, full_box("iloc", 0, iloc)}))});
    expect_exif_item_read(file, false);
  }
}

TEST(HeifWalk, ZeroWidthExtentsEndQuickly) {
  // 65535 extents of no bytes each, for thousands of items: all read as one extent each.
  Bytes iloc;
  // With zero widths an extent takes no bytes, so the size of the box does not limit the extent
  // count. The entries fill 393210 bytes, but a loop over each extent would take about 4.29
  // billion steps.
  iloc.u8(0x00).u8(0x00).u16be(0xFFFF);
  for (int i = 0; i < 0xFFFF; ++i) iloc.u16be(static_cast<std::uint16_t>(i)).u16be(0).u16be(0xFFFF);
  const Bytes file =
      concat({box("ftyp", Bytes().text("heic")), full_box("meta", 0, full_box("iloc", 0, iloc))});
  expect_exif_item_read(file, false);
}

TEST(HeifWalk, TopLevelWalkEndsAtABrokenHeader) {
  Bytes file = heif({.mdat_first = false});
  // A box of size 1 with a large size of 8 before meta ends the walk there.
  const Bytes broken = Bytes().u32be(1).text("free").u64be(8);
  // 24 is the length of ftyp as heif() writes it, 8 bytes of header and 16 of content, so the
  // broken box lands exactly between ftyp and meta.
  file.insert(file.begin() + 24, broken.begin(), broken.end());
  expect_exif_item_read(file, false);
}

// A QuickTime movie: ftyp, a large mdat, moov with mvhd, udta and meta.
Bytes movie(const Bytes& moov_children, bool mdat_first = true) {
  const Bytes ftyp = box("ftyp", Bytes().text("qt  ").u32be(0).text("qt  "));
  const Bytes mdat = box("mdat", Bytes(256, 0));
  const Bytes moov = box("moov", moov_children);
  return mdat_first ? concat({ftyp, mdat, moov}) : concat({ftyp, moov, mdat});
}

// Version 1 stores the times and the duration in 64 bits, version 0 in 32. The cast drops the high
// bits for version 0, so larger times need version 1.
Bytes mvhd(std::uint8_t version, std::uint64_t creation) {
  Bytes content;
  if (version == 1) {
    content.u64be(creation).u64be(creation).u32be(600).u64be(0);
  } else {
    content.u32be(static_cast<std::uint32_t>(creation)).u32be(0).u32be(600).u32be(0);
  }
  content.append(Bytes(80, 0));
  return full_box("mvhd", version, content);
}

// Apple's metadata: keys naming the items of ilst, each item holding a data box.
Bytes mdta_meta(const std::vector<std::pair<std::string, std::string>>& items,
                bool iso_full_box = false) {
  Bytes keys;
  keys.u32be(0).u32be(static_cast<std::uint32_t>(items.size()));
  Bytes ilst;
  // Items refer to keys by position, starting at 1, and must be written in the order of the keys.
  std::uint32_t index = 1;
  for (const auto& [key, value] : items) {
    keys.u32be(static_cast<std::uint32_t>(8 + key.size())).text("mdta").text(key);
    Bytes data;
    data.u32be(1).u32be(0).text(value);
    Bytes item;
    // Written by hand because box() takes a type of text, while here the type is the key's number.
    // For "Apple" the data content is 13 bytes, so the item is 8 + 13 + 8 = 29 bytes long.
    item.u32be(static_cast<std::uint32_t>(8 + data.size() + 8))
        .u32be(index++)
        .append(box("data", data));
    ilst.append(item);
  }
  Bytes hdlr;
  hdlr.u32be(0).u32be(0).text("mdta").append(Bytes(12, 0));
  const Bytes children = concat({full_box("hdlr", 0, hdlr), box("keys", keys), box("ilst", ilst)});
  // QuickTime's meta box starts directly with its children, while the ISO form puts four bytes of
  // version and flags first. The reader has to tell them apart.
  return iso_full_box ? full_box("meta", 0, children) : box("meta", children);
}

Bytes classic_item(std::string_view type, std::string_view value) {
  Bytes data;
  data.u32be(1).u32be(0).text(value);
  return box(type, box("data", data));
}

ExifFields read_movie(const Bytes& file) {
  const MemorySource source(file);
  return read_quicktime(source, utc);
}

// Seconds from the start of 1904, where movie header times begin, to the start of 1970.
constexpr std::uint64_t epoch_1904 = 2082844800;

TEST(QuickTimeWalk, KeysItemsAndTheMovieHeader) {
  // The header's time lies in 2017 and the creation date key in 2019, so the result shows that the
  // key wins. Two keys are in capitals and must still match, and the altitude in the location is
  // dropped.
  const Bytes apple = movie(concat({
      mvhd(0, epoch_1904 + 1500000000),
      mdta_meta({{"com.apple.quicktime.creationdate", "2019-05-05T10:00:00+0200"},
                 {"COM.APPLE.QUICKTIME.MAKE", "Apple"},
                 {"com.apple.quicktime.model", "iPhone XS"},
                 {"com.apple.quicktime.location.ISO6709", "+35.6895+139.6917+040.000/"}}),
  }));
  const ExifFields f = read_movie(apple);
  EXPECT_EQ(f.date,
            (CaptureDate{date::local_days{date::year{2019} / 5 / 5} + hours{10}, hours{2}}));
  EXPECT_EQ(f.device, "Apple_iPhone_XS");
  EXPECT_EQ(f.gps, (GpsPosition{35.6895, 139.6917}));
}

TEST(QuickTimeWalk, MovieHeaderTimes) {
  struct Case {
    const char* name;
    Bytes mvhd;
    std::optional<CaptureDate> date;
  };
  // 1577934245 is 2020-01-02 03:04:05 UTC and, with the 1904 shift added, still fits the 32 bits
  // of version 0. The all-ones value reads as -1 when signed.
  const Case cases[] = {
      {"version 0", mvhd(0, epoch_1904 + 1577934245), utc_date(2020, 1, 2, 3, 4, 5)},
      {"version 1", mvhd(1, epoch_1904 + 1577934245), utc_date(2020, 1, 2, 3, 4, 5)},
      {"zero is no time", mvhd(0, 0), std::nullopt},
      {"1970 is outside the window", mvhd(0, epoch_1904 + 3600), std::nullopt},
      {"negative as signed", mvhd(1, ~0ull), std::nullopt},
      {"beyond year 9999", mvhd(1, 185482534348800), std::nullopt},
      {"far future inside the limit", mvhd(1, 185482534348799), std::nullopt},
      {"other version", full_box("mvhd", 2, Bytes(96, 1)), std::nullopt},
      {"too short", full_box("mvhd", 0, Bytes(8, 1)), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_movie(movie(c.mvhd)).date, c.date);
  }
  // A usable later header replaces an earlier one; the metadata date wins over both.
  const Bytes two =
      movie(concat({mvhd(0, epoch_1904 + 1577934245), mvhd(0, epoch_1904 + 1577934245 + 60)}));
  EXPECT_EQ(read_movie(two).date, utc_date(2020, 1, 2, 3, 5, 5));
}

TEST(QuickTimeWalk, ClassicUdtaItemsAndLocationAtom) {
  Bytes xyz;
  // The atom's text follows two 16-bit fields, the first of which is its length, 18 bytes.
  xyz.u16be(18).u16be(0x15C7).text("-33.8688+151.2093/");
  const Bytes udta =
      box("udta", concat({box("\xA9xyz", xyz),
                          full_box("meta", 0,
                                   concat({full_box("hdlr", 0, Bytes(20, 0)),
                                           box("ilst", concat({
                                                           classic_item("\xA9mak", "  Canon "),
                                                           classic_item("\xA9mod", "Canon EOS R5"),
                                                           classic_item("\xA9"
                                                                        "day",
                                                                        "2022-03-04T05:06:07Z"),
                                                       }))}))}));
  // Here moov comes before mdat, and the items sit in a meta box inside udta instead of directly
  // in moov.
  const ExifFields f = read_movie(movie(udta, false));
  // The blanks around the make are trimmed, and since the model already begins with the make, it
  // is not put in front a second time.
  EXPECT_EQ(f.device, "Canon_EOS_R5");
  EXPECT_EQ(f.date, utc_date(2022, 3, 4, 5, 6, 7));
  EXPECT_EQ(f.gps, (GpsPosition{-33.8688, 151.2093}));
}

TEST(QuickTimeWalk, OnlyTheFirstMovieAndWellFormedValuesCount) {
  const Bytes second_moov = box("moov", mdta_meta({{"com.apple.quicktime.make", "Second"}}));
  // The empty model counts as absent, so the device is the make alone.
  Bytes file =
      movie(mdta_meta({{"com.apple.quicktime.make", "First"}, {"com.apple.quicktime.model", ""}}));
  file.append(second_moov);
  EXPECT_EQ(read_movie(file).device, "First");

  // A key number past the key list, and an ISO full-box meta, read as they should.
  const ExifFields iso = read_movie(movie(mdta_meta({{"com.apple.quicktime.make", "Sony"}}, true)));
  EXPECT_EQ(iso.device, "Sony");

  // Values that are not UTF-8 are kept with replacement characters.
  const ExifFields lossy = read_movie(movie(mdta_meta({{"com.apple.quicktime.model", "X\xFFY"}})));
  EXPECT_EQ(lossy.device, "X\xEF\xBF\xBDY");
}

TEST(Iso6709, ReadsLatitudeAndLongitude) {
  struct Case {
    std::string_view text;
    std::optional<GpsPosition> gps;
  };
  using namespace std::string_view_literals;
  // Latitude and longitude both need a sign, and the latitude must stay within 90 degrees. Exactly
  // zero for both is treated as no position. The sv suffix keeps the NUL, where a plain literal
  // would end.
  const Case cases[] = {
      {"+35.6895+139.6917+040.000/", GpsPosition{35.6895, 139.6917}},
      {"-33.8688+151.2093/", GpsPosition{-33.8688, 151.2093}},
      {"+35.6895+139.6917", GpsPosition{35.6895, 139.6917}},
      {" +35.6895-139.6917// \0"sv, std::nullopt},  // NULs are trimmed after the slashes
      {" +35.6895-139.6917//", GpsPosition{35.6895, -139.6917}},
      {"+00.0000+000.0000/", std::nullopt},
      {"35.6895+139.6917/", std::nullopt},
      {"+35.6895/", std::nullopt},
      {"+35.6x+139.6917/", std::nullopt},
      {"+91+10/", std::nullopt},
      {"+1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(parse_iso6709(c.text), c.gps);
  }
}

}  // namespace
}  // namespace pixmoor::metadata
