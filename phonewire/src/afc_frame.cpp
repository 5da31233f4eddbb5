/*
 * Encodes, sends and reads AFC frames, and joins one send and one read into a request. A frame is
 * a fixed-size header, a header payload and a payload, with the header's numbers in little-endian
 * order. Sending and reading each put a guard on the connection's stream and complete it only once
 * the whole frame has passed. The reader also turns failing status frames into errors, so callers
 * of afc_request see a refusal by the device as a failed result.
 */
#include <cstring>

#include "codec.hpp"
#include "phonewire/afc.hpp"

namespace phonewire {

namespace {

DeviceLinkError length_out_of_range() {
  return DeviceLinkError::unexpected("AFC frame length out of range");
}

}  // namespace

// After the magic come four 8-byte numbers: entire length, header length, packet number and
// operation.
std::vector<std::uint8_t> afc_encode_frame(std::uint64_t packet_number, std::uint64_t operation,
                                           std::span<const std::uint8_t> header_payload,
                                           std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> frame;
  frame.reserve(afc_header_size + header_payload.size() + payload.size());
  // Assigned, not inserted: GCC 12 reports an insert into the reserved but still empty
  // vector as an overflow.
  frame.assign(afc_magic.begin(), afc_magic.end());
  // The first length covers the whole frame and the second stops before the payload, so the reader
  // gets the payload size by subtraction. With 8 bytes of header payload and 3 of payload they are
  // the header size plus 11 and plus 8.
  detail::append_le(frame, afc_header_size + header_payload.size() + payload.size(), 8);
  detail::append_le(frame, afc_header_size + header_payload.size(), 8);
  detail::append_le(frame, packet_number, 8);
  detail::append_le(frame, operation, 8);
  frame.insert(frame.end(), header_payload.begin(), header_payload.end());
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

asio::awaitable<DeviceResult<void>> afc_send_frame(DeviceConnection& connection,
                                                   std::uint64_t packet_number,
                                                   std::uint64_t operation,
                                                   std::span<const std::uint8_t> header_payload,
                                                   std::span<const std::uint8_t> payload) {
  // The stream is null once an earlier exchange has dropped it, so this must come before it is
  // dereferenced.
  if (!connection.stream) co_return std::unexpected(DeviceLinkError::no_connection());
  // The pieces written below are views into this buffer, which the coroutine keeps alive across
  // its suspensions.
  const auto frame = afc_encode_frame(packet_number, operation, header_payload, payload);
  ExchangeGuard guard(connection.stream);
  for (std::size_t offset = 0; offset < frame.size(); offset += afc_write_piece) {
    const auto piece =
        std::span(frame).subspan(offset, std::min(afc_write_piece, frame.size() - offset));
    if (auto error = co_await stream_write_all(*connection.stream, piece)) {
      co_return std::unexpected(DeviceLinkError::io(error));
    }
  }
  if (auto error = co_await connection.stream->flush())
    co_return std::unexpected(DeviceLinkError::io(error));
  // Reached only after the flush, so a failed write or flush leaves the guard incomplete.
  guard.complete();
  co_return DeviceResult<void>();
}

asio::awaitable<DeviceResult<AfcFrame>> afc_read_frame(DeviceConnection& connection) {
  if (!connection.stream) co_return std::unexpected(DeviceLinkError::no_connection());
  AfcFrame frame;
  {
    // The guard covers only the reading of bytes. Its block ends before the status is examined, so
    // an error status in a fully read frame leaves the stream in place for the next request.
    ExchangeGuard guard(connection.stream);
    std::array<std::uint8_t, afc_header_size> header{};
    if (auto error = co_await stream_read_exact(*connection.stream, header)) {
      co_return std::unexpected(DeviceLinkError::io(error));
    }
    const auto words = std::span<const std::uint8_t>(header);
    const std::uint64_t entire_length = detail::read_le(words.subspan(8, 8));
    const std::uint64_t header_length = detail::read_le(words.subspan(16, 8));
    frame.operation = detail::read_le(words.subspan(32, 8));
    // Tested ahead of the magic, so a header wrong in both reports the unknown opcode.
    if (frame.operation < 1 || frame.operation > 30) {
      co_return std::unexpected(DeviceLinkError::afc(afc_status_unknown_opcode));
    }
    if (std::memcmp(header.data(), afc_magic.data(), afc_magic.size()) != 0) {
      co_return std::unexpected(DeviceLinkError::afc(afc_status_invalid_magic));
    }
    // These tests run before any buffer is sized from the peer's numbers. The lower bound keeps
    // the header payload size from wrapping below zero, and the comparison of the two lengths does
    // the same for the payload size, so it must precede the subtraction.
    if (header_length < afc_header_size ||
        header_length > afc_header_size + afc_max_header_payload || entire_length < header_length ||
        entire_length - header_length > afc_max_payload) {
      co_return std::unexpected(length_out_of_range());
    }
    frame.header_payload.resize(header_length - afc_header_size);
    if (auto error = co_await stream_read_exact(*connection.stream, frame.header_payload)) {
      co_return std::unexpected(DeviceLinkError::io(error));
    }
    if (entire_length != header_length) {
      frame.payload.resize(entire_length - header_length);
      if (auto error = co_await stream_read_exact(*connection.stream, frame.payload)) {
        co_return std::unexpected(DeviceLinkError::io(error));
      }
    }
    guard.complete();
  }
  // Other operations carry no status, so their frames go back unchanged.
  if (frame.operation != static_cast<std::uint64_t>(AfcOperation::status)) co_return frame;
  if (frame.header_payload.size() < 8) {
    co_return std::unexpected(
        DeviceLinkError::unexpected("AFC error status response too short for error code"));
  }
  const std::uint64_t status = detail::read_le(std::span(frame.header_payload).first(8));
  if (status == 0) co_return frame;
  // Codes outside 2 to 23 and 30 to 36 are folded into 1: a status of 8 is reported as 8, but 24
  // becomes 1. Status 0 means success and has already returned the frame.
  const bool known = (status >= 2 && status <= 23) || (status >= 30 && status <= 36);
  co_return std::unexpected(DeviceLinkError::afc(known ? status : 1));
}

// The connection and counter are held by reference and must outlive the awaitable, while both
// payloads are its own copies.
asio::awaitable<DeviceResult<AfcFrame>> afc_request(DeviceConnection& connection,
                                                    std::uint64_t& packet_counter,
                                                    std::uint64_t operation,
                                                    std::vector<std::uint8_t> header_payload,
                                                    std::vector<std::uint8_t> payload) {
  // Advanced before sending, so a request that fails still uses up its number.
  const std::uint64_t packet_number = packet_counter++;
  // Sending and reading each drop the stream when they stop inside a frame.
  if (auto sent =
          co_await afc_send_frame(connection, packet_number, operation, header_payload, payload);
      !sent) {
    co_return std::unexpected(sent.error());
  }
  co_return co_await afc_read_frame(connection);
}

}  // namespace phonewire
