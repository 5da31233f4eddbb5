#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace phonewire {

// The multiplexer's refusals of a Connect request.
enum class MuxErrorKind { refused, bad_command, bad_device, bad_version };

enum class DeviceLinkErrorKind {
  socket_io,
  pem_parse,
  tls,
  tls_verification_build,
  plist_io,
  utf8_conversion,
  unexpected_response,
  get_prohibited,
  unknown_device_error,
  internal_error,
  session_inactive,
  invalid_host_id,
  no_established_connection,
  device_locked,
  developer_mode_disabled,
  unsupported_watch_key,
  malformed_command,
  canceled_by_user,
  image_not_mounted,
  mux,
  afc,
};

// The one error of the device link. Only `text` of the unexpected-response and
// unknown-error kinds, the mux kind and the AFC status reach the display form;
// `cause` holds the underlying I/O, TLS or reader detail for debugging only.
struct DeviceLinkError {
  DeviceLinkErrorKind kind;
  std::string text;
  std::string cause;
  MuxErrorKind mux_kind = MuxErrorKind::refused;
  std::uint64_t afc_status = 0;

  static DeviceLinkError io(std::error_code error);
  static DeviceLinkError of(DeviceLinkErrorKind kind, std::string cause = {});
  static DeviceLinkError unexpected(std::string what);
  static DeviceLinkError unknown_device_error(std::string device_text);
  static DeviceLinkError mux(MuxErrorKind kind);
  static DeviceLinkError afc(std::uint64_t status);
  static DeviceLinkError no_connection();

  bool operator==(const DeviceLinkError& other) const;
};

template <typename T>
using DeviceResult = std::expected<T, DeviceLinkError>;

std::string fmt_mux_error_kind(MuxErrorKind kind);
std::string fmt_device_link_error(const DeviceLinkError& error);

// Codes 24 to 29 have no text.
std::string afc_status_text(std::uint64_t status);

}  // namespace phonewire
