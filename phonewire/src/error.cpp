/*
 * Builds DeviceLinkError values and turns them into text. The factory functions set the kind plus
 * the one detail that kind uses: device text, a cause, a mux kind or an AFC status. The formatter
 * later switches on the kind and picks up the matching detail. The cause is stored but takes no
 * part in the formatted text or in equality.
 */
#include "phonewire/error.hpp"

#include <array>
#include <string_view>

namespace phonewire {

DeviceLinkError DeviceLinkError::io(std::error_code error) {
  // Only the system message is kept, in the cause slot; the numeric code itself is dropped.
  return {DeviceLinkErrorKind::socket_io, {}, error.message()};
}

DeviceLinkError DeviceLinkError::of(DeviceLinkErrorKind kind, std::string cause) {
  return {kind, {}, std::move(cause)};
}

DeviceLinkError DeviceLinkError::unexpected(std::string what) {
  return {DeviceLinkErrorKind::unexpected_response, std::move(what), {}};
}

DeviceLinkError DeviceLinkError::unknown_device_error(std::string device_text) {
  return {DeviceLinkErrorKind::unknown_device_error, std::move(device_text), {}};
}

DeviceLinkError DeviceLinkError::mux(MuxErrorKind kind) {
  DeviceLinkError error{DeviceLinkErrorKind::mux, {}, {}};
  // mux_kind has meaning only with the mux kind, where the formatter reads it.
  error.mux_kind = kind;
  return error;
}

DeviceLinkError DeviceLinkError::afc(std::uint64_t status) {
  DeviceLinkError error{DeviceLinkErrorKind::afc, {}, {}};
  error.afc_status = status;
  return error;
}

DeviceLinkError DeviceLinkError::no_connection() {
  return of(DeviceLinkErrorKind::no_established_connection);
}

// The cause is left out, so two socket_io errors with different system messages compare equal.
bool DeviceLinkError::operator==(const DeviceLinkError& other) const {
  return kind == other.kind && text == other.text && mux_kind == other.mux_kind &&
         afc_status == other.afc_status;
}

std::string fmt_mux_error_kind(MuxErrorKind kind) {
  switch (kind) {
    case MuxErrorKind::refused:
      return "device refused connection";
    case MuxErrorKind::bad_command:
      return "bad command";
    case MuxErrorKind::bad_device:
      return "bad device";
    case MuxErrorKind::bad_version:
      return "usb bad version";
  }
  // Reached when the value matches no case above, which a cast integer can cause; the result is
  // then empty.
  return {};
}

std::string fmt_device_link_error(const DeviceLinkError& error) {
  using K = DeviceLinkErrorKind;
  switch (error.kind) {
    case K::socket_io:
      return "device socket io failed";
    case K::pem_parse:
      return "PEM parse failed";
    case K::tls:
      return "TLS error";
    case K::tls_verification_build:
      return "TLS verification build failed";
    case K::plist_io:
      return "io on plist";
    case K::utf8_conversion:
      return "can't convert bytes to utf8";
    case K::unexpected_response:
      return "unexpected response from device: " + error.text;
    case K::get_prohibited:
      return "this request was prohibited";
    case K::unknown_device_error:
      return "unknown error `" + error.text + "` returned from device";
    case K::internal_error:
      return "internal error";
    case K::session_inactive:
      return "no SSL session is active";
    case K::invalid_host_id:
      return "device does not have pairing file";
    case K::no_established_connection:
      return "no established connection";
    case K::device_locked:
      return "device locked";
    case K::developer_mode_disabled:
      return "Developer mode is not enabled";
    case K::unsupported_watch_key:
      return "unsupported watch key";
    case K::malformed_command:
      return "malformed command";
    case K::canceled_by_user:
      return "canceled by user";
    case K::image_not_mounted:
      return "image not mounted";
    case K::mux:
      // The mux text stands alone without a prefix, unlike the AFC case below.
      return fmt_mux_error_kind(error.mux_kind);
    case K::afc:
      // Status 8, for example, gives "afc error: Object not found".
      return "afc error: " + afc_status_text(error.afc_status);
  }
  return {};
}

std::string afc_status_text(std::uint64_t status) {
  // The position in the table is the status code, so entries must not be moved or removed. The six
  // empty strings hold places 24 to 29, which keeps "Multiplexer error" at 30.
  static constexpr std::array<std::string_view, 37> texts = {
      "Success",
      "Unknown error",
      "Operation header invalid",
      "No resources available",
      "Read error",
      "Write error",
      "Unknown packet type",
      "Invalid argument",
      "Object not found",
      "Object is a directory",
      "Permission denied",
      "Service not connected",
      "Operation timed out",
      "Too much data",
      "End of data",
      "Operation not supported",
      "Object already exists",
      "Object is busy",
      "No space left",
      "Operation would block",
      "I/O error",
      "Operation interrupted",
      "Operation in progress",
      "Internal error",
      "",
      "",
      "",
      "",
      "",
      "",
      "Multiplexer error",
      "Out of memory",
      "Not enough data",
      "Directory not empty",
      "Unknown AFC opcode",
      "Invalid AFC magic",
      "Missing file attribute",
  };
  // The bound is tested before indexing, so 37 and above give an empty string, the same result as
  // the unnamed codes 24 to 29.
  return status < texts.size() ? std::string(texts[status]) : std::string();
}

}  // namespace phonewire
