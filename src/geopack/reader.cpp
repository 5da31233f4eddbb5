/*
 * Turns the bytes of a pack file into a decoded geo::GeoPack, refusing it with a "geopack: ..."
 * text at the first check that fails. Data passes through fixed stages: container prefix and JSON
 * header, SHA-256 of the compressed payload, Ed25519 signature over that digest, gzip inflation
 * under a size limit, then the binary tables. The container check also works alone on the start of
 * a file, so a caller can refuse a file before reading it whole. Table decoding shares one
 * forward-moving cursor and one grid budget, and fills the pack in place, with later tables
 * checked against earlier ones.
 */
#include "geopack/reader.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "geo/json_record.hpp"
#include "geopack/builtin_key.hpp"
#include "platform/sha256.hpp"
#include "platform/text.hpp"
#include "platform/try.hpp"

namespace pixmoor::geopack {
namespace {

using geo::GeoPack;
using geo::GeoPackHeader;

// 1 MiB. The length field is 32 bits wide and could claim up to 4 GiB, so it is held to this
// before the header is parsed.
constexpr std::uint32_t kMaxHeaderLength = 1'048'576;
// 64 MiB, compared with the file size less prefix and header, so the payload itself need not have
// been read.
constexpr std::uint64_t kMaxCompressedPayload = 67'108'864;
// 128 MiB. Compressed size says little about inflated size, so the output has its own limit.
constexpr std::size_t kMaxDecompressedPayload = 134'217'728;
// Cells a whole pack may list across its three grids. A row's bounding box can cover
// the globe, so without a budget a small payload could ask for billions of entries;
// real packs stay far below this.
constexpr std::uint64_t kMaxGridEntries = 1u << 24;

using Bytes = std::span<const std::uint8_t>;
using Unexpected = std::unexpected<std::string>;

// Little-endian, with no bounds check: the caller must know that at + 1 is inside. Bytes 02 00
// give 2.
std::uint16_t u16_at(Bytes bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}
std::uint32_t u32_at(Bytes bytes, std::size_t at) {
  // Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 as a plain
  // int would reach the sign bit.
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// ---- header ----

constexpr std::array<geo::JsonRecordField, 10> kHeaderFields{{
    {"version", true},
    {"builtAt", true},
    {"attribution", true},
    {"langs", true},
    {"countryCount", true},
    {"admin1Count", true},
    {"admin0Count", true},
    {"cityCount", true},
    {"payloadSha256", true},
    {"signatureHex", false},
}};

std::expected<GeoPackHeader, std::string> parse_header(std::string_view text) {
  // v follows the order of kHeaderFields, so the indexes 0 to 9 below are tied to that table:
  // moving a field there means changing its index here. Entry 9 alone is tested before it is
  // dereferenced.
  auto v = TRY(geo::parse_json_record(text, kHeaderFields));

  GeoPackHeader header;
  std::string fault;
  // The two helpers record only the first fault. Later fields may still be read after one, but
  // they cannot replace its text, so the error names the earliest bad field.
  const auto take_string = [&](std::size_t i, std::string& out) {
    auto value = geo::json_string_field(*v[i], kHeaderFields[i].key);
    if (value)
      out = std::move(*value);
    else if (fault.empty())
      fault = value.error();
  };
  const auto take_count = [&](std::size_t i, std::uint64_t& out) {
    auto value = geo::json_u64_field(*v[i], kHeaderFields[i].key);
    if (value)
      out = *value;
    else if (fault.empty())
      fault = value.error();
  };
  take_string(0, header.version);
  take_string(1, header.builtAt);
  take_string(2, header.attribution);
  if (fault.empty()) {
    const auto& langs = *v[3];
    const bool allStrings =
        langs.is_array() && std::ranges::all_of(langs, [](auto& l) { return l.is_string(); });
    if (!allStrings)
      fault = "invalid type for `langs`, expected an array of strings";
    else
      for (const auto& lang : langs) header.langs.push_back(lang.get<std::string>());
  }
  // These four counts are only carried along in the header. The table decoder goes by the counts
  // inside the payload and does not compare the two.
  take_count(4, header.countryCount);
  take_count(5, header.admin1Count);
  take_count(6, header.admin0Count);
  take_count(7, header.cityCount);
  take_string(8, header.payloadSha256);
  // An absent or null signature is not a header fault. It leaves signatureHex unset, and
  // verify_signature then refuses the pack with its own text.
  if (fault.empty() && v[9] && !v[9]->is_null()) {
    if (v[9]->is_string())
      header.signatureHex = v[9]->get<std::string>();
    else
      fault = "invalid type for `signatureHex`, expected a string or null";
  }
  if (!fault.empty()) return Unexpected(fault);
  return header;
}

// ---- digests and signature ----

std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  // Empty text passes and decodes to zero bytes, so callers have to check the length of the result
  // themselves. An odd length can never form whole bytes.
  if (text.size() % 2 != 0) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = nibble(text[i]);
    const int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The first digit is the high half: "3f" gives 3 << 4 | 15, which is 63.
    out.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return out;
}

struct BnDeleter {
  void operator()(BIGNUM* n) const { BN_free(n); }
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

// Whether the 32 bytes decode to a point of the curve: the y coordinate must give an
// x² that is a square modulo 2^255 - 19.
bool is_ed25519_point(Bytes key) {
  // The copy has room for 32 bytes and no more; verify_signature checks the key length before
  // calling.
  std::array<std::uint8_t, 32> y{};
  std::copy(key.begin(), key.end(), y.begin());
  // The top bit of the last byte carries the sign of x, not part of y. It has no bearing on
  // whether x² is a square, so it is cleared before y is read as a little-endian number.
  y[31] &= 0x7F;
  std::unique_ptr<BN_CTX, BnDeleter> ctx(BN_CTX_new());
  // t and u are reused: t holds first the inverse of 121666, then y², then x²; u holds the
  // numerator and at the end the Euler power. The order of the steps below therefore matters.
  Bn p(BN_new()), d(BN_new()), yy(BN_lebin2bn(y.data(), 32, nullptr)), t(BN_new()), u(BN_new()),
      v(BN_new()), exponent(BN_new()), one(BN_new());
  if (!ctx || !p || !d || !yy || !t || !u || !v || !exponent || !one) return false;
  // ok chains all the steps, so after a failed BIGNUM call none of the later ones runs and the key
  // counts as no point.
  bool ok =
      BN_set_word(one.get(), 1) && BN_lshift(p.get(), one.get(), 255) && BN_sub_word(p.get(), 19);
  // d = -121665 / 121666 mod p
  ok = ok && BN_set_word(t.get(), 121666) &&
       BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get()) != nullptr &&
       BN_set_word(d.get(), 121665) && BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get()) &&
       BN_sub(d.get(), p.get(), d.get());
  // u = y² - 1, v = d·y² + 1, x² = u / v
  ok = ok && BN_mod_sqr(t.get(), yy.get(), p.get(), ctx.get()) &&
       BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get()) &&
       BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get()) &&
       BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get()) &&
       BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) != nullptr &&
       BN_mod_mul(t.get(), u.get(), v.get(), p.get(), ctx.get());
  // Euler's criterion: x²^((p-1)/2) is 1 for a square (or x² is 0).
  ok = ok && BN_sub(exponent.get(), p.get(), one.get()) &&
       BN_rshift1(exponent.get(), exponent.get()) &&
       BN_mod_exp(u.get(), t.get(), exponent.get(), p.get(), ctx.get());
  // Zero needs its own test because its power is 0, not 1. For example y = 1 gives u = 0 and so x²
  // = 0, which is a valid point.
  return ok && (BN_is_zero(t.get()) || BN_is_one(u.get()));
}

// Checks the key before the signature text, so a bad key is reported as such and not as a failed
// verification. The two decode_hex results must be 32 and 64 bytes long.
std::expected<void, std::string> verify_signature(const GeoPackHeader& header,
                                                  std::string_view publicKeyHex) {
  if (!header.signatureHex) return Unexpected("geopack: missing Ed25519 signature");
  const auto key = decode_hex(publicKeyHex);
  if (!key) return Unexpected("geopack: invalid built-in public key");
  if (key->size() != 32) return Unexpected("geopack: invalid public key length");
  // Done here because loading raw key bytes does not show that they are a point of the curve; such
  // a key would otherwise surface only as a failed verification.
  if (!is_ed25519_point(*key)) return Unexpected("geopack: malformed Ed25519 key");

  // Whitespace around the signature is tolerated, but inside it any character that is not a hex
  // digit makes it malformed. The public key gets no such trimming.
  const auto signature = decode_hex(platform::trim_unicode_whitespace(*header.signatureHex));
  if (!signature) return Unexpected("geopack: malformed signature hex");
  if (signature->size() != 64) return Unexpected("geopack: invalid signature length");

  const auto failed = Unexpected("geopack: Ed25519 signature verification failed");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()),
      EVP_PKEY_free);
  if (!pkey) return Unexpected("geopack: malformed Ed25519 key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // The digest argument has to stay null: Ed25519 does its own hashing, and OpenSSL rejects a
  // separate digest for it.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return failed;
  // The signed message is the hex text exactly as the header spells it, not the 32 bytes it stands
  // for. The same digest in another letter case is a different message, although the digest
  // comparison in parse_geo_pack_with_key ignores case.
  const std::string& message = header.payloadSha256;
  if (EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    return failed;
  return {};
}

// ---- gzip ----

// Inflates one gzip member, keeping at most `limit` bytes of output; bytes after the
// member's end are not looked at.
std::expected<std::vector<std::uint8_t>, std::string> gunzip(Bytes compressed, std::size_t limit) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib accept only the gzip wrapper, not a bare zlib or
  // deflate stream.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
    return Unexpected("geopack: gzip decode failed: cannot start the decoder");
  // Releases the decoder's state on every return below. It is declared after stream so that it
  // runs while stream still exists.
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&stream, inflateEnd);

  std::vector<std::uint8_t> out;
  std::size_t fed = 0;
  constexpr std::size_t kStep = 1 << 20;
  for (;;) {
    if (stream.avail_in == 0 && fed < compressed.size()) {
      // avail_in is narrower than size_t on common 64-bit platforms, so input is handed over in
      // pieces of at most 1 GiB.
      const std::size_t chunk = std::min<std::size_t>(compressed.size() - fed, 1u << 30);
      stream.next_in = const_cast<Bytef*>(compressed.data() + fed);
      stream.avail_in = static_cast<uInt>(chunk);
      fed += chunk;
    }
    const std::size_t before = out.size();
    // The output grows by at most 1 MiB a round and never past limit. The subtraction cannot wrap,
    // because the loop returns as soon as out reaches limit.
    const std::size_t room = std::min(kStep, limit - before);
    out.resize(before + room);
    stream.next_out = out.data() + before;
    stream.avail_out = static_cast<uInt>(room);
    const int status = inflate(&stream, Z_NO_FLUSH);
    // Cuts off the part inflate did not fill. If 1,048,576 bytes were offered and avail_out is
    // 48,576 afterwards, exactly 1,000,000 are kept.
    out.resize(before + room - stream.avail_out);
    // Reaching limit also returns normally, perhaps in the middle of the stream. The caller tells
    // the cases apart by the size of the result.
    if (status == Z_STREAM_END || out.size() == limit) return out;
    // Z_BUF_ERROR means that no progress was possible. With all input handed over and used up, the
    // stream is cut short; without this test the loop would never end.
    if (status == Z_BUF_ERROR && stream.avail_in == 0 && fed == compressed.size())
      return Unexpected("geopack: gzip decode failed: unexpected end of stream");
    if (status != Z_OK && status != Z_BUF_ERROR)
      return Unexpected(std::string("geopack: gzip decode failed: ") +
                        (stream.msg ? stream.msg : zError(status)));
  }
}

// ---- tables ----

class Cursor {
 public:
  explicit Cursor(Bytes data) : data_(data) {}

  // Cannot wrap: take moves position_ only after it has shown that the new value is within the
  // data.
  std::size_t remaining() const { return data_.size() - position_; }

  // Returns a view into the payload, not a copy, so it is valid only as long as those bytes are.
  // On failure the position stays where it was. Taking zero bytes succeeds even at the end.
  std::expected<Bytes, std::string> take(std::size_t n) {
    std::size_t end;
    if (__builtin_add_overflow(position_, n, &end)) return Unexpected("geopack: offset overflow");
    if (end > data_.size()) return Unexpected("geopack: unexpected EOF while decoding payload");
    const Bytes piece = data_.subspan(position_, n);
    position_ = end;
    return piece;
  }
  std::expected<std::uint8_t, std::string> u8() { return fixed<std::uint8_t>(); }
  std::expected<std::uint16_t, std::string> u16() { return fixed<std::uint16_t>(); }
  std::expected<std::uint32_t, std::string> u32() { return fixed<std::uint32_t>(); }
  // Reinterprets the 32 bits as two's complement: four bytes of FF give -1.
  std::expected<std::int32_t, std::string> i32() { return static_cast<std::int32_t>(TRY(u32())); }

 private:
  // An unsigned little-endian field of T's width.
  template <typename T>
  std::expected<T, std::string> fixed() {
    const Bytes piece = TRY(take(sizeof(T)));
    std::uint64_t value = 0;
    // Runs from the last byte to the first, so the last becomes the most significant. For a u16,
    // bytes 10 27 give 0x27 first, then 0x2710, which is 10000.
    for (std::size_t i = sizeof(T); i-- > 0;) value = value << 8 | piece[i];
    return static_cast<T>(value);
  }

  Bytes data_;
  std::size_t position_ = 0;
};

// Room for `count` items of at least `minBytes` each that the rest of the data can hold.
std::size_t plausible_count(const Cursor& cursor, std::uint64_t count, std::size_t minBytes) {
  // Used only for reserve, so that a false count cannot demand a huge allocation. A count of
  // 4,000,000,000 with 1,000 bytes left and 25 per item reserves 40; the read loop still runs by
  // the real count and stops with the EOF error.
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, cursor.remaining() / minBytes));
}

// Appends to a pack owned by the caller, whose header.langs must already be filled, because the
// language count is taken once at construction. After an error the pack is left partly filled and
// should be dropped.
class TableDecoder {
 public:
  TableDecoder(Bytes payload, GeoPack& pack)
      : cursor_(payload), pack_(pack), langCount_(pack.header.langs.size()) {}

  // The order is that of the payload and cannot change: nothing marks where a table starts. It
  // also lets string ids and country indexes be checked against tables that are already complete.
  std::expected<void, std::string> run() {
    TRY(strings());
    TRY(countries());
    TRY(admin1());
    TRY(admin0());
    return cities();
  }

 private:
  std::expected<void, std::string> strings() {
    auto count = TRY(cursor_.u32());
    // Two bytes is the least an entry takes, for an empty string with just its length field. The
    // minimum sizes in the other tables are found the same way, leaving out the name ids.
    pack_.strings.reserve(plausible_count(cursor_, count, 2));
    for (std::uint32_t i = 0; i < count; ++i) {
      auto length = TRY(cursor_.u16());
      auto bytes = TRY(cursor_.take(length));
      const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      if (!platform::is_valid_utf8(text))
        return Unexpected("geopack: non-UTF-8 string table entry");
      pack_.strings.emplace_back(text);
    }
    return {};
  }

  // The payload stores no count here: there is one id per header language. A header with a
  // different number of languages would shift every field that follows.
  std::expected<std::vector<std::uint32_t>, std::string> names() {
    std::vector<std::uint32_t> ids;
    ids.reserve(plausible_count(cursor_, langCount_, 4));
    for (std::size_t i = 0; i < langCount_; ++i) {
      auto id = TRY(cursor_.u32());
      if (id >= pack_.strings.size()) return Unexpected("geopack: string id out of bounds");
      ids.push_back(id);
    }
    return ids;
  }

  std::expected<geo::GeoBbox, std::string> bbox() {
    auto minLat = TRY(cursor_.i32());
    auto maxLat = TRY(cursor_.i32());
    auto minLon = TRY(cursor_.i32());
    auto maxLon = TRY(cursor_.i32());
    return geo::GeoBbox{minLat, maxLat, minLon, maxLon};
  }

  std::expected<std::vector<geo::GeoRing>, std::string> polygon() {
    auto ringCount = TRY(cursor_.u16());
    std::vector<geo::GeoRing> rings;
    rings.reserve(plausible_count(cursor_, ringCount, 4));
    for (std::uint16_t r = 0; r < ringCount; ++r) {
      auto pointCount = TRY(cursor_.u32());
      geo::GeoRing ring;
      ring.reserve(plausible_count(cursor_, pointCount, 8));
      // Both sums restart at zero for each ring, so a ring's first pair is its absolute position
      // and the later ones are steps from the point before. Latitude steps of 515074 and then -10
      // give about 51.5074 and 51.5064 degrees.
      std::uint32_t lat = 0;
      std::uint32_t lon = 0;
      for (std::uint32_t p = 0; p < pointCount; ++p) {
        auto delta = TRY(cursor_.take(8));
        // The running sums wrap like 32-bit signed integers.
        lat += u32_at(delta, 0);
        lon += u32_at(delta, 4);
        // The sum goes back to signed before it becomes a float; otherwise a southern or western
        // coordinate would turn into a value in the billions.
        ring.push_back({static_cast<float>(static_cast<std::int32_t>(lat)) * 1e-4f,
                        static_cast<float>(static_cast<std::int32_t>(lon)) * 1e-4f});
      }
      rings.push_back(std::move(ring));
    }
    return rings;
  }

  std::expected<void, std::string> add_to_grid(geo::GeoGrid& grid, const geo::GeoBbox& box,
                                               std::uint32_t index) {
    // The same clamped cell rule as a lookup's, applied to the box's corners.
    const int firstRow = geo::GeoGrid::row_of(box.minLat * 1e-4);
    const int lastRow = geo::GeoGrid::row_of(box.maxLat * 1e-4);
    const int firstColumn = geo::GeoGrid::column_of(box.minLon * 1e-4);
    const int lastColumn = geo::GeoGrid::column_of(box.maxLon * 1e-4);
    // A box whose upper corner falls in a lower cell than its lower corner gets no grid entry,
    // though its row stays in the table. Without this return, a negative span could become an
    // enormous unsigned cell count.
    if (lastRow < firstRow || lastColumn < firstColumn) return {};
    const std::uint64_t cells = static_cast<std::uint64_t>(lastRow - firstRow + 1) *
                                static_cast<std::uint64_t>(lastColumn - firstColumn + 1);
    // The whole box is paid for before any cell is touched. Rows 3 to 5 and columns 10 to 13 cost
    // 3 × 4 = 12 entries.
    if (!spend_grid_entries(cells)) return Unexpected("geopack: grid index exceeds limit");
    for (int row = firstRow; row <= lastRow; ++row)
      for (int column = firstColumn; column <= lastColumn; ++column)
        grid.cell(row, column).push_back(index);
    return {};
  }

  bool spend_grid_entries(std::uint64_t entries) {
    // Compares with what is left instead of adding first, so no sum can overflow. gridEntries_
    // never exceeds the maximum, which keeps the subtraction from wrapping.
    if (entries > kMaxGridEntries - gridEntries_) return false;
    gridEntries_ += entries;
    return true;
  }

  std::expected<void, std::string> countries() {
    auto count = TRY(cursor_.u16());
    pack_.countries.reserve(plausible_count(cursor_, count, 3));
    for (std::uint16_t i = 0; i < count; ++i) {
      auto code = TRY(cursor_.take(2));
      auto flags = TRY(cursor_.u8());
      auto ids = TRY(names());
      pack_.countries.push_back({std::move(ids),
                                 {static_cast<char>(code[0]), static_cast<char>(code[1])},
                                 (flags & 1) != 0});
    }
    // Gives each country a list, empty if it has no cities, so that cities can index by country
    // without growing the vector.
    pack_.citiesByCountry.resize(pack_.countries.size());
    return {};
  }

  // The caller passes the error text so that the message names the table at fault. A returned
  // index can be used on countries and citiesByCountry without another check.
  std::expected<std::uint16_t, std::string> country_index(const char* fault) {
    auto index = TRY(cursor_.u16());
    if (index >= pack_.countries.size()) return Unexpected(fault);
    return index;
  }

  std::expected<void, std::string> admin1() {
    auto count = TRY(cursor_.u32());
    // 25 bytes: country index 2, flags 1, key 4, box 16 and ring count 2.
    pack_.admin1.reserve(plausible_count(cursor_, count, 25));
    for (std::uint32_t i = 0; i < count; ++i) {
      auto countryIdx = TRY(country_index("geopack: admin1 country_idx out of bounds"));
      auto flags = TRY(cursor_.u8());
      auto keyId = TRY(cursor_.u32());
      if (keyId >= pack_.strings.size()) return Unexpected("geopack: admin1 key out of bounds");
      auto ids = TRY(names());
      auto box = TRY(bbox());
      auto rings = TRY(polygon());
      pack_.admin1.push_back(
          {std::move(ids), std::move(rings), box, keyId, countryIdx, (flags & 1) != 0});
      // i is the position of the row just appended, which is what the grid stores. Skipping or
      // reordering rows would break that link.
      TRY(add_to_grid(pack_.admin1Grid, box, i));
    }
    return {};
  }

  std::expected<void, std::string> admin0() {
    auto count = TRY(cursor_.u32());
    // 20 bytes: country index 2, box 16 and ring count 2.
    pack_.admin0.reserve(plausible_count(cursor_, count, 20));
    for (std::uint32_t i = 0; i < count; ++i) {
      auto countryIdx = TRY(country_index("geopack: admin0 country_idx out of bounds"));
      auto box = TRY(bbox());
      auto rings = TRY(polygon());
      pack_.admin0.push_back({std::move(rings), box, countryIdx});
      TRY(add_to_grid(pack_.admin0Grid, box, i));
    }
    return {};
  }

  std::expected<void, std::string> cities() {
    auto count = TRY(cursor_.u32());
    // 18 bytes: country index 2, then four fields of 4 bytes each.
    pack_.cities.reserve(plausible_count(cursor_, count, 18));
    for (std::uint32_t i = 0; i < count; ++i) {
      auto countryIdx = TRY(country_index("geopack: city country_idx out of bounds"));
      auto keyId = TRY(cursor_.u32());
      auto lat = TRY(cursor_.i32());
      auto lon = TRY(cursor_.i32());
      (void)TRY(cursor_.take(4));
      auto ids = TRY(names());
      const float cityLat = static_cast<float>(lat) * 1e-4f;
      const float cityLon = static_cast<float>(lon) * 1e-4f;
      pack_.cities.push_back({std::move(ids), cityLat, cityLon, countryIdx});
      // A city sits in one cell and costs one entry, drawn from the same budget as the region
      // boxes decoded before it.
      if (!spend_grid_entries(1)) return Unexpected("geopack: grid index exceeds limit");
      pack_.cityGrid.cell(geo::GeoGrid::row_of(cityLat), geo::GeoGrid::column_of(cityLon))
          .push_back(i);
      // A key of 0 means the city has no admin1 link, so it appears only in its country's list and
      // the grid. The key serves just to build the map key here and does not index the string
      // table.
      if (keyId != 0) pack_.citiesByAdmin1[geo::admin1_city_key(countryIdx, keyId)].push_back(i);
      pack_.citiesByCountry[countryIdx].push_back(i);
    }
    return {};
  }

  Cursor cursor_;
  GeoPack& pack_;
  std::size_t langCount_;
  std::uint64_t gridEntries_ = 0;
};

}  // namespace

// leading may be only the start of the file, but must hold the prefix and the full header;
// fileSize is the length of the whole. read_pack_file calls this with the first part,
// parse_geo_pack_with_key with everything.
std::expected<GeoPackHeader, std::string> check_geo_pack_container(Bytes leading,
                                                                   std::uint64_t fileSize) {
  constexpr std::array<std::uint8_t, 4> kMagic{'C', 'L', 'G', 'P'};
  if (fileSize < kContainerPrefixBytes || leading.size() < kContainerPrefixBytes ||
      !std::equal(kMagic.begin(), kMagic.end(), leading.begin()))
    return Unexpected("geopack: invalid CLGP file magic");
  if (const std::uint16_t version = u16_at(leading, 4); version != 2)
    return Unexpected("geopack: unsupported format v" + std::to_string(version));
  const std::uint32_t headerLength = u32_at(leading, 6);
  // Both lengths are tested because leading can be shorter than the file. The sums are made in
  // wider types, so they cannot wrap on a 64-bit build.
  if (headerLength == 0 || headerLength > kMaxHeaderLength ||
      fileSize < std::uint64_t{headerLength} + kContainerPrefixBytes ||
      leading.size() < std::size_t{headerLength} + kContainerPrefixBytes)
    return Unexpected("geopack: invalid header length");
  const auto headerBytes = leading.subspan(kContainerPrefixBytes, headerLength);
  auto header = parse_header(
      std::string_view(reinterpret_cast<const char*>(headerBytes.data()), headerBytes.size()));
  if (!header) return Unexpected("geopack: corrupt header JSON: " + header.error());
  if (header->langs.empty()) return Unexpected("geopack: header declares zero languages");
  // Cannot wrap below zero, since the length check above has shown that the file holds the prefix
  // and header.
  if (fileSize - headerLength - kContainerPrefixBytes > kMaxCompressedPayload)
    return Unexpected("geopack: compressed payload exceeds safety limit");
  return header;
}

std::expected<void, std::string> verify_geo_pack_signature_with_key(const GeoPackHeader& header,
                                                                    std::string_view publicKeyHex) {
  return verify_signature(header, publicKeyHex);
}

std::expected<void, std::string> verify_geo_pack_signature(const GeoPackHeader& header) {
  return verify_signature(header, builtin_geo_pack_public_key());
}

std::string_view builtin_geo_pack_public_key() { return kBuiltinGeoPackPublicKeyHex; }

std::expected<GeoPack, std::string> parse_geo_pack_with_key(Bytes bytes,
                                                            std::string_view sourceLabel,
                                                            std::string_view publicKeyHex) {
  GeoPackHeader header = TRY(check_geo_pack_container(bytes, bytes.size()));
  // The container check has already proved this offset to be within bytes. An empty payload is
  // possible here and is left to the later stages.
  const Bytes compressed = bytes.subspan(kContainerPrefixBytes + u32_at(bytes, 6));

  // The digest covers the payload as stored, still compressed, so it can be checked before
  // anything is inflated.
  if (!platform::equal_ignoring_ascii_case(platform::sha256_hex(compressed), header.payloadSha256))
    return Unexpected("geopack: payload SHA-256 verification failed");
  TRY(verify_signature(header, publicKeyHex));

  // Asks for one byte more than is allowed, so a payload of exactly 134,217,728 bytes passes while
  // a longer one stops at 134,217,729 and is refused below.
  const std::vector<std::uint8_t> payload = TRY(gunzip(compressed, kMaxDecompressedPayload + 1));
  if (payload.size() > kMaxDecompressedPayload)
    return Unexpected("geopack: decompressed payload exceeds limit");

  GeoPack pack;
  // The header has to be in the pack before the tables are decoded, because the decoder takes the
  // language count from it.
  pack.header = std::move(header);
  pack.source = std::string(sourceLabel);
  pack.sizeBytes = bytes.size();
  TRY(detail::decode_geo_pack_tables(payload, pack));
  return pack;
}

std::expected<GeoPack, std::string> parse_geo_pack(Bytes bytes, std::string_view sourceLabel) {
  return parse_geo_pack_with_key(bytes, sourceLabel, builtin_geo_pack_public_key());
}

namespace detail {
// Checks no digest or signature; it only reads an already inflated payload.
std::expected<void, std::string> decode_geo_pack_tables(Bytes payload, GeoPack& pack) {
  return TableDecoder(payload, pack).run();
}
}  // namespace detail

}  // namespace pixmoor::geopack
