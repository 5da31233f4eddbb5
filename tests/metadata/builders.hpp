#pragma once
// Small writers of the byte structures the readers parse, so each test can show the one
// field it is about.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "metadata/capture_date.hpp"

namespace pixmoor::metadata::testing {

struct Bytes : std::vector<std::uint8_t> {
  using std::vector<std::uint8_t>::vector;

  Bytes& u8(std::uint8_t v) {
    push_back(v);
    return *this;
  }
  Bytes& be(std::uint64_t v, int width) {
    for (int i = width - 1; i >= 0; --i) push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes& le(std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Bytes& u16be(std::uint16_t v) { return be(v, 2); }
  Bytes& u32be(std::uint32_t v) { return be(v, 4); }
  Bytes& u64be(std::uint64_t v) { return be(v, 8); }
  Bytes& u32le(std::uint32_t v) { return le(v, 4); }
  Bytes& text(std::string_view s) {
    insert(end(), s.begin(), s.end());
    return *this;
  }
  Bytes& append(std::span<const std::uint8_t> other) {
    insert(end(), other.begin(), other.end());
    return *this;
  }
};

// An ISO base media / QuickTime box: u32 size, type, content.
inline Bytes box(std::string_view type, std::span<const std::uint8_t> content = {}) {
  Bytes b;
  b.u32be(static_cast<std::uint32_t>(8 + content.size())).text(type).append(content);
  return b;
}

// A full box: version and flags before the content.
inline Bytes full_box(std::string_view type, std::uint8_t version,
                      std::span<const std::uint8_t> content) {
  Bytes body;
  body.u8(version).u8(0).u8(0).u8(0).append(content);
  return box(type, body);
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.append(p);
  return all;
}

// A TIFF block with IFD0 and optional Exif and GPS sub-IFDs; values longer than four
// bytes go to a data area after the IFDs.
class TiffBuilder {
 public:
  struct Entry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    Bytes value;  // in the block's byte order
  };
  enum Ifd { ifd0 = 0, exif = 1, gps = 2 };

  explicit TiffBuilder(bool little_endian = false) : le_(little_endian) {}

  TiffBuilder& ascii(Ifd ifd, std::uint16_t tag, std::string_view s) {
    Bytes v;
    v.text(s).u8(0);
    return add(ifd, {tag, 2, static_cast<std::uint32_t>(v.size()), v});
  }
  TiffBuilder& rationals(Ifd ifd, std::uint16_t tag,
                         std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> values) {
    Bytes v;
    for (const auto& [n, d] : values) put(v, n, 4).put(v, d, 4);
    return add(ifd, {tag, 5, static_cast<std::uint32_t>(values.size()), v});
  }
  TiffBuilder& shorts(Ifd ifd, std::uint16_t tag, std::initializer_list<std::uint16_t> values) {
    Bytes v;
    for (const auto x : values) put(v, x, 2);
    return add(ifd, {tag, 3, static_cast<std::uint32_t>(values.size()), v});
  }
  TiffBuilder& add(Ifd ifd, Entry e) {
    ifds_[ifd].push_back(std::move(e));
    return *this;
  }
  // Points the Exif or GPS IFD pointer of IFD0 at `offset` instead of the real sub-IFD.
  TiffBuilder& sub_ifd_offset(Ifd ifd, std::uint32_t offset) {
    forced_offsets_[ifd] = offset;
    return *this;
  }

  Bytes build() const {
    auto ifds = ifds_;
    if (!ifds[exif].empty() || forced_offsets_[exif]) ifds[ifd0].push_back({0x8769, 4, 1, {}});
    if (!ifds[gps].empty() || forced_offsets_[gps]) ifds[ifd0].push_back({0x8825, 4, 1, {}});

    std::uint32_t offsets[3] = {8, 0, 0};
    std::uint32_t next = 8 + ifd_size(ifds[ifd0]);
    for (int i : {exif, gps}) {
      if (ifds[i].empty()) continue;
      offsets[i] = next;
      next += ifd_size(ifds[i]);
    }
    for (int i : {exif, gps}) {
      if (forced_offsets_[i]) offsets[i] = forced_offsets_[i];
    }
    for (auto& e : ifds[ifd0]) {
      if (e.tag == 0x8769) e.value = put_copy(offsets[exif]);
      if (e.tag == 0x8825) e.value = put_copy(offsets[gps]);
    }

    Bytes out;
    out.text(le_ ? "II" : "MM");
    put(out, 42, 2).put(out, 8, 4);
    Bytes data;
    const std::uint32_t data_start = next;
    for (int i : {ifd0, exif, gps}) {
      if (i != ifd0 && ifds[i].empty()) continue;
      put(out, ifds[i].size(), 2);
      for (const Entry& e : ifds[i]) {
        put(out, e.tag, 2).put(out, e.type, 2).put(out, e.count, 4);
        if (e.value.size() <= 4) {
          Bytes inline_value = e.value;
          inline_value.resize(4, 0);
          out.append(inline_value);
        } else {
          put(out, data_start + data.size(), 4);
          data.append(e.value);
        }
      }
      put(out, 0, 4);  // no next IFD
    }
    out.append(data);
    return out;
  }

 private:
  static std::uint32_t ifd_size(const std::vector<Entry>& entries) {
    return static_cast<std::uint32_t>(2 + 12 * entries.size() + 4);
  }
  const TiffBuilder& put(Bytes& b, std::uint64_t v, int width) const {
    le_ ? b.le(v, width) : b.be(v, width);
    return *this;
  }
  Bytes put_copy(std::uint32_t v) const {
    Bytes b;
    put(b, v, 4);
    return b;
  }

  bool le_;
  std::array<std::vector<Entry>, 3> ifds_;
  std::array<std::uint32_t, 3> forced_offsets_{};
};

// One camera's EXIF: Apple iPhone 15 Pro, taken 2023:06:01 12:34:56 (digitized a few
// seconds later, last changed in 2020), at 33°52'7.69"S 151°12'33.48"W.
inline TiffBuilder camera_tiff(bool little_endian = false) {
  TiffBuilder t(little_endian);
  t.ascii(TiffBuilder::ifd0, 0x010F, "Apple")
      .ascii(TiffBuilder::ifd0, 0x0110, "iPhone 15 Pro")
      .ascii(TiffBuilder::ifd0, 0x0132, "2020:01:01 00:00:00")
      .ascii(TiffBuilder::exif, 0x9003, "2023:06:01 12:34:56")
      .ascii(TiffBuilder::exif, 0x9004, "2023:06:01 12:35:00")
      .ascii(TiffBuilder::gps, 1, "S")
      .rationals(TiffBuilder::gps, 2, {{33, 1}, {52, 1}, {769, 100}})
      .ascii(TiffBuilder::gps, 3, "W")
      .rationals(TiffBuilder::gps, 4, {{151, 1}, {12, 1}, {3348, 100}});
  return t;
}
inline constexpr double camera_latitude = -(33 + 52 / 60.0 + 7.69 / 3600);
inline constexpr double camera_longitude = -(151 + 12 / 60.0 + 33.48 / 3600);

// A JPEG whose APP1 segment holds `tiff`, after an APP0 and fill bytes; with
// `app1_after_scan` the image data comes first, so the EXIF is never reached.
inline Bytes jpeg_with(const Bytes& tiff, bool app1_after_scan = false) {
  Bytes jpeg{0xFF, 0xD8};
  jpeg.append(Bytes{0xFF, 0xE0}).u16be(16).text("JFIF").append(Bytes(10, 0));
  jpeg.append(Bytes{0xFF, 0xFF, 0xFF});
  if (app1_after_scan) jpeg.append(Bytes{0xFF, 0xDA}).u16be(2);
  Bytes app1;
  app1.text(std::string_view("Exif\0\0", 6)).append(tiff);
  jpeg.append(Bytes{0xFF, 0xE1}).u16be(static_cast<std::uint16_t>(app1.size() + 2)).append(app1);
  jpeg.append(Bytes{0xFF, 0xD9});
  return jpeg;
}

inline CaptureDate utc_date(int y, int mo, int d, int h, int mi, int s) {
  using namespace std::chrono;
  return CaptureDate{date::local_days{date::year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s},
                     seconds{0}};
}

}  // namespace pixmoor::metadata::testing
