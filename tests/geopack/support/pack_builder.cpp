/*
 * Builds pack files for the tests, from table rows up to a signed container. PackBuilder collects
 * rows and interned strings, and payload() writes them out as little-endian tables. That payload
 * is compressed, its hash is put in a JSON header and signed, and container() joins the header and
 * the compressed bytes. The order matters: the hash covers the compressed bytes, and the signature
 * covers the hash text.
 */
#include "pack_builder.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace pixmoor::geopack::testing {
namespace {

// High half of the byte first, in lower case: 0xA7 gives "a7". The case matters, since the hash
// text made here is itself the signed message.
std::string hex(const std::uint8_t* data, std::size_t size) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0xF];
  }
  return out;
}

}  // namespace

struct TestSigningKey::Key {
  EVP_PKEY* pkey = nullptr;
  // Freeing a null pointer does nothing in OpenSSL, so a key whose generation failed can be
  // destroyed too.
  ~Key() { EVP_PKEY_free(pkey); }
};

// Each object makes a fresh random key pair, so signatures from two objects do not verify against
// each other.
TestSigningKey::TestSigningKey() : key_(std::make_unique<Key>()) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key_->pkey) != 1)
    throw std::runtime_error("cannot make an Ed25519 key");
  EVP_PKEY_CTX_free(ctx);
  std::uint8_t raw[32];
  // Carries the buffer size in and the number of bytes written out.
  std::size_t length = sizeof raw;
  EVP_PKEY_get_raw_public_key(key_->pkey, raw, &length);
  publicKeyHex_ = hex(raw, length);
}

// Defined here because unique_ptr needs the complete Key type to delete it.
TestSigningKey::~TestSigningKey() = default;

std::string TestSigningKey::sign_hex(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::uint8_t signature[64];
  std::size_t length = sizeof signature;
  // The digest argument stays null: Ed25519 does its own hashing and takes the message in a single
  // call. The 64-byte result becomes 128 hex digits.
  if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) != 1 ||
      EVP_DigestSign(ctx, signature, &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    throw std::runtime_error("cannot sign");
  EVP_MD_CTX_free(ctx);
  return hex(signature, length);
}

const TestSigningKey& run_key() {
  // One key for the whole process, so packs signed in one place verify in another.
  static const TestSigningKey key;
  return key;
}

ByteWriter& ByteWriter::u8(std::uint8_t v) {
  bytes_.push_back(v);
  return *this;
}
// Low byte first: 0x1234 is written as 34 12. The 32-bit form below builds on this and writes its
// low half first.
ByteWriter& ByteWriter::u16(std::uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
ByteWriter& ByteWriter::u32(std::uint32_t v) {
  return u16(static_cast<std::uint16_t>(v & 0xFFFF)).u16(static_cast<std::uint16_t>(v >> 16));
}
// Adds no length; where the format needs one, the caller writes it beforehand.
ByteWriter& ByteWriter::raw(std::string_view bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

PackBuilder::PackBuilder(std::vector<std::string> langs) : langs_(std::move(langs)) {}

// The same text always gets the same id, which is how a city and its region come to share a key.
// An id is the position in strings_, so the list and the map must grow together.
std::uint32_t PackBuilder::intern(std::string_view text) {
  if (const auto found = ids_.find(text); found != ids_.end()) return found->second;
  const auto id = static_cast<std::uint32_t>(strings_.size());
  strings_.emplace_back(text);
  ids_.emplace(std::string(text), id);
  return id;
}

std::vector<std::uint32_t> PackBuilder::name_ids(const std::vector<std::string>& names) {
  std::vector<std::uint32_t> ids;
  // Gives exactly one id per language, because rows carry no name count. Missing names become ""
  // and surplus ones are dropped: with "en" and "zh", a lone "Town 2" yields its own id and that
  // of "".
  for (std::size_t i = 0; i < langs_.size(); ++i)
    ids.push_back(intern(i < names.size() ? names[i] : ""));
  return ids;
}

std::uint16_t PackBuilder::country(std::string_view cc, std::vector<std::string> names,
                                   bool cityState) {
  Row row{};
  row.cc = std::string(cc);
  row.flags = cityState ? 1 : 0;
  row.names = name_ids(names);
  countries_.push_back(std::move(row));
  // The position of the new row, which callers pass back as the country of regions, outlines and
  // cities.
  return static_cast<std::uint16_t>(countries_.size() - 1);
}

void PackBuilder::region(std::uint16_t country, std::string_view key,
                         std::vector<std::string> names, std::vector<Ring> rings, bool municipality,
                         std::optional<BoxDeg> box) {
  Row row{};
  row.country = country;
  row.flags = municipality ? 1 : 0;
  row.key = intern(key);
  row.names = name_ids(names);
  row.rings = std::move(rings);
  row.box = box;
  regions_.push_back(std::move(row));
}

void PackBuilder::outline(std::uint16_t country, std::vector<Ring> rings,
                          std::optional<BoxDeg> box) {
  Row row{};
  row.country = country;
  row.rings = std::move(rings);
  row.box = box;
  outlines_.push_back(std::move(row));
}

void PackBuilder::city(std::uint16_t country, std::optional<std::string_view> regionKey, double lat,
                       double lon, std::vector<std::string> names) {
  Row row{};
  row.country = country;
  // Key 0 marks a city without a region.
  row.key = regionKey ? intern(*regionKey) : 0;
  row.names = name_ids(names);
  row.lat = lat;
  row.lon = lon;
  cities_.push_back(std::move(row));
}

// Four corners from the south-west around by the south-east, in degrees; the first is not repeated
// at the end. Nothing wraps at the poles or the date line.
Ring PackBuilder::square(double lat, double lon, double half) {
  return {{lat - half, lon - half},
          {lat - half, lon + half},
          {lat + half, lon + half},
          {lat + half, lon - half}};
}

std::int32_t PackBuilder::units(double degrees) {
  // Rounds to the nearest 1/10,000 degree. Truncating could lose a unit when a product lands just
  // below a whole number.
  return static_cast<std::int32_t>(std::lround(degrees * 1e4));
}

void PackBuilder::write_polygon(ByteWriter& out, const std::vector<Ring>& rings) {
  out.u16(static_cast<std::uint16_t>(rings.size()));
  for (const Ring& ring : rings) {
    out.u32(static_cast<std::uint32_t>(ring.size()));
    // The running position restarts for each ring, so its first pair is absolute and the later
    // ones are steps. Latitudes 48.0, 48.0, 49.6, 49.6 are written as 480000, 0, 16000, 0. Steps
    // are taken between rounded values, so rounding errors do not add up.
    std::int32_t lat = 0, lon = 0;
    for (const Point& p : ring) {
      out.i32(units(p.lat) - lat).i32(units(p.lon) - lon);
      lat = units(p.lat);
      lon = units(p.lon);
    }
  }
}

void PackBuilder::write_box(ByteWriter& out, const std::vector<Ring>& rings,
                            const std::optional<BoxDeg>& box) {
  // Starts inside out, so the first point replaces all four edges. With neither a box nor points
  // it is written that way, with the minimum above the maximum. An explicit box is written as
  // given, even if it does not fit the rings.
  BoxDeg b = box.value_or(BoxDeg{90, -90, 180, -180});
  if (!box)
    for (const Ring& ring : rings)
      for (const Point& p : ring) {
        b.minLat = std::min(b.minLat, p.lat);
        b.maxLat = std::max(b.maxLat, p.lat);
        b.minLon = std::min(b.minLon, p.lon);
        b.maxLon = std::max(b.maxLon, p.lon);
      }
  out.i32(units(b.minLat)).i32(units(b.maxLat)).i32(units(b.minLon)).i32(units(b.maxLon));
}

Bytes PackBuilder::payload() const {
  ByteWriter out;
  // The table order is fixed: strings, countries, regions, outlines, cities. Names were interned
  // as rows were added, so the string count is final by now.
  out.u32(static_cast<std::uint32_t>(strings_.size()));
  for (const std::string& s : strings_) out.u16(static_cast<std::uint16_t>(s.size())).raw(s);
  const auto names = [&](const Row& row) {
    for (const std::uint32_t id : row.names) out.u32(id);
  };
  out.u16(static_cast<std::uint16_t>(countries_.size()));
  for (const Row& c : countries_) {
    // The code has a fixed width of two bytes and no length, so a shorter one would shift
    // everything after it.
    out.raw(c.cc.substr(0, 2)).u8(c.flags);
    names(c);
  }
  out.u32(static_cast<std::uint32_t>(regions_.size()));
  for (const Row& r : regions_) {
    out.u16(r.country).u8(r.flags).u32(r.key);
    names(r);
    write_box(out, r.rings, r.box);
    write_polygon(out, r.rings);
  }
  out.u32(static_cast<std::uint32_t>(outlines_.size()));
  for (const Row& o : outlines_) {
    out.u16(o.country);
    write_box(out, o.rings, o.box);
    write_polygon(out, o.rings);
  }
  out.u32(static_cast<std::uint32_t>(cities_.size()));
  for (const Row& c : cities_) {
    out.u16(c.country).u32(c.key).i32(units(c.lat)).i32(units(c.lon)).u32(12345);
    names(c);
  }
  return out.bytes();
}

Bytes gzip(const Bytes& data) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Asked for after the set-up, since the bound depends on those settings. With this much room a
  // single deflate call can finish the stream.
  Bytes out(deflateBound(&stream, data.size()) + 64);
  stream.next_in = const_cast<Bytef*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

nlohmann::ordered_json signed_header(const Bytes& compressed, const std::vector<std::string>& langs,
                                     const TestSigningKey* key, std::string_view version) {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(compressed.data(), compressed.size(), digest);
  const std::string sha = hex(digest, sizeof digest);
  nlohmann::ordered_json header;
  // Insertion order is the field order, which the array form of the header depends on. The counts
  // below stay 0 whatever the tables hold; the reader does not compare them.
  header["version"] = version;
  header["builtAt"] = "2026-12-02T17:10:59Z";
  header["attribution"] = "test data";
  header["langs"] = langs;
  header["countryCount"] = 0;
  header["admin1Count"] = 0;
  header["admin0Count"] = 0;
  header["cityCount"] = 0;
  header["payloadSha256"] = sha;
  // Signs the 64 hex digits, not the 32 raw bytes. Without a key the field is present but null.
  header["signatureHex"] = key ? nlohmann::ordered_json(key->sign_hex(sha)) : nullptr;
  return header;
}

Bytes container(std::string_view headerText, const Bytes& compressed, std::uint16_t format) {
  ByteWriter out;
  // A prefix of 4 + 2 + 4 = 10 bytes, then the header text. The format number is not checked, so
  // tests can write other ones.
  out.raw("CLGP").u16(format).u32(static_cast<std::uint32_t>(headerText.size())).raw(headerText);
  Bytes bytes = out.bytes();
  bytes.insert(bytes.end(), compressed.begin(), compressed.end());
  return bytes;
}

Bytes signed_pack(const PackBuilder& builder, const TestSigningKey& key, std::string_view version) {
  // Compressed once, so the bytes that are hashed and the bytes that are stored are the same.
  const Bytes compressed = gzip(builder.payload());
  return container(signed_header(compressed, builder.langs(), &key, version).dump(), compressed);
}

// Both counts include the two real rows, so asking for fewer than two still gives two.
PackBuilder importable_pack(std::size_t countries, std::size_t cities, std::string_view yantaiZh) {
  PackBuilder pack;
  const auto cn = pack.country("CN", {"China", "中国"});
  const auto jp = pack.country("JP", {"Japan", "日本"});
  pack.region(cn, "CN.25", {"Shandong", "山东"}, {PackBuilder::square(36.5, 119.0, 2.5)});
  pack.region(jp, "JP.40", {"Tokyo", "东京都"}, {PackBuilder::square(35.7, 139.5, 0.5)});
  pack.city(cn, "CN.25", 37.4638, 121.4479, {"Yantai", std::string(yantaiZh)});
  pack.city(jp, "JP.40", 35.6895, 139.6917, {"Tokyo", "东京"});
  // Stays 0, the index of China, if no filler countries are added; otherwise it ends up as the
  // last one.
  std::uint16_t filler = 0;
  for (std::size_t i = 2; i < countries; ++i) {
    // Index 2 gives "Ac" and 27 gives "Bb"; codes repeat only after 676. The lower-case second
    // letter keeps them apart from "CN" and "JP".
    const std::string cc{static_cast<char>('A' + i / 26 % 26), static_cast<char>('a' + i % 26)};
    filler = pack.country(cc, {"Country " + cc, "国家" + cc});
  }
  // Places filler towns on a 0.1 degree lattice, 100 to a column: town 250 lies at -55.0, -99.8.
  // They have no region and only a first-language name.
  for (std::size_t i = 2; i < cities; ++i)
    pack.city(filler, std::nullopt, -60.0 + static_cast<double>(i % 100) * 0.1,
              -100.0 + static_cast<double>(i / 100) * 0.1, {"Town " + std::to_string(i)});
  return pack;
}

}  // namespace pixmoor::geopack::testing
