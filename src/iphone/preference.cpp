/*
 * Holds one process-wide choice as an atomic byte and converts it to and from the enum and its
 * words. The setter parses text and swaps the byte in, and a later load maps the byte back.
 * Threads therefore share the choice without a lock.
 */
#include "iphone/preference.hpp"

#include <atomic>
#include <string>

#include "platform/text.hpp"

namespace pixmoor::iphone {
namespace {

std::atomic<std::uint8_t> connection_preference{0};

ConnectionPreference from_byte(std::uint8_t value) {
  switch (value) {
    case 1:
      return ConnectionPreference::wifi;
    case 2:
      return ConnectionPreference::usb;
    default:
      return ConnectionPreference::automatic;
  }
}

ConnectionPreference parse_mode(std::string_view mode) {
  // " USB_Only " becomes "usb_only" here and selects usb; an empty text matches neither pair and
  // ends as automatic.
  const std::string word = platform::ascii_lower(platform::trim_unicode_whitespace(mode));
  if (word == "usb" || word == "usb_only") return ConnectionPreference::usb;
  if (word == "wifi" || word == "wifi_preferred") return ConnectionPreference::wifi;
  return ConnectionPreference::automatic;
}

}  // namespace

ConnectionPreference load_connection_preference() {
  return from_byte(connection_preference.load());
}

std::string_view preference_word(ConnectionPreference preference) {
  switch (preference) {
    case ConnectionPreference::wifi:
      return "wifi";
    case ConnectionPreference::usb:
      return "usb";
    case ConnectionPreference::automatic:
      break;
  }
  // Placed after the switch so that a value matching no case still yields a word.
  return "auto";
}

ConnectionPreference set_connection_preference_from(std::string_view mode) {
  const ConnectionPreference chosen = parse_mode(mode);
  connection_preference.exchange(static_cast<std::uint8_t>(chosen));
  return chosen;
}

}  // namespace pixmoor::iphone
