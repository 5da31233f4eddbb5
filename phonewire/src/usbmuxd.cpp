/*
 * Talks to the usbmuxd multiplexer: it lists devices, opens a port on one of them and fetches
 * pairing records. Every exchange is one property-list packet sent and one read back, in that
 * order, on a MuxClient that owns the socket. Request builders and reply decoders do no I/O, so
 * the coroutines at the end merely join them to the transport. Connecting to a port uses up its
 * client, because the same socket then carries the device's own traffic.
 */
#include "phonewire/usbmuxd.hpp"

#include <asio/local/stream_protocol.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "codec.hpp"
#include "plist_fields.hpp"
#include "reply.hpp"

namespace phonewire {

namespace {

constexpr std::uint32_t mux_version = 1;
constexpr std::uint32_t mux_message_plist = 8;

void put_le32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  detail::append_le(out, value, 4);
}

// Turns either kind of address into asio's generic endpoint, so that one socket type serves both
// TCP and Unix sockets. An address that holds neither gives invalid_argument.
std::expected<asio::generic::stream_protocol::endpoint, std::error_code> endpoint_of(
    const MuxAddress& address) {
  if (const auto* tcp = std::get_if<MuxAddress::TcpSocket>(&address.where)) {
    return asio::generic::stream_protocol::endpoint(tcp->endpoint);
  }
  if (const auto* unix_socket = std::get_if<MuxAddress::UnixSocket>(&address.where)) {
    // The path needs room for its terminating NUL, hence >= and not >. Testing here returns the
    // error as a value, where asio's endpoint constructor would throw.
    if (unix_socket->path.size() >= sizeof(sockaddr_un::sun_path)) {
      return std::unexpected(std::make_error_code(std::errc::filename_too_long));
    }
    return asio::generic::stream_protocol::endpoint(
        asio::local::stream_protocol::endpoint(unix_socket->path));
  }
  return std::unexpected(std::make_error_code(std::errc::invalid_argument));
}

DeviceLinkError list_error(std::string cause) {
  return DeviceLinkError::of(DeviceLinkErrorKind::plist_io, std::move(cause));
}

DeviceLinkError network_error(std::string text) {
  return DeviceLinkError::unexpected(std::move(text));
}

}  // namespace

asio::awaitable<DeviceResult<MuxClient>> mux_connect_default() {
  return mux_connect_addr(resolve_mux_address(), 0);
}

// The address is taken by value because an awaitable starts late: mux_connect_default returns it
// before the body has run, and a reference to its temporary would dangle by then.
asio::awaitable<DeviceResult<MuxClient>> mux_connect_addr(MuxAddress address, std::uint32_t tag) {
  auto endpoint = endpoint_of(address);
  if (!endpoint) {
    auto error = DeviceLinkError::io(endpoint.error());
    error.cause = "multiplexer address " + address.debug_text() + ": " + error.cause;
    co_return std::unexpected(error);
  }
  asio::generic::stream_protocol::socket socket(co_await asio::this_coro::executor);
  std::error_code error;
  co_await socket.async_connect(*endpoint, asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return std::unexpected(DeviceLinkError::io(error));
  // Unix sockets have no such option. A failure to set it is ignored, since it costs delay and not
  // correctness.
  if (std::holds_alternative<MuxAddress::TcpSocket>(address.where)) {
    // Lockdown frames are small request/reply pairs; Nagle would hold them back.
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  }
  co_return MuxClient{make_socket_stream(std::move(socket)), tag};
}

// Builds a 16-byte header of four little-endian words, namely total length, version, message type
// and tag, followed by the XML text. The length counts the header too: a text of 300 bytes gives
// 316, stored as 3C 01 00 00.
DeviceResult<std::vector<std::uint8_t>> mux_encode_packet(std::uint32_t tag,
                                                          const plist::Dict& request) {
  auto text = plist::write_xml(request);
  if (!text)
    return std::unexpected(
        DeviceLinkError::of(DeviceLinkErrorKind::plist_io, text.error().message));
  std::vector<std::uint8_t> packet;
  packet.reserve(16 + text->size());
  put_le32(packet, static_cast<std::uint32_t>(16 + text->size()));
  put_le32(packet, mux_version);
  put_le32(packet, mux_message_plist);
  put_le32(packet, tag);
  packet.insert(packet.end(), text->begin(), text->end());
  return packet;
}

// The request is held by reference, so it must live until the co_await ends. The callers here pass
// a temporary inside the awaited expression, which does.
asio::awaitable<DeviceResult<void>> mux_send_packet(MuxClient& client, const plist::Dict& request) {
  if (!client.stream) co_return std::unexpected(DeviceLinkError::no_connection());
  auto packet = mux_encode_packet(client.tag, request);
  if (!packet) co_return std::unexpected(packet.error());
  ExchangeGuard guard(client.stream);
  if (auto error = co_await stream_write_all(*client.stream, *packet)) {
    co_return std::unexpected(DeviceLinkError::io(error));
  }
  // Reached only when the whole packet has gone out. An error or an abandoned coroutine leaves the
  // guard uncompleted, because after half a packet the peer would take the next request for the
  // rest of this one.
  guard.complete();
  co_return DeviceResult<void>();
}

// Reads the fixed header first and then as many bytes as its length word promises. The version,
// type and tag of the reply are not looked at, so matching replies to requests rests on strict
// alternation.
asio::awaitable<DeviceResult<plist::Dict>> mux_read_packet(MuxClient& client) {
  if (!client.stream) co_return std::unexpected(DeviceLinkError::no_connection());
  ExchangeGuard guard(client.stream);
  std::array<std::uint8_t, 16> header{};
  if (auto error = co_await stream_read_exact(*client.stream, header)) {
    co_return std::unexpected(DeviceLinkError::io(error));
  }
  const auto length = static_cast<std::uint32_t>(detail::read_le(std::span(header).first(4)));
  // The lower bound keeps the subtraction below from wrapping: a length of 15 would ask for
  // 4294967295 bytes. The upper bound limits the allocation that a peer's length word can cause.
  if (length < 16 || length > mux_max_packet_length) {
    co_return std::unexpected(DeviceLinkError::unexpected("usbmuxd packet length out of range"));
  }
  std::vector<std::uint8_t> payload(length - 16);
  if (auto error = co_await stream_read_exact(*client.stream, payload)) {
    co_return std::unexpected(DeviceLinkError::io(error));
  }
  // Completed before parsing, because the packet has been read to its end. A payload that does not
  // parse is an error, but the stream still stands at a packet boundary.
  guard.complete();
  co_return detail::parse_reply_dict(payload);
}

plist::Dict mux_list_devices_request() {
  return {{"MessageType", "ListDevices"},
          {"ClientVersionString", std::string(mux_client_name)},
          {"kLibUSBMuxVersion", 3}};
}

plist::Dict mux_connect_request(std::uint32_t device_id, std::uint16_t port) {
  // The port goes in network byte order, read back as a little-endian number.
  const std::uint16_t swapped = static_cast<std::uint16_t>((port >> 8) | (port << 8));
  return {{"MessageType", "Connect"},
          {"DeviceID", static_cast<std::int64_t>(device_id)},
          {"PortNumber", static_cast<std::int64_t>(swapped)}};
}

plist::Dict mux_read_pair_record_request(const std::string& udid) {
  return {{"MessageType", "ReadPairRecord"}, {"PairRecordID", udid}};
}

// Strict about form: the first malformed entry fails the whole list. Whether an address makes
// sense is left to mux_device_from_raw, whose failures cost just the one device.
DeviceResult<std::vector<RawMuxDevice>> mux_decode_device_list(const plist::Dict& reply) {
  const plist::Value* list = reply.find("DeviceList");
  if (!list) return std::unexpected(list_error("missing DeviceList"));
  const auto* entries = list->get_if<plist::Array>();
  if (!entries) return std::unexpected(list_error("DeviceList is not an array"));
  std::vector<RawMuxDevice> devices;
  for (const plist::Value& entry_value : *entries) {
    const auto* entry = entry_value.get_if<plist::Dict>();
    if (!entry) return std::unexpected(list_error("device entry is not a dict"));
    const plist::Value* id_value = entry->find("DeviceID");
    const auto* id = id_value ? id_value->get_if<plist::Integer>() : nullptr;
    const auto id_unsigned = id ? id->as_unsigned() : std::nullopt;
    // Tested before the cast further down, which would otherwise turn 4294967296 into device 0.
    if (!id_unsigned || *id_unsigned > 0xFFFFFFFFu)
      return std::unexpected(list_error("bad DeviceID"));
    const plist::Value* properties_value = entry->find("Properties");
    const auto* properties = properties_value ? properties_value->get_if<plist::Dict>() : nullptr;
    if (!properties) return std::unexpected(list_error("bad Properties"));
    auto connection_type = detail::text_field(*properties, "ConnectionType");
    auto serial_number = detail::text_field(*properties, "SerialNumber");
    if (!connection_type || !serial_number)
      return std::unexpected(list_error("bad ConnectionType or SerialNumber"));
    RawMuxDevice device{static_cast<std::uint32_t>(*id_unsigned), std::move(*connection_type),
                        std::move(*serial_number), std::nullopt};
    auto address = detail::data_field(*properties, "NetworkAddress");
    // There are three outcomes: data is stored, a value of the wrong type fails the list, and
    // other errors leave the address unset. An unset address matters only for network devices, and
    // later.
    if (address) {
      device.network_address = std::move(*address);
    } else if (address.error() == detail::FieldError::wrong) {
      return std::unexpected(list_error("NetworkAddress is not data"));
    }
    devices.push_back(std::move(device));
  }
  return devices;
}

// Sorts a device by its connection type. USB needs no address, an unknown type is kept with its
// text, and a network device has its address bytes decoded as a socket address structure.
DeviceResult<MuxDevice> mux_device_from_raw(const RawMuxDevice& raw) {
  MuxDevice device{raw.serial_number, {}, raw.device_id};
  if (raw.connection_type == "USB") {
    device.connection.form = MuxConnectionKind::Form::usb;
    return device;
  }
  if (raw.connection_type != "Network") {
    device.connection = {MuxConnectionKind::Form::other, {}, raw.connection_type};
    return device;
  }
  if (!raw.network_address)
    return std::unexpected(network_error("network device missing NetworkAddress field"));
  const auto& b = *raw.network_address;
  // Eight bytes cover the family bytes and the IPv4 address at offsets 4 to 7, so the indexing
  // below stays in range.
  if (b.size() < 8)
    return std::unexpected(network_error("network address too short, expected at least 8 bytes"));
  device.connection.form = MuxConnectionKind::Form::network;
  if (b[0] == 2 || (b[0] == 16 && b[1] == 2)) {
    if (b.size() < 16)
      return std::unexpected(network_error("IPv4 network address too short, expected 16 bytes"));
    device.connection.address = asio::ip::address_v4({b[4], b[5], b[6], b[7]});
    return device;
  }
  if (b[0] == 23 || (b[0] == 28 && b[1] == 23)) {
    if (b.size() < 28)
      return std::unexpected(network_error("IPv6 network address too short, expected 28 bytes"));
    asio::ip::address_v6::bytes_type bytes;
    // The 16 address bytes start at offset 8, after the family, port and flow information, and end
    // at offset 23, within the 28 just checked.
    std::copy(b.begin() + 8, b.begin() + 24, bytes.begin());
    device.connection.address = asio::ip::address_v6(bytes);
    return device;
  }
  // A first byte of 16 or 28 is taken as a length, so the family is the second. A first byte of 18
  // is itself the family and gives the text "Network 12", in hexadecimal.
  const std::uint8_t family = (b[0] == 16 || b[0] == 28) ? b[1] : b[0];
  static constexpr char hex[] = "0123456789ABCDEF";
  device.connection = {MuxConnectionKind::Form::other,
                       {},
                       std::string("Network ") + hex[family >> 4] + hex[family & 15]};
  return device;
}

std::vector<MuxDevice> mux_collect_devices(const std::vector<RawMuxDevice>& raw) {
  std::vector<MuxDevice> devices;
  for (const RawMuxDevice& entry : raw) {
    // A device that cannot be converted is left out, so that one bad address does not hide the
    // others. The caller is not told of it.
    if (auto device = mux_device_from_raw(entry)) devices.push_back(std::move(*device));
  }
  return devices;
}

asio::awaitable<DeviceResult<std::vector<MuxDevice>>> mux_list_devices(MuxClient& client) {
  if (auto sent = co_await mux_send_packet(client, mux_list_devices_request()); !sent) {
    co_return std::unexpected(sent.error());
  }
  auto reply = co_await mux_read_packet(client);
  if (!reply) co_return std::unexpected(reply.error());
  auto raw = mux_decode_device_list(*reply);
  if (!raw) co_return std::unexpected(raw.error());
  co_return mux_collect_devices(*raw);
}

DeviceResult<void> mux_connect_result(const plist::Dict& reply) {
  const plist::Value* number_value = reply.find("Number");
  const auto* number = number_value ? number_value->get_if<plist::Integer>() : nullptr;
  if (!number)
    return std::unexpected(
        DeviceLinkError::unexpected("missing Number field in usbmuxd connect response"));
  // An integer with no unsigned form becomes the largest 64-bit value and so lands in the default
  // case. A fallback of 0 would have read as success.
  switch (number->as_unsigned().value_or(~std::uint64_t{0})) {
    case 0:
      return {};
    case 1:
      return std::unexpected(DeviceLinkError::mux(MuxErrorKind::bad_command));
    case 2:
      return std::unexpected(DeviceLinkError::mux(MuxErrorKind::bad_device));
    case 3:
      return std::unexpected(DeviceLinkError::mux(MuxErrorKind::refused));
    case 6:
      return std::unexpected(DeviceLinkError::mux(MuxErrorKind::bad_version));
    default:
      return std::unexpected(DeviceLinkError::unexpected("unknown usbmuxd connect error code"));
  }
}

asio::awaitable<DeviceResult<DeviceConnection>> mux_connect_port(MuxAddress address,
                                                                 std::uint32_t tag,
                                                                 std::uint32_t device_id,
                                                                 std::string label,
                                                                 std::uint16_t port) {
  auto client = co_await mux_connect_addr(std::move(address), tag);
  if (!client) co_return std::unexpected(client.error());
  if (auto sent = co_await mux_send_packet(*client, mux_connect_request(device_id, port)); !sent) {
    co_return std::unexpected(sent.error());
  }
  auto reply = co_await mux_read_packet(*client);
  if (!reply) co_return std::unexpected(reply.error());
  if (auto accepted = mux_connect_result(*reply); !accepted)
    co_return std::unexpected(accepted.error());
  // Once the request is accepted, this socket is the channel to the device's port. The stream
  // therefore moves into the new connection and the client is not used for packets again.
  co_return device_connection_new(std::move(client->stream), std::move(label));
}

// Uses a connection of its own for a single exchange, which closes when the client goes out of
// scope.
asio::awaitable<DeviceResult<PairingRecord>> mux_read_pair_record(MuxAddress address,
                                                                  std::uint32_t tag,
                                                                  std::string udid) {
  auto client = co_await mux_connect_addr(std::move(address), tag);
  if (!client) co_return std::unexpected(client.error());
  if (auto sent = co_await mux_send_packet(*client, mux_read_pair_record_request(udid)); !sent) {
    co_return std::unexpected(sent.error());
  }
  auto reply = co_await mux_read_packet(*client);
  if (!reply) co_return std::unexpected(reply.error());
  auto record_bytes = detail::data_field(*reply, "PairRecordData");
  // A field of the wrong type ends up here as well, with the same message as an absent one.
  if (!record_bytes) {
    co_return std::unexpected(
        DeviceLinkError::unexpected("missing PairRecordData in pair record response"));
  }
  co_return pairing_record_from_bytes(*record_bytes);
}

}  // namespace phonewire
