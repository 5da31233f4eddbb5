/*
 * Feeds generated pack files to the reader and compares the error text, or the decoded tables when
 * the pack is accepted. One set of cases starts from a small signed pack and damages its container
 * prefix, header JSON, hash, signature or gzip stream. Another set compresses and signs faulty
 * table bytes correctly, so that only the steps after decompression can object. Since the reader
 * reports a single error, the expected text also shows which check comes first.
 */
#include "geopack/reader.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "pack_builder.hpp"

namespace pixmoor::geopack {
namespace {

using nlohmann::ordered_json;
using testing::Bytes;
using testing::ByteWriter;
using testing::PackBuilder;
using testing::run_key;
using testing::TestSigningKey;

// Checks against the public half of the key the helpers sign with, so a generated pack gets past
// the signature unless the case spoils it.
std::expected<geo::GeoPack, std::string> parse(const Bytes& bytes) {
  return parse_geo_pack_with_key(bytes, "external", run_key().public_key_hex());
}

// One row in each table. The region square spans latitude 48.0 to 49.6 and longitude 1.6 to 3.2,
// so the city lies inside the region it names.
PackBuilder small_pack() {
  PackBuilder pack;
  const auto fr = pack.country("FR", {"France", "法国"});
  pack.region(fr, "FR.11", {"Ile-de-France", "法兰西岛"}, {PackBuilder::square(48.8, 2.4, 0.8)});
  pack.outline(fr, {PackBuilder::square(46.5, 2.5, 4.0)});
  pack.city(fr, "FR.11", 48.8566, 2.3522, {"Paris", "巴黎"});
  return pack;
}

// A pack file with the header edited by `edit` before it is written.
Bytes pack_with_header(const std::function<void(ordered_json&)>& edit,
                       const Bytes& compressed = testing::gzip(small_pack().payload())) {
  // The edit runs after signing. The signature covers only the text of payloadSha256, so edits to
  // other fields leave it valid and the case fails, or passes, for its own reason.
  ordered_json header = testing::signed_header(compressed, {"en", "zh"}, &run_key());
  edit(header);
  return testing::container(header.dump(), compressed);
}

// A signed pack whose decompressed payload is exactly `payload`.
Bytes pack_of_payload(const Bytes& payload, std::vector<std::string> langs = {"en", "zh"}) {
  const Bytes compressed = testing::gzip(payload);
  return testing::container(testing::signed_header(compressed, langs, &run_key()).dump(),
                            compressed);
}

// Overwrites four bytes in little-endian order, working on a copy. At offset 6 this is the header
// length: 1'048'577 is 0x00100001 and is stored as 01 00 10 00. The four bytes must already exist
// in the input.
Bytes with_u32_at(Bytes bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  return bytes;
}

struct RefusedCase {
  const char* name;
  std::function<Bytes()> bytes;
  std::string error;  // a trailing "*" matches any rest
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class ReaderRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ReaderRefuses, WithItsText) {
  const auto parsed = parse(GetParam().bytes());
  // Stops here if the pack was accepted, because error() may only be read when there is no value.
  ASSERT_FALSE(parsed.has_value());
  const std::string& expected = GetParam().error;
  if (expected.ends_with('*'))
    EXPECT_TRUE(parsed.error().starts_with(expected.substr(0, expected.size() - 1)))
        << parsed.error();
  else
    EXPECT_EQ(parsed.error(), expected);
}

Bytes valid() { return testing::signed_pack(small_pack(), run_key()); }

std::string header_text_with(std::string_view replace, std::string_view by) {
  std::string text =
      testing::signed_header(testing::gzip(small_pack().payload()), {"en", "zh"}, &run_key())
          .dump();
  // Changes the first match only. The text to replace must occur in the header: find would
  // otherwise return npos and replace would throw. Editing text allows input that a JSON object
  // cannot hold, such as a repeated key.
  text.replace(text.find(replace), replace.size(), by);
  return text;
}

// Compresses the same small pack again, so the payload still matches the hash in any header text
// derived from it.
Bytes with_header_text(const std::string& text) {
  return testing::container(text, testing::gzip(small_pack().payload()));
}

// Listed roughly in the order in which the reader looks: prefix, header JSON, languages, hash,
// signature, gzip. The prefix is ten bytes (four of magic, two of format, four of header length),
// so nine bytes are already refused as bad magic. A missing or null signatureHex passes the JSON
// step and is refused later with its own text, unlike a missing builtAt.
const RefusedCase kRefusedCases[] = {
    {"NineBytes", [] { return Bytes{'C', 'L', 'G', 'P', 2, 0, 1, 0, 0}; },
     "geopack: invalid CLGP file magic"},
    {"WrongMagic",
     [] {
       Bytes b = valid();
       b[3] = 'Q';
       return b;
     },
     "geopack: invalid CLGP file magic"},
    {"Version3",
     [] {
       Bytes b = valid();
       // Byte 4 is the low byte of the two-byte format number, so this turns it into 3.
       b[4] = 3;
       return b;
     },
     "geopack: unsupported format v3"},
    {"HeaderLengthZero", [] { return with_u32_at(valid(), 6, 0); },
     "geopack: invalid header length"},
    {"HeaderLengthAboveLimit", [] { return with_u32_at(valid(), 6, 1'048'577); },
     "geopack: invalid header length"},
    {"HeaderLongerThanFile", [] { return with_u32_at(valid(), 6, 100'000); },
     "geopack: invalid header length"},
    {"HeaderNotJson", [] { return with_header_text("{\"version\":"); },
     "geopack: corrupt header JSON: *"},
    {"TextAfterHeader",
     [] {
       // The object itself is complete and valid; only the stray text behind it makes the header
       // corrupt.
       return with_header_text(
           testing::signed_header(testing::gzip(small_pack().payload()), {"en"}, &run_key())
               .dump() +
           " x");
     },
     "geopack: corrupt header JSON: *"},
    {"VersionTwice",
     [] {
       // Gives a header that starts with version "1" followed by a second version, which must be
       // refused rather than letting one of them win.
       return with_header_text(header_text_with("{\"version\"", "{\"version\":\"1\",\"version\""));
     },
     "geopack: corrupt header JSON: duplicate field `version`"},
    {"NumberBeyondDouble",
     [] { return with_header_text(header_text_with("\"cityCount\":0", "\"cityCount\":1e999")); },
     "geopack: corrupt header JSON: number overflow parsing '1e999'"},
    {"MissingKey", [] { return pack_with_header([](ordered_json& h) { h.erase("builtAt"); }); },
     "geopack: corrupt header JSON: missing field `builtAt`"},
    {"NegativeCount", [] { return pack_with_header([](ordered_json& h) { h["cityCount"] = -1; }); },
     "geopack: corrupt header JSON: invalid type for `cityCount`*"},
    {"FractionalCount",
     [] { return pack_with_header([](ordered_json& h) { h["cityCount"] = 2.5; }); },
     "geopack: corrupt header JSON: invalid type for `cityCount`*"},
    {"LangNotText",
     [] { return pack_with_header([](ordered_json& h) {
            h["langs"] = {"en", 7};
          }); },
     "geopack: corrupt header JSON: invalid type for `langs`*"},
    {"SignatureNotText",
     [] { return pack_with_header([](ordered_json& h) { h["signatureHex"] = 5; }); },
     "geopack: corrupt header JSON: invalid type for `signatureHex`*"},
    {"ArrayOfNine",
     [] {
       return pack_with_header([](ordered_json& h) {
         // A header may also be an array of its values in field order. Dropping the signature
         // leaves nine of the ten. The result is built apart and assigned after the loop, because
         // h is being iterated.
         ordered_json values = ordered_json::array();
         for (auto& [key, value] : h.items())
           if (key != "signatureHex") values.push_back(value);
         h = values;
       });
     },
     "geopack: corrupt header JSON: invalid length 9*"},
    {"NoLanguages",
     [] { return pack_with_header([](ordered_json& h) { h["langs"] = ordered_json::array(); }); },
     "geopack: header declares zero languages"},
    {"PayloadByteChanged",
     [] {
       Bytes b = valid();
       // The last byte belongs to the gzip trailer, yet the expected error is the hash one: the
       // payload is hashed before it is decompressed.
       b.back() ^= 0x01;
       return b;
     },
     "geopack: payload SHA-256 verification failed"},
    {"HashOfOtherLength",
     [] {
       return pack_with_header([](ordered_json& h) {
         // The first 64 digits are still right, so this fails only if the whole text is compared.
         h["payloadSha256"] = h["payloadSha256"].get<std::string>() + "0";
       });
     },
     "geopack: payload SHA-256 verification failed"},
    {"SignatureNull",
     [] { return pack_with_header([](ordered_json& h) { h["signatureHex"] = nullptr; }); },
     "geopack: missing Ed25519 signature"},
    {"SignatureAbsent",
     [] { return pack_with_header([](ordered_json& h) { h.erase("signatureHex"); }); },
     "geopack: missing Ed25519 signature"},
    {"Signature127Hex",
     [] {
       return pack_with_header([](ordered_json& h) {
         // Leaves 127 digits, an odd number that cannot form whole bytes, hence "malformed". The
         // case that cuts two digits leaves 126, which decode to 63 bytes and fail on length
         // instead.
         h["signatureHex"] = h["signatureHex"].get<std::string>().substr(1);
       });
     },
     "geopack: malformed signature hex"},
    {"SignatureNotHex",
     [] {
       return pack_with_header([](ordered_json& h) {
         std::string s = h["signatureHex"];
         // Keeps the length at 128 and puts in the first letter after the hex digits.
         s[10] = 'g';
         h["signatureHex"] = s;
       });
     },
     "geopack: malformed signature hex"},
    {"Signature126Hex",
     [] {
       return pack_with_header([](ordered_json& h) {
         h["signatureHex"] = h["signatureHex"].get<std::string>().substr(2);
       });
     },
     "geopack: invalid signature length"},
    {"SignedByAnotherKey",
     [] {
       // A well-formed signature over the right text, so nothing but the choice of key can make it
       // fail.
       const TestSigningKey other;
       return pack_with_header([&](ordered_json& h) {
         h["signatureHex"] = other.sign_hex(h["payloadSha256"].get<std::string>());
       });
     },
     "geopack: Ed25519 signature verification failed"},
    {"SignatureOverOtherCase",
     [] {
       return pack_with_header([](ordered_json& h) {
         // The header keeps its lower-case hash while the signature is made over the upper-case
         // form. The signed message is the hash text exactly as written, so the two must not be
         // treated as equal.
         std::string upper = h["payloadSha256"];
         for (char& c : upper) c = static_cast<char>(std::toupper(c));
         h["signatureHex"] = run_key().sign_hex(upper);
       });
     },
     "geopack: Ed25519 signature verification failed"},
    {"NoPayload", [] { return pack_with_header([](auto&) {}, Bytes{}); },
     "geopack: gzip decode failed: *"},
    {"NotGzip",
     [] {
       // The helper hashes and signs whatever bytes it is given, so this payload passes both
       // checks and the gzip decoder is the first to refuse it.
       return pack_with_header([](auto&) {}, Bytes{'n', 'o', 't', ' ', 'g', 'z'});
     },
     "geopack: gzip decode failed: *"},
    {"TruncatedGzip",
     [] {
       Bytes compressed = testing::gzip(small_pack().payload());
       // Cut before the header is made, so the hash matches the shortened stream and the damage
       // shows only while decompressing.
       compressed.resize(compressed.size() / 2);
       return pack_with_header([](auto&) {}, compressed);
     },
     "geopack: gzip decode failed: *"},
};

// Uses the case name as the test name, so names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Reader, ReaderRefuses, ::testing::ValuesIn(kRefusedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The counterpart of the refusals: differences the reader has to tolerate. The edits touch the
// header alone, so each variant must still yield the single city of the small pack.
TEST(Reader, AcceptsHeaderVariants) {
  const std::pair<const char*, std::function<void(ordered_json&)>> variants[] = {
      {"as written", [](auto&) {}},
      {"extra key",
       [](ordered_json& h) {
         h["newerKey"] = {{"nested", 1}};
       }},
      {"counts unlike the tables", [](ordered_json& h) { h["cityCount"] = 99; }},
      {"blanks around the signature",
       [](ordered_json& h) {
         // U+3000 is the ideographic space, so trimming has to know Unicode blanks and not just
         // ASCII ones.
         h["signatureHex"] = " \t" + h["signatureHex"].get<std::string>() + "\u3000\n";
       }},
      {"upper-case signature hex",
       [](ordered_json& h) {
         std::string s = h["signatureHex"];
         for (char& c : s) c = static_cast<char>(std::toupper(c));
         h["signatureHex"] = s;
       }},
      {"upper-case hash signed as written",
       [](ordered_json& h) {
         // The hash comparison ignores case, but the signature is checked over the text as it
         // stands. That is why the upper-case text is signed anew here; keeping the old signature
         // would fail.
         std::string upper = h["payloadSha256"];
         for (char& c : upper) c = static_cast<char>(std::toupper(c));
         h["payloadSha256"] = upper;
         h["signatureHex"] = run_key().sign_hex(upper);
       }},
      {"array of ten",
       [](ordered_json& h) {
         // Ten values without keys are matched by position. This works because ordered_json keeps
         // insertion order, which is the field order the reader expects.
         ordered_json values = ordered_json::array();
         for (auto& [key, value] : h.items()) values.push_back(value);
         h = values;
       }},
  };
  for (const auto& [name, edit] : variants) {
    const auto parsed = parse(pack_with_header(edit));
    ASSERT_TRUE(parsed.has_value()) << name << ": " << parsed.error();
    EXPECT_EQ(parsed->cities.size(), 1u) << name;
  }
}

TEST(Reader, KeepsHeaderSourceAndSize) {
  const Bytes bytes = valid();
  const auto pack = parse_geo_pack_with_key(bytes, "builtin", run_key().public_key_hex());
  ASSERT_TRUE(pack.has_value()) << pack.error();
  EXPECT_EQ(pack->source, "builtin");
  // The size is that of the whole file, with prefix and header, not of the payload.
  EXPECT_EQ(pack->sizeBytes, bytes.size());
  EXPECT_EQ(pack->header.version, "2026.12.0");
  EXPECT_EQ(pack->header.langs, (std::vector<std::string>{"en", "zh"}));
  ASSERT_EQ(pack->countries.size(), 1u);
  // The code is read as exactly two characters, so no terminating zero is needed.
  EXPECT_EQ(std::string(pack->countries[0].cc.data(), 2), "FR");
  ASSERT_EQ(pack->cities.size(), 1u);
  // Index 1 is the second language, "zh"; the entry is an id into the string table, not the text.
  EXPECT_EQ(pack->strings[pack->cities[0].names[1]], "巴黎");
}

TEST(Reader, BuiltInKeyRejectsPacksOfOtherKeys) {
  // The pack is sound but signed with the key of this run, which is not the compiled-in one, so
  // the check that fails is the signature.
  EXPECT_EQ(parse_geo_pack(valid(), "external").error(),
            "geopack: Ed25519 signature verification failed");
}

TEST(Reader, UnusablePublicKeys) {
  // Only the two fields the signature check needs are filled in. The signature is 128 hex digits,
  // so it passes the form and length checks and the outcome depends on the key. No payload is
  // involved, so the hash may be any text.
  geo::GeoPackHeader header;
  header.payloadSha256 = "00";
  header.signatureHex = std::string(128, '0');
  EXPECT_EQ(verify_geo_pack_signature_with_key(header, "xyz").error(),
            "geopack: invalid built-in public key");
  // 62 digits are valid hex but decode to 31 bytes, one short of an Ed25519 public key.
  EXPECT_EQ(verify_geo_pack_signature_with_key(header, std::string(62, 'a')).error(),
            "geopack: invalid public key length");
  // y = 2 gives x² = 3 / (4d + 1), which is not a square modulo 2^255 - 19.
  EXPECT_EQ(verify_geo_pack_signature_with_key(header, "02" + std::string(62, '0')).error(),
            "geopack: malformed Ed25519 key");
  // y = 1 is the neutral point: a valid key that simply fails this signature.
  EXPECT_EQ(verify_geo_pack_signature_with_key(header, "01" + std::string(62, '0')).error(),
            "geopack: Ed25519 signature verification failed");
}

// ---- container limits, judged from the prefix and the file size alone ----

TEST(Reader, SizeLimitsOfTheContainer) {
  const Bytes bytes = valid();
  // Reads just the low 16 bits of the header length, which suffices while the test header stays
  // below 65,536 bytes. The shift binds tighter than the bitwise or.
  const std::size_t headerEnd = kContainerPrefixBytes + (bytes[6] | bytes[7] << 8);
  const std::span<const std::uint8_t> leading(bytes.data(), headerEnd);
  EXPECT_TRUE(check_geo_pack_container(leading, headerEnd).has_value()) << "empty payload";
  // 67'108'864 is 64 MiB, the largest payload allowed; one byte more is refused below. The file
  // size is passed separately, so no buffer of that size is needed.
  EXPECT_TRUE(check_geo_pack_container(leading, headerEnd + 67'108'864).has_value());
  EXPECT_EQ(check_geo_pack_container(leading, headerEnd + 67'108'865).error(),
            "geopack: compressed payload exceeds safety limit");

  // Keeps the real header, declares its length as exactly 1 MiB and fills the gap with blanks,
  // which JSON allows after a value. The refusal case for the header length uses one byte more.
  Bytes longest = with_u32_at(Bytes(bytes.begin(), bytes.begin() + headerEnd), 6, 1'048'576);
  longest.resize(kContainerPrefixBytes + 1'048'576, ' ');
  EXPECT_TRUE(check_geo_pack_container(longest, longest.size()).has_value())
      << "a 1 MiB header padded with blanks";
}

TEST(Reader, DecompressedLimitIs128MiB) {
  // Zero counts take 4 + 2 + 4 + 4 + 4 = 18 bytes; the rest only fills up to 128 MiB. Zeros
  // compress so well that the limit on the compressed payload is not reached first.
  Bytes zeros(134'217'728, 0);  // five empty tables, then ignored bytes
  const auto exact = parse(pack_of_payload(zeros));
  ASSERT_TRUE(exact.has_value()) << exact.error();
  zeros.push_back(0);
  EXPECT_EQ(parse(pack_of_payload(zeros)).error(), "geopack: decompressed payload exceeds limit");
}

// ---- tables ----

struct PayloadCase {
  const char* name;
  std::function<Bytes()> payload;
  std::string error;
};

void PrintTo(const PayloadCase& c, std::ostream* out) { *out << c.name; }

// Writes the string table: a 32-bit count, then each text behind a 16-bit byte length. An id is
// the position in this list.
ByteWriter strings(std::initializer_list<std::string_view> texts) {
  ByteWriter out;
  out.u32(static_cast<std::uint32_t>(texts.size()));
  for (auto t : texts) out.u16(static_cast<std::uint16_t>(t.size())).raw(t);
  return out;
}

// One country "AA" named by ids 1 and 1, after the strings "", "A", "AA.1".
ByteWriter one_country() {
  ByteWriter out = strings({"", "A", "AA.1"});
  // The country count, the code, the flags, then one name id for each of the two languages. The
  // output ends just before the region count, so the next u32 a case adds is that count.
  out.u16(1).raw("AA").u8(0).u32(1).u32(1);
  return out;
}

// Four box edges of zero and a ring count of zero: a polygon with a box but no points.
ByteWriter& empty_polygon_box(ByteWriter& out) { return out.i32(0).i32(0).i32(0).i32(0).u16(0); }

// Several payloads stop right after the bad value. The expected text is then the bounds error and
// not the EOF one, which shows that the value is checked before more is read. Ids count from 0:
// with two strings, id 1 is the last valid one and id 2 is refused.
const PayloadCase kPayloadCases[] = {
    {"Empty", [] { return Bytes{}; }, "geopack: unexpected EOF while decoding payload"},
    {"StringCountBeyondData", [] { return ByteWriter().u32(1'000'000).u16(0).bytes(); },
     "geopack: unexpected EOF while decoding payload"},
    {"NotUtf8",
     [] {
       // C3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte.
       return strings({"", "\xC3\x28"}).bytes();
     },
     "geopack: non-UTF-8 string table entry"},
    {"CountryNameOutOfRange",
     [] {
       return strings({"", "A"}).u16(1).raw("AA").u8(0).u32(1).u32(2).bytes();
     },
     "geopack: string id out of bounds"},
    {"RegionCountryOutOfRange", [] { return one_country().u32(1).u16(1).bytes(); },
     "geopack: admin1 country_idx out of bounds"},
    {"RegionKeyOutOfRange", [] { return one_country().u32(1).u16(0).u8(0).u32(3).bytes(); },
     "geopack: admin1 key out of bounds"},
    {"RegionNameOutOfRange",
     [] { return one_country().u32(1).u16(0).u8(0).u32(2).u32(1).u32(9).bytes(); },
     "geopack: string id out of bounds"},
    {"RingPointsBeyondData",
     [] {
       ByteWriter out = one_country();
       out.u32(1).u16(0).u8(0).u32(2).u32(1).u32(1).i32(0).i32(0).i32(0).i32(0);
       // Claims 4,294,967,295 points with four bytes left. The reader must run into the end of the
       // data; reserving eight bytes a point up front would take about 32 GiB.
       return out.u16(1).u32(0xFFFFFFFF).i32(1).bytes();
     },
     "geopack: unexpected EOF while decoding payload"},
    {"OutlineCountryOutOfRange", [] { return one_country().u32(0).u32(1).u16(7).bytes(); },
     "geopack: admin0 country_idx out of bounds"},
    {"CityCountryOutOfRange", [] { return one_country().u32(0).u32(0).u32(1).u16(1).bytes(); },
     "geopack: city country_idx out of bounds"},
    {"CityTruncated",
     [] { return one_country().u32(0).u32(0).u32(1).u16(0).u32(0).i32(0).bytes(); },
     "geopack: unexpected EOF while decoding payload"},
    {"GridsOverBudget",
     [] {
       ByteWriter out = one_country();
       // The grid has 180 by 360 one-degree cells, 64,800 in all. Entering 260 regions in each of
       // them makes 16,848,000 entries, although the payload itself is small.
       out.u32(260);  // each region covers the whole globe
       for (int i = 0; i < 260; ++i)
         out.u16(0)
             .u8(0)
             .u32(2)
             .u32(1)
             .u32(1)
             .i32(-900000)
             .i32(900000)
             .i32(-1800000)
             .i32(1800000)
             .u16(0);
       // No outlines and no cities, so the tables decode to the end and only building the index
       // can fail.
       return out.u32(0).u32(0).bytes();
     },
     "geopack: grid index exceeds limit"},
};

class TablesRefused : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(TablesRefused, WithItsText) {
  // Wraps the bad tables in a correct container with matching hash and signature, so the earlier
  // checks pass.
  const auto parsed = parse(pack_of_payload(GetParam().payload()));
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(Reader, TablesRefused, ::testing::ValuesIn(kPayloadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Reader, TablesAndIndexes) {
  ByteWriter out = strings({"", "A", "AA.1", "AA.2"});
  // The flag byte 1 marks a city state. With a single language each row carries one name id.
  out.u16(1).raw("AA").u8(1).u32(1);  // one language
  out.u32(2);
  // A region with deltas (10000, 20000), (5, -5) and an ordinary box.
  out.u16(0).u8(1).u32(2).u32(1).i32(10000).i32(20000).i32(19995).i32(20000);
  // One ring of two points. The first pair counts from zero and gives 1.0, 2.0; the second adds 5
  // and -5 in units of 1/10,000 degree and gives 1.0005, 1.9995.
  out.u16(1).u32(2).i32(10000).i32(20000).i32(5).i32(-5);
  // A region whose box has minLat above maxLat.
  out.u16(0).u8(0).u32(3).u32(1).i32(20000).i32(10000).i32(0).i32(0).u16(0);
  out.u32(1);
  empty_polygon_box(out.u16(0));
  out.u32(3);
  out.u16(0).u32(0).i32(900000).i32(1800000).u32(7).u32(1);  // no region, at 90/180
  out.u16(0).u32(2).i32(-12345).i32(543210).u32(0).u32(1);   // region AA.1
  out.u16(0).u32(9999).i32(0).i32(0).u32(0).u32(1);          // key beyond the strings
  // Bytes after the last table must not cause an error.
  out.raw("trailing bytes are ignored");

  const auto pack = parse(pack_of_payload(out.bytes(), {"en"}));
  ASSERT_TRUE(pack.has_value()) << pack.error();
  EXPECT_TRUE(pack->countries[0].isCityState);
  ASSERT_EQ(pack->admin1.size(), 2u);
  EXPECT_TRUE(pack->admin1[0].isMunicipality);
  ASSERT_EQ(pack->admin1[0].rings.size(), 1u);
  const auto& ring = pack->admin1[0].rings[0];
  ASSERT_EQ(ring.size(), 2u);
  EXPECT_EQ(ring[0].lat, 1.0f);
  EXPECT_EQ(ring[0].lon, 2.0f);
  // The expected value is computed in float from the integer because the comparison is exact; the
  // literal 1.0005f might round to a neighbouring float.
  EXPECT_EQ(ring[1].lat, static_cast<float>(10005) * 1e-4f);
  EXPECT_EQ(ring[1].lon, static_cast<float>(19995) * 1e-4f);

  // Rows count from latitude -90 and columns from longitude -180, so the corner at 1, 2 falls in
  // row 91, column 182.
  EXPECT_EQ(pack->admin1Grid.cell(91, 182), (std::vector<std::uint32_t>{0}));
  // Region 1, whose box is upside down, must be in no cell, so any entry found has to be region 0.
  for (int row = 0; row < geo::GeoGrid::kRows; ++row)
    for (int column = 0; column < geo::GeoGrid::kColumns; ++column)
      for (const auto index : pack->admin1Grid.cell(row, column)) ASSERT_EQ(index, 0u);
  // The outline has no rings; its box at 0, 0 alone puts it in this cell.
  EXPECT_EQ(pack->admin0Grid.cell(90, 180), (std::vector<std::uint32_t>{0}));

  // Latitude 90 and longitude 180 would give row 180 and column 360, one past the end, so they are
  // clamped to the last cell.
  EXPECT_EQ(pack->cityGrid.cell(179, 359), (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(pack->citiesByCountry[0], (std::vector<std::uint32_t>{0, 1, 2}));
  // The city with key 0 has no region and gets no entry, though it is still listed under its
  // country. Key 9999 names no string, yet it is kept: city keys are not checked against the table
  // as region keys are.
  EXPECT_EQ(pack->citiesByAdmin1.size(), 2u);
  EXPECT_EQ(pack->citiesByAdmin1.at(geo::admin1_city_key(0, 2)), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(pack->citiesByAdmin1.at(geo::admin1_city_key(0, 9999)),
            (std::vector<std::uint32_t>{2}));
}

}  // namespace
}  // namespace pixmoor::geopack
