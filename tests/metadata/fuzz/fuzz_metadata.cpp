// Feeds arbitrary bytes to every reader: as a whole file (each container and the movie
// walk), as a raw TIFF block, and as the texts the date, position and label rules read.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "metadata/media.hpp"
#include "metadata/reader.hpp"

using namespace pixmoor::metadata;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Fixed rules, so a run never depends on the machine's zone database; these have
  // clock changes, so the repeated and skipped hours are reached too.
  static const LocalZone zone = *LocalZone::from_name("CET-1CEST,M3.5.0,M10.5.0/3");
  const std::span<const std::uint8_t> bytes(data, size);
  const MemorySource file(bytes);

  if (const auto block = read_exif_container(file)) extract_exif_fields(*block, zone);
  read_heif_exif(file, zone);
  read_quicktime(file, zone);
  read_exif_from_tiff_bytes(bytes, zone);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  parse_capture_datetime(text, zone);
  parse_iso6709(text);
  const std::size_t half = text.size() / 2;
  device_label(text.substr(0, half), text.substr(half));
  return 0;
}
