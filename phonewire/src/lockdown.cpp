/*
 * Exchanges property lists with a device, each sent as a four-byte length followed by XML. A
 * session is opened by lockdown_connect, moved to TLS by lockdown_start_session, and then used to
 * query values or start services. Those calls go through lockdown_exchange, which sends one
 * request and reads one reply before returning. Error replies are recognised in read_plist, so the
 * callers above it see a dictionary only when the device reported no error.
 */
#include "phonewire/lockdown.hpp"

#include "phonewire/tls.hpp"
#include "reply.hpp"

namespace phonewire {

namespace {

// Null covers both an absent key and a value of another type, so callers cannot tell the two
// apart.
const std::string* text_value(const plist::Dict& dict, std::string_view key) {
  const plist::Value* value = dict.find(key);
  return value ? value->get_if<std::string>() : nullptr;
}

// One request and its reply. Both halves drop the stream when they stop part
// way through a frame, so an abandoned exchange leaves nothing to misread.
asio::awaitable<DeviceResult<plist::Dict>> lockdown_exchange(DeviceConnection& connection,
                                                             const plist::Dict& request) {
  if (auto sent = co_await send_plist(connection, request); !sent)
    co_return std::unexpected(sent.error());
  co_return co_await read_plist(connection);
}

}  // namespace

DeviceResult<std::vector<std::uint8_t>> encode_plist_frame(const plist::Dict& message) {
  auto text = plist::write_xml(message);
  if (!text) {
    // The writer's flag separates text that is not UTF-8 from other writing failures, and its
    // message is kept as the cause.
    return std::unexpected(DeviceLinkError::of(text.error().invalid_utf8
                                                   ? DeviceLinkErrorKind::utf8_conversion
                                                   : DeviceLinkErrorKind::plist_io,
                                               text.error().message));
  }
  // The prefix is big-endian and counts the body only: a 300-byte body is sent after 00 00 01 2C.
  const auto length = static_cast<std::uint32_t>(text->size());
  // Length and body in one write: two small writes would meet Nagle's delay.
  std::vector<std::uint8_t> frame{
      static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
      static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  frame.insert(frame.end(), text->begin(), text->end());
  return frame;
}

asio::awaitable<DeviceResult<void>> send_plist(DeviceConnection& connection,
                                               const plist::Dict& message) {
  if (!connection.stream) co_return std::unexpected(DeviceLinkError::no_connection());
  auto frame = encode_plist_frame(message);
  if (!frame) co_return std::unexpected(frame.error());
  // The guard starts after encoding, so a message that cannot be encoded leaves the stream usable:
  // nothing has been sent yet.
  ExchangeGuard guard(connection.stream);
  if (auto error = co_await stream_write_all(*connection.stream, *frame)) {
    co_return std::unexpected(DeviceLinkError::io(error));
  }
  if (auto error = co_await connection.stream->flush())
    co_return std::unexpected(DeviceLinkError::io(error));
  // Marked complete only once the flush succeeds; an earlier return counts as a frame cut short.
  guard.complete();
  co_return DeviceResult<void>();
}

asio::awaitable<DeviceResult<plist::Dict>> read_plist(DeviceConnection& connection) {
  if (!connection.stream) co_return std::unexpected(DeviceLinkError::no_connection());
  std::vector<std::uint8_t> body;
  {
    // The guard's scope ends with the last body byte. A reply that fails to parse or carries a
    // device error was still read in full, so the stream stays in step and is kept.
    ExchangeGuard guard(connection.stream);
    std::array<std::uint8_t, 4> prefix{};
    if (auto error = co_await stream_read_exact(*connection.stream, prefix)) {
      co_return std::unexpected(DeviceLinkError::io(error));
    }
    // The first byte is widened to unsigned before the shift, because as a promoted int a value of
    // 0x80 or more would reach the sign bit.
    const std::uint32_t length =
        (std::uint32_t{prefix[0]} << 24) | (prefix[1] << 16) | (prefix[2] << 8) | prefix[3];
    // Tested before the resize, so a corrupt prefix cannot demand a buffer of up to 4 GiB. The
    // body is left unread, hence the guard is not completed here.
    if (length > lockdown_max_frame_length) {
      co_return std::unexpected(DeviceLinkError::unexpected("lockdown frame length out of range"));
    }
    body.resize(length);
    if (auto error = co_await stream_read_exact(*connection.stream, body)) {
      co_return std::unexpected(DeviceLinkError::io(error));
    }
    guard.complete();
  }
  auto reply = detail::parse_reply_dict(body);
  if (!reply) co_return reply;
  // A well-formed reply can still be a refusal; turning it into an error here spares each caller
  // the check.
  if (auto error = lockdown_reply_error(*reply)) co_return std::unexpected(std::move(*error));
  co_return std::move(*reply);
}

// Maps known error texts to a kind. Phrases are searched for anywhere in the text first, then
// whole-text matches are tried; nullopt leaves the caller to report the text as unknown.
std::optional<DeviceLinkError> lockdown_error_kind(std::string_view error_text,
                                                   const plist::Dict& reply) {
  using K = DeviceLinkErrorKind;
  if (error_text.find("NSDebugDescription=Canceled by user.") != std::string_view::npos) {
    return DeviceLinkError::of(K::canceled_by_user);
  }
  if (error_text.find("Developer mode is not enabled.") != std::string_view::npos) {
    return DeviceLinkError::of(K::developer_mode_disabled);
  }
  static constexpr std::pair<std::string_view, K> exact[] = {
      {"DeviceLocked", K::device_locked},         {"GetProhibited", K::get_prohibited},
      {"InvalidHostID", K::invalid_host_id},      {"SessionInactive", K::session_inactive},
      {"MalformedCommand", K::malformed_command}, {"UnsupportedWatchKey", K::unsupported_watch_key},
  };
  for (const auto& [text, kind] : exact) {
    if (error_text == text) return DeviceLinkError::of(kind);
  }
  // This text is too general by itself, so DetailedError decides between a missing image and a
  // plain internal error, which keeps the detail as its cause.
  if (error_text == "InternalError") {
    const std::string* detailed = text_value(reply, "DetailedError");
    const std::string detail = detailed ? *detailed : "No context";
    if (detail.find("There is no matching entry in the device map for") != std::string::npos) {
      return DeviceLinkError::of(K::image_not_mounted);
    }
    return DeviceLinkError::of(K::internal_error, detail);
  }
  return std::nullopt;
}

// Returns nullopt when the reply has no Error key, which is how success is recognised.
std::optional<DeviceLinkError> lockdown_reply_error(const plist::Dict& reply) {
  const plist::Value* error = reply.find("Error");
  if (!error) return std::nullopt;
  std::string text;
  if (const auto* error_text = error->get_if<std::string>()) {
    text = *error_text;
  } else if (const auto* error_number = error->get_if<plist::Integer>()) {
    const std::string* error_string = text_value(reply, "ErrorString");
    // An integer error prefers the accompanying ErrorString. Without one, 5 becomes "5", which
    // matches no known text and ends as an unknown device error.
    text = error_string ? *error_string : error_number->decimal();
  } else {
    return DeviceLinkError::unexpected("error value is not a string or integer");
  }
  if (auto kind = lockdown_error_kind(text, reply)) return kind;
  if (const std::string* description = text_value(reply, "ErrorDescription")) {
    // With text "Foo" and description "bar" the stored text is "Foo (bar)".
    return DeviceLinkError::unknown_device_error(text + " (" + *description + ")");
  }
  return DeviceLinkError::unknown_device_error(text);
}

// An absent key or domain is left out of the request instead of being sent as an empty string.
plist::Dict lockdown_get_value_request(const std::string& label,
                                       const std::optional<std::string>& key,
                                       const std::optional<std::string>& domain) {
  plist::Dict request{{"Label", label}, {"Request", "GetValue"}};
  if (key) request.set("Key", *key);
  if (domain) request.set("Domain", *domain);
  return request;
}

asio::awaitable<DeviceResult<LockdownSession>> lockdown_connect(
    const ConnectionProvider& provider) {
  auto connection = co_await provider.provider_connect(lockdown_port);
  if (!connection) co_return std::unexpected(connection.error());
  // The session starts without an id; lockdown_start_session fills it in.
  co_return LockdownSession{std::move(*connection), std::nullopt};
}

asio::awaitable<DeviceResult<plist::Value>> lockdown_get_value(LockdownSession& session,
                                                               std::optional<std::string> key,
                                                               std::optional<std::string> domain) {
  // The request is a temporary passed by reference. It lives until the end of this full
  // expression, which includes the wait, so the exchange can use it throughout.
  auto reply = co_await lockdown_exchange(
      session.connection, lockdown_get_value_request(session.connection.label, key, domain));
  if (!reply) co_return std::unexpected(reply.error());
  const plist::Value* value = reply->find("Value");
  if (!value)
    co_return std::unexpected(DeviceLinkError::unexpected("missing Value in GetValue response"));
  co_return *value;
}

asio::awaitable<DeviceResult<void>> lockdown_start_session(LockdownSession& session,
                                                           const PairingRecord& record) {
  if (!session.connection.stream) co_return std::unexpected(DeviceLinkError::no_connection());
  // The phone expects this query before a session; its answer does not matter.
  (void)co_await lockdown_get_value(session, "ProductVersion", std::nullopt);
  const plist::Dict request{{"Label", session.connection.label},
                            {"Request", "StartSession"},
                            {"HostID", record.host_id},
                            {"SystemBUID", record.system_buid}};
  // If the ignored query above broke off part way, its stream is gone and this exchange reports
  // no_connection.
  auto reply = co_await lockdown_exchange(session.connection, request);
  if (!reply) co_return std::unexpected(reply.error());
  const plist::Value* enable = reply->find("EnableSessionSSL");
  const bool* enable_flag = enable ? enable->get_if<bool>() : nullptr;
  // A missing flag and one that is not a boolean are both reported as missing.
  if (!enable_flag) {
    co_return std::unexpected(
        DeviceLinkError::unexpected("missing EnableSessionSSL in StartSession response"));
  }
  // A session without TLS is refused, so the caller cannot carry on in plain text unawares.
  if (!*enable_flag) {
    co_return std::unexpected(
        DeviceLinkError::unexpected("EnableSessionSSL is false in StartSession response"));
  }
  const std::string* session_id = text_value(*reply, "SessionID");
  // A missing SessionID is tolerated and clears any earlier id. The id is stored before TLS
  // starts, so it remains set even if that step fails.
  session.session_id = session_id ? std::optional<std::string>(*session_id) : std::nullopt;
  // TLS may start only now, once the plain-text reply has been read to its last byte.
  co_return co_await device_connection_start_tls(session.connection, record);
}

asio::awaitable<DeviceResult<StartedService>> lockdown_start_service(LockdownSession& session,
                                                                     std::string service) {
  const plist::Dict request{{"Request", "StartService"}, {"Service", service}};
  auto reply = co_await lockdown_exchange(session.connection, request);
  if (!reply) co_return std::unexpected(reply.error());
  StartedService started;
  const plist::Value* ssl = reply->find("EnableServiceSSL");
  // When the flag is absent or not a boolean, the default of StartedService stays in force.
  if (const bool* flag = ssl ? ssl->get_if<bool>() : nullptr) started.enable_service_ssl = *flag;
  const plist::Value* port_value = reply->find("Port");
  const auto* port = port_value ? port_value->get_if<plist::Integer>() : nullptr;
  if (!port)
    co_return std::unexpected(DeviceLinkError::unexpected("missing Port in StartService response"));
  const auto port_unsigned = port->as_unsigned();
  // A negative number has no unsigned form and is refused here, apart from a missing Port.
  if (!port_unsigned) {
    co_return std::unexpected(
        DeviceLinkError::unexpected("Port is not an unsigned integer in StartService response"));
  }
  started.port = static_cast<std::uint16_t>(*port_unsigned & 0xFFFF);
  co_return started;
}

}  // namespace phonewire
