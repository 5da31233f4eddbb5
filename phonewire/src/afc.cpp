/*
 * Sets up AFC sessions on a device and runs file operations over them: stat, open, read and close.
 * afc_connect goes through lockdown to start the service, then returns a session that owns the
 * service connection and a packet counter starting at 0. Later requests use that connection and
 * advance that counter. A file handle holds only a pointer to its session, so the session must
 * stay in place while the handle is used, and the handle should end in afc_file_close.
 */
#include "phonewire/afc.hpp"

#include <charconv>
#include <cstdio>

#include "codec.hpp"
#include "phonewire/lockdown.hpp"
#include "phonewire/tls.hpp"

namespace phonewire {

namespace {

std::vector<std::uint8_t> path_bytes(const std::string& path) { return {path.begin(), path.end()}; }

// One leading plus is removed by hand because from_chars does not accept it, and the rest must be
// digits up to the end. "+42" gives 42, while "", "+", "-1", "42x" and anything above 2^64-1 give
// nullopt.
std::optional<std::uint64_t> parse_unsigned_attribute(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<AfcTime> parse_time_attribute(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // from_chars accepts a minus for signed types, so without this test "+-5" would be read as -5.
    if (text.starts_with('-')) return std::nullopt;
  }
  std::int64_t nanoseconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), nanoseconds);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // The attribute's number is a count of nanoseconds.
  return AfcTime(std::chrono::nanoseconds(nanoseconds));
}

}  // namespace

AfcFileHandle::AfcFileHandle(AfcSession& session, std::uint64_t fd, std::string path)
    : session_(&session), fd_(fd), path_(std::move(path)) {}

AfcFileHandle::AfcFileHandle(AfcFileHandle&& other) noexcept
    : session_(other.session_),
      fd_(other.fd_),
      path_(std::move(other.path_)),
      closed_(other.closed_) {
  // Clearing the source's session silences its destructor, so only the handle moved into can still
  // report an unclosed descriptor.
  other.session_ = nullptr;
}

// Closing takes a request that must be awaited, which a destructor cannot do, so an open
// descriptor is only reported here and stays open on the device. Moved-from and closed handles
// print nothing.
AfcFileHandle::~AfcFileHandle() {
  if (session_ && !closed_) {
    std::printf("error: AFC file descriptor dropped without calling .close().await (%s)\n",
                path_.c_str());
    std::fflush(stdout);
  }
}

// Cuts the payload at zero bytes and reads the pieces as key, value, key, value. The bytes "a 0 b
// 0" become a=b.
AfcAttributeMap parse_afc_attributes(std::span<const std::uint8_t> payload) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // The index runs one past the end so that a last piece without a closing zero byte is still
  // stored.
  for (std::size_t i = 0; i <= payload.size(); ++i) {
    if (i == payload.size() || payload[i] == 0) {
      if (i > start)
        pieces.push_back(detail::lossy_utf8(detail::as_text(payload.subspan(start, i - start))));
      start = i + 1;
    }
  }
  AfcAttributeMap attributes;
  // A last key without a value is left out, and a repeated key keeps its last value.
  for (std::size_t i = 0; i + 1 < pieces.size(); i += 2) attributes[pieces[i]] = pieces[i + 1];
  return attributes;
}

// Six attributes are required, and a missing one gives the same status error as a number that does
// not parse. Link count and type stay text, and the link target is optional.
DeviceResult<AfcFileStat> afc_file_stat_from_attributes(const AfcAttributeMap& attributes) {
  const auto missing = std::unexpected(DeviceLinkError::afc(afc_status_missing_attribute));
  auto text = [&](const char* key) -> const std::string* {
    const auto found = attributes.find(key);
    return found == attributes.end() ? nullptr : &found->second;
  };
  const std::string *size = text("st_size"), *blocks = text("st_blocks"),
                    *birth = text("st_birthtime"), *mtime = text("st_mtime"),
                    *links = text("st_nlink"), *type = text("st_ifmt");
  if (!size || !blocks || !birth || !mtime || !links || !type) return missing;
  const auto size_value = parse_unsigned_attribute(*size);
  const auto blocks_value = parse_unsigned_attribute(*blocks);
  const auto created = parse_time_attribute(*birth);
  const auto modified = parse_time_attribute(*mtime);
  if (!size_value || !blocks_value || !created || !modified) return missing;
  AfcFileStat stat{*size_value, *blocks_value, *created, *modified, *links, *type, std::nullopt};
  if (const std::string* target = text("st_link_target")) stat.link_target = *target;
  return stat;
}

// The provider is used by reference across every suspension, so the caller must keep it alive
// until this finishes. The lockdown session has to be started with the pairing record before the
// service is requested, and the service then gets a connection of its own on the port that
// lockdown returned.
asio::awaitable<DeviceResult<AfcSession>> afc_connect(const ConnectionProvider& provider) {
  auto lockdown = co_await lockdown_connect(provider);
  if (!lockdown) co_return std::unexpected(lockdown.error());
  auto record = co_await provider.provider_get_pairing_record();
  if (!record) co_return std::unexpected(record.error());
  if (auto started = co_await lockdown_start_session(*lockdown, *record); !started) {
    co_return std::unexpected(started.error());
  }
  // The udid is optional: a failed lookup or a value that is not a string leaves it empty and the
  // connection still goes ahead.
  std::optional<std::string> udid;
  if (auto value = co_await lockdown_get_value(*lockdown, "UniqueDeviceID", std::nullopt)) {
    if (const auto* text = value->get_if<std::string>()) udid = *text;
  }
  auto service = co_await lockdown_start_service(*lockdown, std::string(afc_service_name));
  if (!service) co_return std::unexpected(service.error());
  auto connection = co_await provider.provider_connect(service->port);
  if (!connection) co_return std::unexpected(connection.error());
  // The service's reply decides whether TLS is needed. The handshake must come before the first
  // AFC frame, since both ends switch the same byte stream.
  if (service->enable_service_ssl) {
    auto service_record = co_await provider.provider_get_pairing_record();
    if (!service_record) co_return std::unexpected(service_record.error());
    if (auto secured = co_await device_connection_start_tls(*connection, *service_record);
        !secured) {
      co_return std::unexpected(secured.error());
    }
  }
  connection->udid = std::move(udid);
  co_return AfcSession{std::move(*connection), 0};
}

// The path travels as the header payload with no terminator, and the attributes come back in the
// reply's payload.
asio::awaitable<DeviceResult<AfcFileStat>> afc_get_file_info(AfcSession& session,
                                                             std::string path) {
  auto reply = co_await afc_request(session.connection, session.packet_counter,
                                    static_cast<std::uint64_t>(AfcOperation::get_file_info),
                                    path_bytes(path), {});
  if (!reply) co_return std::unexpected(reply.error());
  co_return afc_file_stat_from_attributes(parse_afc_attributes(reply->payload));
}

// The request's header payload is the mode as eight little-endian bytes followed by the path. The
// descriptor comes back in the first eight bytes of the reply's header payload.
asio::awaitable<DeviceResult<AfcFileHandle>> afc_open_file(AfcSession& session, std::string path,
                                                           std::uint64_t mode) {
  std::vector<std::uint8_t> header_payload;
  detail::append_le(header_payload, mode, 8);
  header_payload.insert(header_payload.end(), path.begin(), path.end());
  auto reply = co_await afc_request(session.connection, session.packet_counter,
                                    static_cast<std::uint64_t>(AfcOperation::file_open),
                                    std::move(header_payload), {});
  if (!reply) co_return std::unexpected(reply.error());
  // first(8) on a shorter span is undefined, so the size has to be checked before the descriptor
  // is read.
  if (reply->header_payload.size() < 8) {
    co_return std::unexpected(
        DeviceLinkError::unexpected("AFC FileOpen response header payload too short for fd"));
  }
  co_return AfcFileHandle(session, detail::read_le(std::span(reply->header_payload).first(8)),
                          std::move(path));
}

// Not a coroutine itself: it hands back the awaitable of afc_request, which refers to the
// session's connection and counter. The session must therefore outlive the awaitable, while the
// header payload is moved into it.
asio::awaitable<DeviceResult<AfcFrame>> afc_file_request(AfcFileHandle& handle,
                                                         AfcOperation operation,
                                                         std::vector<std::uint8_t> header_payload) {
  AfcSession& session = handle.session();
  return afc_request(session.connection, session.packet_counter,
                     static_cast<std::uint64_t>(operation), std::move(header_payload), {});
}

// Splits the count into requests of at most afc_read_piece bytes, the last one asking for the
// remainder. An error on a later piece discards what was gathered before it, and a count of 0
// sends nothing.
asio::awaitable<DeviceResult<std::vector<std::uint8_t>>> afc_file_read(AfcFileHandle& handle,
                                                                       std::uint64_t count) {
  std::vector<std::uint8_t> result;
  result.reserve(count);
  for (std::uint64_t offset = 0; offset < count; offset += afc_read_piece) {
    std::vector<std::uint8_t> header_payload;
    detail::append_le(header_payload, handle.fd(), 8);
    detail::append_le(header_payload, std::min(afc_read_piece, count - offset), 8);
    auto reply =
        co_await afc_file_request(handle, AfcOperation::file_read, std::move(header_payload));
    if (!reply) co_return std::unexpected(reply.error());
    // An empty payload ends the loop early, so the result may hold fewer bytes than asked for.
    if (reply->payload.empty()) break;
    result.insert(result.end(), reply->payload.begin(), reply->payload.end());
  }
  co_return result;
}

// Sends a read request and leaves its reply on the stream. The caller has to take that reply with
// afc_read_frame before making another request, which would otherwise receive it as its own
// answer.
asio::awaitable<DeviceResult<void>> afc_send_file_read(AfcFileHandle& handle, std::uint64_t count) {
  std::vector<std::uint8_t> header_payload;
  detail::append_le(header_payload, handle.fd(), 8);
  detail::append_le(header_payload, count, 8);
  AfcSession& session = handle.session();
  co_return co_await afc_send_frame(session.connection, session.packet_counter++,
                                    static_cast<std::uint64_t>(AfcOperation::file_read),
                                    header_payload, {});
}

// Takes the handle by value, so the caller gives it up whatever the outcome.
asio::awaitable<DeviceResult<void>> afc_file_close(AfcFileHandle handle) {
  std::vector<std::uint8_t> header_payload;
  detail::append_le(header_payload, handle.fd(), 8);
  auto reply =
      co_await afc_file_request(handle, AfcOperation::file_close, std::move(header_payload));
  if (!reply) co_return std::unexpected(reply.error());
  // Marked only after the device has answered without error. On the failure path above, the handle
  // is destroyed unmarked and its destructor prints the message.
  handle.mark_closed();
  co_return DeviceResult<void>();
}

}  // namespace phonewire
