/*
 * Checks how an address text is parsed, how the environment variable or the default supplies it,
 * and what connecting to an unusable address returns. Parsing itself does not fail: bad text
 * becomes a Malformed address, and the error appears only when something connects to it.
 */
#include "phonewire/mux_address.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "fake_stream.hpp"
#include "phonewire/usbmuxd.hpp"
#include "sim_phone.hpp"

namespace phonewire {
namespace {

TEST(PhonewireMuxAddress, ParsesTheConfiguredForms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tcp:127.0.0.1:27015", "TcpSocket(127.0.0.1:27015)"},
      {"tcp:localhost:1", "TcpSocket(127.0.0.1:1)"},
      {"tcp:[::1]:27015", "TcpSocket([::1]:27015)"},
      {"unix:/var/run/usbmuxd", "UnixSocket(/var/run/usbmuxd)"},
      {"tcp:127.0.0.1", "Malformed(tcp:127.0.0.1)"},
      {"tcp:127.0.0.1:0", "Malformed(tcp:127.0.0.1:0)"},
      {"tcp:127.0.0.1:65536", "Malformed(tcp:127.0.0.1:65536)"},
      {"tcp:::1:27015", "Malformed(tcp:::1:27015)"},
      {"tcp:phone.example:27015", "Malformed(tcp:phone.example:27015)"},
      {"unix:", "Malformed(unix:)"},
      {"/var/run/usbmuxd", "Malformed(/var/run/usbmuxd)"},
      {"", "Malformed()"},
  };
  for (const auto& [text, debug] : cases)
    EXPECT_EQ(parse_mux_address(text).debug_text(), debug) << text;
}

TEST(PhonewireMuxAddress, ResolvesTheVariableOrThePlatformDefault) {
  const char* saved = getenv("PIXMOOR_MUX_ADDRESS");
  // Copied now, because changing the environment can invalidate the pointer from getenv. Later
  // saved serves only as a null test, which keeps an unset variable apart from an empty one.
  const std::string restore = saved ? saved : "";
  unsetenv("PIXMOOR_MUX_ADDRESS");
  EXPECT_EQ(resolve_mux_address().debug_text(), "UnixSocket(/var/run/usbmuxd)");
  setenv("PIXMOOR_MUX_ADDRESS", "tcp:127.0.0.1:4000", 1);
  EXPECT_EQ(resolve_mux_address().debug_text(), "TcpSocket(127.0.0.1:4000)");
  // A bad value must not fall back to the default: every connect fails.
  setenv("PIXMOOR_MUX_ADDRESS", "usbmuxd", 1);
  const auto connected = testing::run(mux_connect_default());
  ASSERT_FALSE(connected);
  EXPECT_EQ(fmt_device_link_error(connected.error()), "device socket io failed");
  if (saved) {
    setenv("PIXMOOR_MUX_ADDRESS", restore.c_str(), 1);
  } else {
    unsetenv("PIXMOOR_MUX_ADDRESS");
  }
}

TEST(PhonewireMuxAddress, NothingListeningIsASocketFailure) {
  const auto folder = testing::make_temp_folder("mux");
  // The second path has 200 characters, more than a Unix socket address can hold (108 bytes on
  // Linux), so it must be refused rather than cut short.
  for (const std::string& text :
       {"unix:" + (folder / "absent").string(), std::string("unix:") + std::string(200, 'x')}) {
    const auto connected = testing::run(mux_connect_addr(parse_mux_address(text), 0));
    ASSERT_FALSE(connected) << text;
    EXPECT_EQ(fmt_device_link_error(connected.error()), "device socket io failed");
  }
}

}  // namespace
}  // namespace phonewire
