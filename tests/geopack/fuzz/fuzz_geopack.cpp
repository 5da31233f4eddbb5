// The first input byte picks what the rest is:
//   0  a whole pack file, read with the built-in key (container, header, limits, hash,
//      signature);
//   1  a gzip payload, wrapped in a container signed with a key made for this run, so
//      the decoder, the tables and the indexes are reached;
//   2  decompressed tables for a pack of 1 to 8 languages (the second byte).
// Packs that read are then asked for a few places.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "geo/folder_names.hpp"
#include "geo/reverse_geocode.hpp"
#include "geopack/reader.hpp"
#include "pack_builder.hpp"

namespace {

using pixmoor::geopack::testing::Bytes;
using pixmoor::geopack::testing::run_key;

Bytes signed_container(std::span<const std::uint8_t> compressed) {
  const Bytes payload(compressed.begin(), compressed.end());
  const auto header =
      pixmoor::geopack::testing::signed_header(payload, {"en", "zh"}, &run_key(), "1");
  return pixmoor::geopack::testing::container(header.dump(), payload);
}

void ask_places(const pixmoor::geo::GeoPack& pack) {
  constexpr double kPoints[][2] = {{0, 0}, {37.5, 121.4}, {-89.9, 179.99}, {90, -180}, {61, 10}};
  for (const auto& [lat, lon] : kPoints)
    for (const char* lang : {"en", "zh"})
      (void)pixmoor::geo::place_folder_name(pixmoor::geo::reverse_geocode(pack, lat, lon, lang),
                                            lang);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0]) {
    case 0: {
      const auto pack = pixmoor::geopack::parse_geo_pack(rest, "fuzz");
      if (pack) ask_places(*pack);
      break;
    }
    case 1: {
      const auto pack = pixmoor::geopack::parse_geo_pack_with_key(signed_container(rest), "fuzz",
                                                                  run_key().public_key_hex());
      if (pack) ask_places(*pack);
      break;
    }
    case 2: {
      pixmoor::geo::GeoPack pack;
      pack.header.langs.assign(1 + rest[0] % 8, "en");
      if (pixmoor::geopack::detail::decode_geo_pack_tables(rest.subspan(1), pack)) ask_places(pack);
      break;
    }
    default:
      break;
  }
  return 0;
}
