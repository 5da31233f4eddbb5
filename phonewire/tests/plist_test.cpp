// The property-list module against Python's plistlib: same bytes for the same
// requests, fixtures it wrote read back exactly, and hostile input refused.

#include "phonewire/plist.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>

#include "fake_stream.hpp"
#include "sim_phone.hpp"

namespace phonewire::plist {
namespace {

using testing::bytes_of;

// Uses EXPECT because ASSERT needs a function returning void. A missing file is reported by name
// and then yields an empty vector, so the caller's comparison fails as well.
std::vector<std::uint8_t> fixture(const std::string& name) {
  std::ifstream in(std::string(PHONEWIRE_FIXTURES) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string fixture_text(const std::string& name) {
  const auto bytes = fixture(name);
  return {bytes.begin(), bytes.end()};
}

// The same value as MIXED in fixtures/make_fixtures.py.
Value mixed() {
  // Three rounds of 0 to 255 make 768 bytes. That covers each byte value, fills several base64
  // lines in XML and needs a two-byte length in the binary form.
  Data all_bytes;
  for (int round = 0; round < 3; ++round) {
    for (int b = 0; b < 256; ++b) all_bytes.bytes.push_back(static_cast<std::uint8_t>(b));
  }
  Array many;
  // With 300 distinct integers, neither the item count nor the object references fit in one byte
  // of the binary form.
  for (int i = 0; i < 300; ++i) many.emplace_back(i);
  // 2024-05-17T08:30:15Z in seconds since 2001-01-01.
  const double date = 737627415.0;
  // Several entries sit at the edges of an encoding: min and max end the signed and unsigned
  // 64-bit ranges, and big is the first value past the signed one. The shared array repeats values
  // that compare alike in many languages, 1, true and 1.0; a binary writer that stores equal
  // objects once must still keep their types apart.
  return Dict{
      {"negative", -1},
      {"min", Integer(std::numeric_limits<std::int64_t>::min())},
      {"big", Integer::from_unsigned(std::uint64_t{1} << 63)},
      {"max", Integer::from_unsigned(std::numeric_limits<std::uint64_t>::max())},
      {"small", 200},
      {"medium", 65535},
      {"large", std::int64_t{1} << 32},
      {"ascii", "plain & <escaped>"},
      {"utf16", "照片 Фото é 🙂"},
      {"data", all_bytes},
      {"empty data", Data{}},
      {"empty string", ""},
      {"true", true},
      {"false", false},
      {"real", 3.25},
      {"date", Date{date}},
      {"shared", Array{"USB", "USB", 1, 1, true, 1.0}},
      {"nested",
       Dict{{"level", Array{Dict{{"deeper", Array{Array{}, Dict{},
                                                  Array{Data{{0, 1}}, std::string(40, 'x')}}}}}}}},
      {"many", many},
  };
}

TEST(PhonewirePlist, RequestsAreWrittenAsPlistlibWritesThem) {
  // The Connect request carries port 62078 with its two bytes swapped: 0xF27E becomes 0x7EF2,
  // which is 32498.
  const std::vector<std::pair<std::string, Dict>> requests = {
      {"mux_list_devices.xml",
       {{"MessageType", "ListDevices"},
        {"ClientVersionString", "Pixmoor"},
        {"kLibUSBMuxVersion", 3}}},
      {"mux_connect_7_62078.xml",
       {{"MessageType", "Connect"}, {"DeviceID", 7}, {"PortNumber", 32498}}},
      {"mux_read_pair_record.xml",
       {{"MessageType", "ReadPairRecord"}, {"PairRecordID", "00008110-000A1B2C3D4E5F60"}}},
      {"lockdown_get_device_name.xml",
       {{"Label", "Pixmoor"}, {"Request", "GetValue"}, {"Key", "DeviceName"}}},
  };
  for (const auto& [name, request] : requests) {
    auto text = write_xml(request);
    ASSERT_TRUE(text) << name;
    EXPECT_EQ(*text, fixture_text(name)) << name;
  }
}

TEST(PhonewirePlist, EveryTypeMatchesPlistlibBothWays) {
  // Each writer and each reader is checked against a fixture separately. A plain round trip would
  // miss a mistake that our writer and reader make alike.
  const Value expected = mixed();
  auto xml = write_xml(expected);
  ASSERT_TRUE(xml);
  EXPECT_EQ(*xml, fixture_text("mixed.xml"));
  auto binary = write_binary(expected);
  ASSERT_TRUE(binary);
  EXPECT_EQ(*binary, fixture("mixed.bplist"));

  auto from_xml = read(fixture("mixed.xml"));
  ASSERT_TRUE(from_xml) << from_xml.error().message;
  EXPECT_EQ(*from_xml, expected);
  auto from_binary = read(fixture("mixed.bplist"));
  ASSERT_TRUE(from_binary) << from_binary.error().message;
  EXPECT_EQ(*from_binary, expected);
}

// An accessor returns nullopt when the value does not fit its type: -1 has no unsigned reading and
// 2^64-1 no signed one. The binary fixture is the harder source, because there the same bits could
// be read with either sign.
TEST(PhonewirePlist, IntegersKeepTheirSign) {
  auto value = read(fixture("mixed.bplist"));
  ASSERT_TRUE(value);
  const Dict& dict = *value->get_if<Dict>();
  EXPECT_EQ(dict.find("negative")->get_if<Integer>()->as_signed(), -1);
  EXPECT_EQ(dict.find("negative")->get_if<Integer>()->as_unsigned(), std::nullopt);
  EXPECT_EQ(dict.find("max")->get_if<Integer>()->as_unsigned(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(dict.find("max")->get_if<Integer>()->as_signed(), std::nullopt);
  EXPECT_EQ(dict.find("big")->get_if<Integer>()->decimal(), "9223372036854775808");
  EXPECT_EQ(dict.find("min")->get_if<Integer>()->decimal(), "-9223372036854775808");
}

TEST(PhonewirePlist, PlistlibReadsOurBinaryOutput) {
  if (!testing::python3_available())
    GTEST_SKIP() << "python3 with plistlib is needed to check our binary output";
  const auto folder = testing::make_temp_folder("plist");
  auto binary = write_binary(mixed());
  ASSERT_TRUE(binary);
  const auto ours = (folder / "ours.bplist").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(ours, std::ios::binary)
      .write(reinterpret_cast<const char*>(binary->data()),
             static_cast<std::streamsize>(binary->size()));
  // Python loads our file and the XML fixture and exits with 0 if they are equal or 3 if they
  // differ. An exception while loading also gives a nonzero status, so the test fails in both
  // cases.
  const std::string command =
      "python3 -c \"import plistlib,sys; a=plistlib.load(open(sys.argv[1],'rb')); "
      "b=plistlib.load(open(sys.argv[2],'rb')); sys.exit(0 if a==b else 3)\" " +
      ours + " " + PHONEWIRE_FIXTURES + "/mixed.xml";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

// The depth counts array elements only; the plist element around them is not included.
std::string nested_arrays(int depth) {
  std::string text = "<plist version=\"1.0\">";
  for (int i = 0; i < depth; ++i) text += "<array>";
  for (int i = 0; i < depth; ++i) text += "</array>";
  return text + "</plist>";
}

// A binary plist from a list of object bodies; references are one byte.
std::vector<std::uint8_t> binary_plist(const std::vector<std::vector<std::uint8_t>>& objects,
                                       std::uint8_t top = 0) {
  std::vector<std::uint8_t> out = bytes_of("bplist00");
  std::vector<std::uint8_t> offsets;
  for (const auto& object : objects) {
    // Offsets take one byte, so the header and objects together must stay below 256 bytes. The
    // largest input here has 60 objects of three bytes and one of a single byte, which puts the
    // table at 8 + 181 = 189.
    offsets.push_back(static_cast<std::uint8_t>(out.size()));
    out.insert(out.end(), object.begin(), object.end());
  }
  const auto table = static_cast<std::uint8_t>(out.size());
  out.insert(out.end(), offsets.begin(), offsets.end());
  std::vector<std::uint8_t> trailer(32, 0);
  // Bytes 6 and 7 give the width of an offset and of a reference. The object count, top object and
  // table position are big-endian 64-bit fields, so small values need only their last bytes: 15,
  // 23 and 31.
  trailer[6] = 1;
  trailer[7] = 1;
  trailer[15] = static_cast<std::uint8_t>(objects.size());
  trailer[23] = top;
  trailer[31] = table;
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

TEST(PhonewirePlist, HostileInputIsRefused) {
  // Object i is an array that refers twice to object i + 1, so 61 small objects describe 2^60
  // leaves. The nesting is only 60 deep, so a limit of 64 levels alone would not stop the
  // expansion.
  std::vector<std::vector<std::uint8_t>> doubling;
  for (std::uint8_t i = 0; i < 60; ++i)
    doubling.push_back({0xA2, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i + 1)});
  doubling.push_back({0x08});
  // The integer rows lie one step outside the range: 18446744073709551616 is 2^64, and
  // -9223372036854775809 is -2^63 - 1. The 128-bit row is also 2^64, a 1 followed by eight zero
  // bytes. In the array that holds itself, reference 0 points back to object 0, so following it
  // would not end.
  const std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases = {
      {"XML nested 65 deep", bytes_of(nested_arrays(65))},
      {"XML string with invalid UTF-8",
       bytes_of("<plist version=\"1.0\"><string>\xC3\x28</string></plist>")},
      {"XML integer above 2^64-1",
       bytes_of("<plist version=\"1.0\"><integer>18446744073709551616</integer></plist>")},
      {"XML integer below -2^63",
       bytes_of("<plist version=\"1.0\"><integer>-9223372036854775809</integer></plist>")},
      {"XML dict key without value",
       bytes_of("<plist version=\"1.0\"><dict><key>a</key></dict></plist>")},
      {"XML without a plist root", bytes_of("<dict/>")},
      {"empty input", {}},
      {"binary array holding itself", binary_plist({{0xA1, 0x00}})},
      {"binary array counting past its input",
       binary_plist({{0xAF, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}})},
      {"binary reference out of range", binary_plist({{0xA1, 0x09}})},
      {"binary shared references doubling 60 times", binary_plist(doubling)},
      {"binary ASCII string with a high byte", binary_plist({{0x51, 0xC3}})},
      {"binary unpaired surrogate", binary_plist({{0x61, 0xD8, 0x00}})},
      {"binary dict key that is not a string", binary_plist({{0xD1, 0x01, 0x01}, {0x10, 0x01}})},
      {"binary 128-bit integer above 2^64-1",
       binary_plist({{0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}})},
      {"binary trailer only", bytes_of("bplist00")},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_FALSE(read(bytes)) << name;
  }
  // Together with the row nested 65 deep, this fixes the limit from both sides.
  EXPECT_TRUE(read(bytes_of(nested_arrays(64)))) << "64 levels are allowed";
}

TEST(PhonewirePlist, DeclaredEntitiesAreNeverExpanded) {
  const auto bytes = bytes_of(
      "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
      "\"&a;&a;&a;&a;\">]>"
      "<plist version=\"1.0\"><string>&b;&b;</string></plist>");
  auto value = read(bytes);
  // Refusing the document and returning the text without expansion are both accepted; only
  // expanded text fails the test.
  if (value) {
    EXPECT_EQ(value->get_if<std::string>()->find("aaaa"), std::string::npos);
  }
}

TEST(PhonewirePlist, WritersRefuseTextXmlCannotCarry) {
  auto not_utf8 = write_xml(Dict{{"Label", std::string("\xFF")}});
  ASSERT_FALSE(not_utf8);
  // The flag tells two refusals apart: 0xFF is not UTF-8 at all, while the 0x01 below is valid
  // UTF-8 but not a character that XML 1.0 permits.
  EXPECT_TRUE(not_utf8.error().invalid_utf8);
  // 0xC0 0x80 is an overlong encoding of NUL, which UTF-8 forbids. The binary writer has to check
  // its text too, although its format has no trouble with control characters.
  EXPECT_FALSE(write_binary(Dict{{"Label", std::string("\xC0\x80")}}));
  auto control = write_xml(Dict{{"Label", std::string("a\x01")}});
  ASSERT_FALSE(control);
  EXPECT_FALSE(control.error().invalid_utf8);
  // A carriage return survives the round trip instead of becoming a line feed.
  auto text = write_xml(Dict{{"Text", "a\r\nb"}});
  ASSERT_TRUE(text);
  auto back = read(bytes_of(*text));
  ASSERT_TRUE(back);
  // XML parsing folds a raw CR LF into LF, so the carriage return has to be written as a character
  // reference to come back.
  EXPECT_EQ(*back->get_if<Dict>()->find("Text")->get_if<std::string>(), "a\r\nb");
}

TEST(PhonewirePlist, DatesOutsideFourDigitYearsAreRefusedNotMangled) {
  struct Case {
    // The lower bound is 730485 days of 86400 seconds before 2001, the start of year 1; one second
    // earlier has no four-digit year.
    double seconds_since_2001;
    const char* text;  // nullptr: refused
  } cases[] = {
      {0, "2001-01-01T00:00:00Z"},
      {-63113904000.0, "0001-01-01T00:00:00Z"},  // the first second of year 1
      {252423993599.0, "9999-12-31T23:59:59Z"},  // the last second of year 9999
      {-63113904001.0, nullptr},
      {252423993600.0, nullptr},
      {1e300, nullptr},
      {-1e300, nullptr},
      {std::numeric_limits<double>::infinity(), nullptr},
      {std::numeric_limits<double>::quiet_NaN(), nullptr},
  };
  // For the huge, infinite and NaN rows the range has to be tested on the double itself, since
  // converting such a value to an integer is undefined in C++.
  for (const Case& c : cases) {
    auto text = write_xml(Dict{{"d", Date{c.seconds_since_2001}}});
    if (!c.text) {
      EXPECT_FALSE(text) << c.seconds_since_2001;
      continue;
    }
    ASSERT_TRUE(text) << c.seconds_since_2001;
    EXPECT_NE(text->find(std::string("<date>") + c.text + "</date>"), std::string::npos) << *text;
  }
}

}  // namespace
}  // namespace phonewire::plist
