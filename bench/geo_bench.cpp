// The built-in geo pack, in one run:
//   parse time (container, SHA-256, signature, inflate, tables and indexes) as a ratio to
//   inflating its payload alone, and the memory the parsed pack holds (peak resident
//   growth of this process);
//   lookups per second over random land points, as a ratio to a scan of every country
//   outline (bounding box, then the even-odd test) over the same points.
//
//   geo_bench [POINTS]   (default 20000)

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <numeric>
#include <random>
#include <vector>

#include "geo/reverse_geocode.hpp"
#include "geopack/builtin_pack.hpp"
#include "geopack/reader.hpp"
#include "measure.hpp"

using namespace pixmoor;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

namespace {

// The payload behind the container prefix and the header, gunzipped into one buffer.
std::size_t inflate_payload(std::span<const std::uint8_t> pack) {
  const std::uint32_t header_length =
      pack[6] | pack[7] << 8 | pack[8] << 16 | static_cast<std::uint32_t>(pack[9]) << 24;
  const auto compressed = pack.subspan(geopack::kContainerPrefixBytes + header_length);
  z_stream stream{};
  inflateInit2(&stream, 16 + MAX_WBITS);
  stream.next_in = const_cast<Bytef*>(compressed.data());
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::vector<std::uint8_t> out(1 << 20);
  std::size_t total = 0;
  int status = Z_OK;
  while (status == Z_OK) {
    if (total == out.size()) out.resize(out.size() * 2);
    stream.next_out = out.data() + total;
    stream.avail_out = static_cast<uInt>(out.size() - total);
    status = inflate(&stream, Z_NO_FLUSH);
    total = out.size() - stream.avail_out;
  }
  inflateEnd(&stream);
  return status == Z_STREAM_END ? total : 0;
}

bool in_box(const geo::GeoBbox& box, double lat, double lon) {
  const double la = lat * 1e4, lo = lon * 1e4;
  return la >= box.minLat && la <= box.maxLat && lo >= box.minLon && lo <= box.maxLon;
}

// The baseline: every country outline, no index.
bool on_land(const geo::GeoPack& pack, double lat, double lon) {
  return std::any_of(pack.admin0.begin(), pack.admin0.end(), [&](const geo::GeoAdmin0& country) {
    return in_box(country.bbox, lat, lon) && geo::point_in_rings(lat, lon, country.rings);
  });
}

template <class F>
double median_seconds(int runs, F&& body) {
  std::vector<double> took;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    body();
    took.push_back(Seconds(Clock::now() - start).count());
  }
  std::sort(took.begin(), took.end());
  return took[took.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int points_wanted = argc > 1 ? std::atoi(argv[1]) : 20000;
  const auto bytes = geopack::builtin_geo_pack_bytes();
  // Pages of the pack image are touched first, so the growth below is the parse's own.
  volatile unsigned sum = std::accumulate(bytes.begin(), bytes.end(), 0u);
  (void)sum;

  const long rss_before = bench::peak_rss_kib();
  auto first = geopack::parse_geo_pack(bytes, "builtin");
  const long rss_growth_kib = bench::peak_rss_kib() - rss_before;
  if (!first) {
    fmt::print(stderr, "geo_bench: {}\n", first.error());
    return 1;
  }
  const geo::GeoPack& pack = *first;
  const double parse = median_seconds(5, [&] {
    if (!geopack::parse_geo_pack(bytes, "builtin")) std::abort();
  });
  std::size_t inflated = 0;
  const double inflate = median_seconds(5, [&] { inflated = inflate_payload(bytes); });
  fmt::print(
      "parse: {:.1f} MiB pack ({:.1f} MiB inflated, {} regions, {} countries, {} cities) "
      "in {:.1f} ms, inflate alone {:.1f} ms, ratio {:.2f}\n",
      bytes.size() / 1048576.0, inflated / 1048576.0, pack.admin1.size(), pack.admin0.size(),
      pack.cities.size(), parse * 1e3, inflate * 1e3, parse / inflate);
  fmt::print("memory: peak resident +{:.1f} MiB for the first parse\n", rss_growth_kib / 1024.0);

  // Uniform over the globe's area, kept when a country outline holds the point.
  std::mt19937_64 random(2024);
  std::uniform_real_distribution<double> sine(-1, 1), longitude(-180, 180);
  std::vector<std::pair<double, double>> land;
  while (static_cast<int>(land.size()) < points_wanted) {
    const double lat = std::asin(sine(random)) * 180 / 3.14159265358979323846;
    const double lon = longitude(random);
    if (on_land(pack, lat, lon)) land.emplace_back(lat, lon);
  }

  std::size_t named = 0;
  const double lookups = median_seconds(3, [&] {
    named = 0;
    for (const auto& [lat, lon] : land)
      named += geo::reverse_geocode(pack, lat, lon, "zh").has_value();
  });
  std::size_t found = 0;
  const double scans = median_seconds(3, [&] {
    found = 0;
    for (const auto& [lat, lon] : land) found += on_land(pack, lat, lon);
  });
  const double rate = land.size() / lookups, scan_rate = land.size() / scans;
  fmt::print(
      "lookups: {} land points, {:.0f} per second ({} named), outline scan {:.0f} per "
      "second, ratio {:.1f}\n",
      land.size(), rate, named, scan_rate, rate / scan_rate);
  return found == land.size() ? 0 : 1;
}
