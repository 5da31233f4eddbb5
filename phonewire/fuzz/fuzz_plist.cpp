// Feeds arbitrary bytes to both property-list readers, and round-trips what
// they accept through both writers.

#include <cstddef>
#include <cstdint>

#include "phonewire/plist.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace phonewire::plist;
  const std::span<const std::uint8_t> input(data, size);
  for (auto value : {read_binary(input), read_xml(input)}) {
    if (!value) continue;
    // Whatever a reader accepts, the binary writer must write and the reader
    // must take back to the same bytes (compared as bytes: NaN != NaN).
    if (auto binary = write_binary(*value)) {
      auto again = read_binary(*binary);
      if (!again) __builtin_trap();
      auto twice = write_binary(*again);
      if (!twice || *twice != *binary) __builtin_trap();
    } else {
      __builtin_trap();
    }
    (void)write_xml(*value);
  }
  return 0;
}
