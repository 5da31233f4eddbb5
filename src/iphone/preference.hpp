#pragma once
// How the program picks among a phone's connections. The choice lives in memory
// only and starts at "auto" on every run.

#include <cstdint>
#include <string_view>

namespace pixmoor::iphone {

enum class ConnectionPreference : std::uint8_t { automatic = 0, wifi = 1, usb = 2 };

// One atomic load; a stored byte other than 1 or 2 reads as automatic. Each
// operation (probe, listing, check, pull) reads it once when it starts.
ConnectionPreference load_connection_preference();

// "auto", "wifi" or "usb".
std::string_view preference_word(ConnectionPreference preference);

// Trims Unicode white space, lower-cases ASCII letters and matches "usb"/"usb_only"
// and "wifi"/"wifi_preferred"; everything else selects automatic. Stores the value
// with one atomic exchange and returns what was stored.
ConnectionPreference set_connection_preference_from(std::string_view mode);

}  // namespace pixmoor::iphone
