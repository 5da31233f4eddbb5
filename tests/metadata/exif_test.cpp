/*
 * Checks the EXIF reader on TIFF blocks assembled in memory by TiffBuilder, so each case controls
 * byte order, tags and damage exactly. Some tests pass a block to read_exif_from_tiff_bytes and
 * look at the resulting date, device and position. Others parse an ExifBlock to check how single
 * values render, or wrap the block in a JPEG, PNG or WebP file and let read_exif_container find
 * it. Dates are read with a UTC zone, so the expected values do not depend on the machine.
 */
#include <gtest/gtest.h>

#include "builders.hpp"
#include "metadata/reader.hpp"

namespace pixmoor::metadata {
namespace {

using namespace std::chrono;
using testing::Bytes;
using testing::camera_tiff;
using testing::jpeg_with;
using testing::TiffBuilder;
using testing::utc_date;

const LocalZone utc = LocalZone::utc();

TEST(ExifFields, ReadsDateCameraAndPositionInBothByteOrders) {
  for (const bool little_endian : {false, true}) {
    // "II" and "MM" are the marks that open a little-endian and a big-endian TIFF header.
    SCOPED_TRACE(little_endian ? "II" : "MM");
    const ExifFields f = read_exif_from_tiff_bytes(camera_tiff(little_endian).build(), utc);
    EXPECT_EQ(f.device, "Apple_iPhone_15_Pro");
    EXPECT_EQ(f.date, utc_date(2023, 6, 1, 12, 34, 56));
    ASSERT_TRUE(f.gps);
    EXPECT_NEAR(f.gps->latitude, testing::camera_latitude, 1e-12);
    EXPECT_NEAR(f.gps->longitude, testing::camera_longitude, 1e-12);
  }
}

TEST(ExifFields, DateFallsFromOriginalToDigitizedToDateTime) {
  TiffBuilder blank_original;
  // An original date of blanks counts as absent, and with no digitized date here the reader goes
  // on to DateTime in IFD0.
  blank_original.ascii(TiffBuilder::ifd0, 0x0132, "2020:01:02 03:04:05")
      .ascii(TiffBuilder::exif, 0x9003, "    ");
  EXPECT_EQ(read_exif_from_tiff_bytes(blank_original.build(), utc).date,
            utc_date(2020, 1, 2, 3, 4, 5));

  TiffBuilder digitized;
  // An all-zero original is skipped too. The digitized date wins over DateTime, and its hyphens
  // are accepted in place of colons.
  digitized.ascii(TiffBuilder::ifd0, 0x0132, "2020:01:02 03:04:05")
      .ascii(TiffBuilder::exif, 0x9003, "0000:00:00 00:00:00")
      .ascii(TiffBuilder::exif, 0x9004, "2021-07-08 09:10:11");
  EXPECT_EQ(read_exif_from_tiff_bytes(digitized.build(), utc).date,
            utc_date(2021, 7, 8, 9, 10, 11));

  // A date stored as a number renders as one and is no date.
  TiffBuilder numeric;
  numeric.shorts(TiffBuilder::exif, 0x9003, {2023});
  EXPECT_FALSE(read_exif_from_tiff_bytes(numeric.build(), utc).date);
}

TEST(ExifFields, GpsReferencesAndMalformedCoordinates) {
  struct Case {
    const char* name;
    TiffBuilder tiff;
    std::optional<GpsPosition> gps;
  };
  // Writes only the coordinates, tags 2 and 4, and leaves out the references, tags 1 and 3; a case
  // that needs them adds them afterwards.
  const auto with_gps = [](std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> lat,
                           std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> lon) {
    TiffBuilder t;
    t.rationals(TiffBuilder::gps, 2, lat).rationals(TiffBuilder::gps, 4, lon);
    return t;
  };
  // Degrees, minutes and seconds add up as 10 + 30/60 + 0/3600 = 10.5 and 20 + 0/60 + 36/3600 =
  // 20.01.
  Case cases[] = {
      {"missing refs are north and east",
       with_gps({{10, 1}, {30, 1}, {0, 1}}, {{20, 1}, {0, 1}, {36, 1}}), GpsPosition{10.5, 20.01}},
      {"two values are not enough", with_gps({{10, 1}, {30, 1}}, {{20, 1}, {0, 1}, {0, 1}}),
       std::nullopt},
      {"zero denominator", with_gps({{10, 0}, {0, 1}, {0, 1}}, {{20, 1}, {0, 1}, {0, 1}}),
       std::nullopt},
      {"null island", with_gps({{0, 1}, {0, 1}, {0, 1}}, {{0, 1}, {0, 1}, {0, 1}}), std::nullopt},
      {"lower-case refs", with_gps({{10, 1}, {0, 1}, {0, 1}}, {{20, 1}, {0, 1}, {0, 1}}),
       GpsPosition{-10, -20}},
  };
  // Index 4 is the "lower-case refs" row, so it has to follow any change in the table's order. "s"
  // and "west" show that case is ignored and that a word is accepted for its letter, making both
  // coordinates negative.
  cases[4].tiff.ascii(TiffBuilder::gps, 1, "s").ascii(TiffBuilder::gps, 3, "west");
  TiffBuilder not_rational;
  // Three values, as a latitude needs, but of the wrong type: they must not be taken for whole
  // degrees.
  not_rational.shorts(TiffBuilder::gps, 2, {10, 0, 0})
      .rationals(TiffBuilder::gps, 4, {{20, 1}, {0, 1}, {0, 1}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_exif_from_tiff_bytes(c.tiff.build(), utc).gps, c.gps);
  }
  EXPECT_FALSE(read_exif_from_tiff_bytes(not_rational.build(), utc).gps);
}

TEST(ExifBlock, RendersValuesAsText) {
  // The block is little-endian, and the raw bytes added below have to match: FE FF FF FF is -2 and
  // 03 00 00 00 is 3, which renders as "-2/3". Raw entries are given as tag, type, count and value
  // bytes.
  TiffBuilder t(true);
  t.ascii(TiffBuilder::ifd0, 0x010F, "Can\"on")
      .shorts(TiffBuilder::ifd0, 0x0112, {1, 6})
      .rationals(TiffBuilder::gps, 2, {{1, 2}, {3, 4}})
      .add(TiffBuilder::ifd0, {0x0110, 2, 6, Bytes{'N', 'i', 'k', 0xF3, 'n', 0}})  // Latin-1
      .add(TiffBuilder::ifd0, {0x0131, 129, 5, Bytes{'C', 0xC3, 0xA9, 0, 'x'}})    // UTF-8
      .add(TiffBuilder::exif, {0x9201, 10, 1, Bytes{0xFE, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0}});
  const Bytes tiff = t.build();
  const MemorySource source(tiff);
  const auto block = ExifBlock::parse(source, 0, tiff.size());
  ASSERT_TRUE(block);
  // Quotes inside the text are kept as they are, without escaping.
  EXPECT_EQ(block->render(0x010F, IfdKind::tiff), "\"Can\"on\"");
  EXPECT_EQ(block->render(0x0112, IfdKind::tiff), "1, 6");
  EXPECT_EQ(block->render(2, IfdKind::gps), "1/2, 3/4");
  // A lone 0xF3 is not valid UTF-8, so it is read as Latin-1 and comes out as the two bytes C3 B3.
  EXPECT_EQ(block->render(0x0110, IfdKind::tiff), "\"Nik\xC3\xB3n\"");
  // The text ends at its first NUL, so the 'x' after it is dropped even though the count includes
  // it.
  EXPECT_EQ(block->render(0x0131, IfdKind::tiff), "\"C\xC3\xA9\"");
  EXPECT_EQ(block->render(0x9201, IfdKind::exif), "-2/3");
  EXPECT_FALSE(block->render(0x9201, IfdKind::tiff));  // lookups are per IFD
  // Shorts are not converted: asking for rationals gives nothing when the stored type differs.
  EXPECT_FALSE(block->rationals(0x0112, IfdKind::tiff));
  const auto r = block->rationals(2, IfdKind::gps);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1].numerator, 3u);
  EXPECT_EQ((*r)[1].denominator, 4u);
}

TEST(ExifBlock, FirstOfDuplicateTagsWins) {
  TiffBuilder t;
  t.ascii(TiffBuilder::ifd0, 0x010F, "First").ascii(TiffBuilder::ifd0, 0x010F, "Second");
  EXPECT_EQ(read_exif_from_tiff_bytes(t.build(), utc).device, "First");
}

TEST(ExifBlock, BrokenPartsReadAsAbsent) {
  // A header or IFD0 that does not parse gives the default fields.
  const Bytes good = camera_tiff().build();
  // In the big-endian layout byte 3 is the low byte of the magic number 42, and byte 4 is the high
  // byte of IFD0's offset, so 0x7F there points about 2 GB ahead. The 20-byte cut keeps the 8-byte
  // header but not all that follows it.
  Bytes bad_order = good;
  bad_order[0] = 'X';
  Bytes bad_magic = good;
  bad_magic[3] = 43;
  Bytes ifd0_outside = good;
  ifd0_outside[4] = 0x7F;
  Bytes truncated(good.begin(), good.begin() + 20);
  for (const Bytes& b :
       {bad_order, bad_magic, ifd0_outside, truncated, Bytes{}, Bytes{'M', 'M', 0, 42}}) {
    const ExifFields f = read_exif_from_tiff_bytes(b, utc);
    EXPECT_EQ(f.device, "UnknownDevice");
    EXPECT_FALSE(f.date);
    EXPECT_FALSE(f.gps);
  }

  // A sub-IFD pointer outside the block loses only that IFD's fields.
  TiffBuilder exif_lost = camera_tiff();
  exif_lost.sub_ifd_offset(TiffBuilder::exif, 0xFFFFFFF0);
  const ExifFields without_exif = read_exif_from_tiff_bytes(exif_lost.build(), utc);
  EXPECT_EQ(without_exif.device, "Apple_iPhone_15_Pro");
  EXPECT_EQ(without_exif.date, utc_date(2020, 1, 1, 0, 0, 0));  // DateTime of IFD0
  EXPECT_TRUE(without_exif.gps);

  TiffBuilder gps_lost = camera_tiff();
  // At this offset even the two-byte entry count would wrap around in 32-bit arithmetic, so a
  // bounds check done that way could let it through.
  gps_lost.sub_ifd_offset(TiffBuilder::gps, 0xFFFFFFFF);
  const ExifFields without_gps = read_exif_from_tiff_bytes(gps_lost.build(), utc);
  EXPECT_EQ(without_gps.date, utc_date(2023, 6, 1, 12, 34, 56));
  EXPECT_FALSE(without_gps.gps);

  // A value whose offset + count * size passes the end (or wraps) is absent; the rest stays.
  TiffBuilder huge;
  // 0x20000000 rationals of 8 bytes take 2^32 bytes, which is 0 in 32 bits, so the size must be
  // computed in a wider type. With the make lost, the label is the model alone.
  huge.ascii(TiffBuilder::ifd0, 0x0110, "Model X")
      .add(TiffBuilder::ifd0, {0x010F, 2, 0xFFFFFFFF, Bytes{0xFF, 0xFF, 0xFF, 0xF0, 0}})
      .add(TiffBuilder::gps, {2, 5, 0x20000000, Bytes{0, 0, 0, 8, 0}});
  const ExifFields f = read_exif_from_tiff_bytes(huge.build(), utc);
  EXPECT_EQ(f.device, "Model_X");
  EXPECT_FALSE(f.gps);
}

// The same TIFF block wrapped in each container the EXIF reader knows.
Bytes png_with(const Bytes& tiff, bool exif_prefix) {
  Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // A chunk is its length, type, data and CRC. The CRCs here are written as 0, so these cases are
  // found only as long as the reader does not verify them.
  png.u32be(13).text("IHDR").append(Bytes(13, 0)).u32be(0);
  Bytes data;
  // The explicit length keeps the two NUL bytes, at which a plain literal would end.
  if (exif_prefix) data.text(std::string_view("Exif\0\0", 6));
  data.append(tiff);
  png.u32be(static_cast<std::uint32_t>(data.size())).text("eXIf").append(data).u32be(0);
  png.u32be(0).text("IEND").u32be(0);
  return png;
}

Bytes webp_with(const Bytes& tiff) {
  Bytes chunks;
  chunks.text("VP8X").u32le(10).append(Bytes(10, 0));
  // The size field says 3 but the chunk takes 4 bytes of data; a reader that skips only 3 would
  // miss the EXIF chunk behind it.
  chunks.text("ALPH").u32le(3).append(Bytes{1, 2, 3}).u8(0);  // odd size: padded
  chunks.text("EXIF").u32le(static_cast<std::uint32_t>(tiff.size())).append(tiff);
  Bytes webp;
  webp.text("RIFF")
      .u32le(static_cast<std::uint32_t>(4 + chunks.size()))
      .text("WEBP")
      .append(chunks);
  return webp;
}

TEST(ExifContainer, FindsTheBlockByContent) {
  const Bytes tiff = camera_tiff(true).build();
  struct Case {
    const char* name;
    Bytes file;
    bool found;
  };
  // The JPEG search covers the segments before the image data, so EXIF placed later is not found.
  // In the cut file the segment claims 0x1000 = 4096 bytes and none follow.
  const Case cases[] = {
      {"tiff", tiff, true},
      {"jpeg", jpeg_with(tiff), true},
      {"jpeg, exif after the image data", jpeg_with(tiff, true), false},
      {"png", png_with(tiff, false), true},
      {"png with Exif prefix", png_with(tiff, true), true},
      {"webp", webp_with(tiff), true},
      {"gif", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0}, false},
      {"empty", Bytes{}, false},
      {"jpeg without exif", Bytes{0xFF, 0xD8, 0xFF, 0xDB, 0, 4, 0, 0, 0xFF, 0xD9}, false},
      {"jpeg cut inside a segment", Bytes{0xFF, 0xD8, 0xFF, 0xE1, 0x10, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MemorySource source(c.file);
    const auto block = read_exif_container(source);
    ASSERT_EQ(block.has_value(), c.found);
    if (block) {
      // The right date shows that the block was located at its exact start, since offsets inside a
      // TIFF block count from there.
      EXPECT_EQ(extract_exif_fields(*block, utc).date, utc_date(2023, 6, 1, 12, 34, 56));
    }
  }
}

}  // namespace
}  // namespace pixmoor::metadata
