/*
 * Pins the user-visible texts of device link errors and of AFC status codes, each through a table
 * of inputs and exact strings. The first test builds errors through the DeviceLinkError factories
 * and formats them with fmt_device_link_error; the second calls afc_status_text directly. The two
 * meet in the AFC rows, where a status text follows the "afc error: " prefix. Other tests compare
 * against the same strings, so a changed wording shows up there too.
 */
#include "phonewire/error.hpp"

#include <gtest/gtest.h>

namespace phonewire {
namespace {

TEST(PhonewireDeviceLinkErrorText, EveryKindHasItsFixedText) {
  using K = DeviceLinkErrorKind;
  // Most rows ignore the detail given to the factory: an io error made from connection_refused
  // still reads "device socket io failed", and a tls detail is dropped. The unexpected and
  // unknown_device_error rows do include their argument, and the afc rows turn the number into
  // words, so 8 ends in "Object not found".
  const std::vector<std::pair<DeviceLinkError, std::string>> cases = {
      {DeviceLinkError::io(std::make_error_code(std::errc::connection_refused)),
       "device socket io failed"},
      {DeviceLinkError::of(K::pem_parse), "PEM parse failed"},
      {DeviceLinkError::of(K::tls, "detail never shown"), "TLS error"},
      {DeviceLinkError::of(K::tls_verification_build), "TLS verification build failed"},
      {DeviceLinkError::of(K::plist_io, "reader detail"), "io on plist"},
      {DeviceLinkError::of(K::utf8_conversion), "can't convert bytes to utf8"},
      {DeviceLinkError::unexpected("missing PairRecordData in pair record response"),
       "unexpected response from device: missing PairRecordData in pair record response"},
      {DeviceLinkError::of(K::get_prohibited), "this request was prohibited"},
      {DeviceLinkError::unknown_device_error("Foo (bar)"),
       "unknown error `Foo (bar)` returned from device"},
      {DeviceLinkError::of(K::internal_error, "No context"), "internal error"},
      {DeviceLinkError::of(K::session_inactive), "no SSL session is active"},
      {DeviceLinkError::of(K::invalid_host_id), "device does not have pairing file"},
      {DeviceLinkError::of(K::no_established_connection), "no established connection"},
      {DeviceLinkError::of(K::device_locked), "device locked"},
      {DeviceLinkError::of(K::developer_mode_disabled), "Developer mode is not enabled"},
      {DeviceLinkError::of(K::unsupported_watch_key), "unsupported watch key"},
      {DeviceLinkError::of(K::malformed_command), "malformed command"},
      {DeviceLinkError::of(K::canceled_by_user), "canceled by user"},
      {DeviceLinkError::of(K::image_not_mounted), "image not mounted"},
      {DeviceLinkError::mux(MuxErrorKind::refused), "device refused connection"},
      {DeviceLinkError::mux(MuxErrorKind::bad_command), "bad command"},
      {DeviceLinkError::mux(MuxErrorKind::bad_device), "bad device"},
      {DeviceLinkError::mux(MuxErrorKind::bad_version), "usb bad version"},
      {DeviceLinkError::afc(8), "afc error: Object not found"},
      {DeviceLinkError::afc(36), "afc error: Missing file attribute"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(fmt_device_link_error(error), text);
}

TEST(PhonewireDeviceLinkErrorText, AfcStatusTexts) {
  // The named codes run from 0 to 23 and from 30 to 36. Codes 24, 29 and 37 lie just outside those
  // ranges, so a table shifted by one entry would be caught at its edges.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "Success"},
      {1, "Unknown error"},
      {2, "Operation header invalid"},
      {3, "No resources available"},
      {4, "Read error"},
      {5, "Write error"},
      {6, "Unknown packet type"},
      {7, "Invalid argument"},
      {8, "Object not found"},
      {9, "Object is a directory"},
      {10, "Permission denied"},
      {11, "Service not connected"},
      {12, "Operation timed out"},
      {13, "Too much data"},
      {14, "End of data"},
      {15, "Operation not supported"},
      {16, "Object already exists"},
      {17, "Object is busy"},
      {18, "No space left"},
      {19, "Operation would block"},
      {20, "I/O error"},
      {21, "Operation interrupted"},
      {22, "Operation in progress"},
      {23, "Internal error"},
      {24, ""},
      {29, ""},
      {30, "Multiplexer error"},
      {31, "Out of memory"},
      {32, "Not enough data"},
      {33, "Directory not empty"},
      {34, "Unknown AFC opcode"},
      {35, "Invalid AFC magic"},
      {36, "Missing file attribute"},
      {37, ""},
  };
  // EXPECT lets the loop go on after a mismatch, and the streamed code tells which row failed.
  for (const auto& [code, text] : cases) EXPECT_EQ(afc_status_text(code), text) << code;
}

}  // namespace
}  // namespace phonewire
