#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pixmoor::geopack::testing {

using Bytes = std::vector<std::uint8_t>;

// An Ed25519 key pair made afresh for one test run; no test key is kept anywhere.
class TestSigningKey {
 public:
  TestSigningKey();
  ~TestSigningKey();
  TestSigningKey(const TestSigningKey&) = delete;
  TestSigningKey& operator=(const TestSigningKey&) = delete;

  const std::string& public_key_hex() const { return publicKeyHex_; }
  std::string sign_hex(std::string_view message) const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  std::string publicKeyHex_;
};

// The key of this test run, made on first use.
const TestSigningKey& run_key();

// Little-endian payload bytes, written field by field.
class ByteWriter {
 public:
  ByteWriter& u8(std::uint8_t v);
  ByteWriter& u16(std::uint16_t v);
  ByteWriter& u32(std::uint32_t v);
  ByteWriter& i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
  ByteWriter& raw(std::string_view bytes);
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// Points in degrees; the builder stores them as 1e-4 degree deltas.
struct Point {
  double lat;
  double lon;
};
using Ring = std::vector<Point>;

struct BoxDeg {
  double minLat, maxLat, minLon, maxLon;
};

// A pack's tables described by their texts; string ids are assigned on the way.
class PackBuilder {
 public:
  explicit PackBuilder(std::vector<std::string> langs = {"en", "zh"});

  // Names are given one per language; missing ones are "".
  std::uint16_t country(std::string_view cc, std::vector<std::string> names,
                        bool cityState = false);
  void region(std::uint16_t country, std::string_view key, std::vector<std::string> names,
              std::vector<Ring> rings, bool municipality = false,
              std::optional<BoxDeg> box = std::nullopt);
  void outline(std::uint16_t country, std::vector<Ring> rings,
               std::optional<BoxDeg> box = std::nullopt);
  void city(std::uint16_t country, std::optional<std::string_view> regionKey, double lat,
            double lon, std::vector<std::string> names);
  // A square ring around a point, `half` degrees on each side.
  static Ring square(double lat, double lon, double half);

  const std::vector<std::string>& langs() const { return langs_; }
  std::size_t country_count() const { return countries_.size(); }
  Bytes payload() const;

 private:
  std::uint32_t intern(std::string_view text);
  std::vector<std::uint32_t> name_ids(const std::vector<std::string>& names);
  static void write_polygon(ByteWriter& out, const std::vector<Ring>& rings);
  static std::int32_t units(double degrees);
  static void write_box(ByteWriter& out, const std::vector<Ring>& rings,
                        const std::optional<BoxDeg>& box);

  struct Row {
    std::uint16_t country;
    std::uint8_t flags;
    std::uint32_t key;
    std::vector<std::uint32_t> names;
    std::vector<Ring> rings;
    std::optional<BoxDeg> box;
    std::string cc;
    double lat = 0, lon = 0;
  };
  std::vector<std::string> langs_;
  std::vector<std::string> strings_{""};
  std::map<std::string, std::uint32_t, std::less<>> ids_{{"", 0}};
  std::vector<Row> countries_, regions_, outlines_, cities_;
};

Bytes gzip(const Bytes& data);

// The header a builder would write for `compressed`, signed with `key` (no signature
// when `key` is null); tests change keys before `container` writes the file.
nlohmann::ordered_json signed_header(const Bytes& compressed, const std::vector<std::string>& langs,
                                     const TestSigningKey* key,
                                     std::string_view version = "2026.12.0");
Bytes container(std::string_view headerText, const Bytes& compressed, std::uint16_t format = 2);

// A complete signed pack file of `builder`'s tables.
Bytes signed_pack(const PackBuilder& builder, const TestSigningKey& key,
                  std::string_view version = "2026.12.0");

// A pack that passes the import checks: 150 countries and 5,000 cities, with Yantai
// and Tokyo where the import's test places expect them. `yantaiZh` is Yantai's
// Chinese name.
PackBuilder importable_pack(std::size_t countries = 150, std::size_t cities = 5000,
                            std::string_view yantaiZh = "烟台");

}  // namespace pixmoor::geopack::testing
