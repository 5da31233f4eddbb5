/*
 * Turns a textual address into a TCP endpoint, a Unix socket path or a Malformed value that keeps
 * the original text. The text comes from an environment variable or the platform default. Parsing
 * reports bad input through the Malformed alternative, and equality compares the debug texts.
 */
#include "phonewire/mux_address.hpp"

#include <charconv>
#include <cstdlib>

namespace phonewire {

std::string MuxAddress::debug_text() const {
  if (const auto* tcp = std::get_if<TcpSocket>(&where)) {
    const auto& address = tcp->endpoint.address();
    // Brackets keep the colons of an IPv6 address apart from the one before the port.
    const std::string host =
        address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return "TcpSocket(" + host + ":" + std::to_string(tcp->endpoint.port()) + ")";
  }
  if (const auto* unix_socket = std::get_if<UnixSocket>(&where))
    return "UnixSocket(" + unix_socket->path + ")";
  return "Malformed(" + std::get<Malformed>(where).value + ")";
}

bool MuxAddress::operator==(const MuxAddress& other) const {
  return debug_text() == other.debug_text();
}

MuxAddress parse_mux_address(std::string_view text) {
  const MuxAddress malformed{MuxAddress::Malformed{std::string(text)}};
  if (text.starts_with("unix:")) {
    const std::string_view path = text.substr(5);
    if (path.empty()) return malformed;
    return {MuxAddress::UnixSocket{std::string(path)}};
  }
  if (!text.starts_with("tcp:")) return malformed;
  const std::string_view rest = text.substr(4);
  // The last colon is the separator, so "[::1]:80" splits into "[::1]" and "80".
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return malformed;
  std::string_view host = rest.substr(0, colon);
  const std::string_view port_text = rest.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first non-digit, so "80x" is caught by comparing the end pointer.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port == 0 || port > 65535) {
    return malformed;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    // An IPv6 host needs brackets, since "::1:80" could be read two ways.
    return malformed;
  }
  // make_address accepts numeric addresses only and resolves no names.
  if (host == "localhost") host = "127.0.0.1";
  std::error_code error;
  const auto address = asio::ip::make_address(std::string(host), error);
  if (error) return malformed;
  return {MuxAddress::TcpSocket{{address, static_cast<std::uint16_t>(port)}}};
}

MuxAddress resolve_mux_address() {
  const char* configured = std::getenv(std::string(mux_address_variable).c_str());
  // A variable that is set but empty is still parsed, and gives Malformed.
  return parse_mux_address(configured ? std::string_view(configured)
                                      : mux_address_platform_default);
}

}  // namespace phonewire
