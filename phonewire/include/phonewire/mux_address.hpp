#pragma once

#include <asio/ip/tcp.hpp>
#include <string>
#include <string_view>
#include <variant>

namespace phonewire {

// Where the device multiplexer listens.
struct MuxAddress {
  struct TcpSocket {
    asio::ip::tcp::endpoint endpoint;
  };
  struct UnixSocket {
    std::string path;
  };
  // A configured value that does not parse: every connect through it fails
  // rather than silently reaching some other multiplexer.
  struct Malformed {
    std::string value;
  };
  std::variant<TcpSocket, UnixSocket, Malformed> where;

  // "TcpSocket(127.0.0.1:27015)", "UnixSocket(/var/run/usbmuxd)", "Malformed(...)".
  std::string debug_text() const;
  bool operator==(const MuxAddress& other) const;
};

inline constexpr std::string_view mux_address_variable = "PIXMOOR_MUX_ADDRESS";
inline constexpr std::string_view mux_address_platform_default = "unix:/var/run/usbmuxd";

// "tcp:HOST:PORT" (HOST an IP literal, IPv6 in brackets, or localhost) or "unix:PATH".
MuxAddress parse_mux_address(std::string_view text);
// PIXMOOR_MUX_ADDRESS when set, else the platform default. The one resolver
// every multiplexer connection goes through.
MuxAddress resolve_mux_address();

}  // namespace phonewire
