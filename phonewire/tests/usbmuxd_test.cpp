/*
 * Exercises the usbmuxd client layer by layer: encoded requests, packet reading, device-list
 * decoding, conversion of raw entries, connect results, the provider built from a device, and a
 * write over a real local socket. The packet helpers build replies by hand, and a shared scripted
 * stream feeds them to the client, so the reader runs without a daemon. The tables pair an input
 * with the exact error text, so changing a message breaks these tests even when the logic still
 * holds.
 */
#include "phonewire/usbmuxd.hpp"

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/use_awaitable.hpp>
#include <fstream>

#include "fake_stream.hpp"
#include "phonewire/provider.hpp"
#include "sim_phone.hpp"

namespace phonewire {
namespace {

using testing::bytes_of;
using testing::FakeStreamState;
using testing::run;

// Binary mode matters because the result is compared byte for byte. A file that cannot be opened
// yields an empty vector, not an error.
std::vector<std::uint8_t> fixture(const std::string& name) {
  std::ifstream in(std::string(PHONEWIRE_FIXTURES) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Lays out four 32-bit words, lowest byte first. The length counts these 16 bytes as well as the
// payload, so callers add 16 themselves.
std::vector<std::uint8_t> header(std::uint32_t length, std::uint32_t tag = 0) {
  std::vector<std::uint8_t> out;
  for (const std::uint32_t word : {length, 1u, 8u, tag}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
  }
  return out;
}

// The payload is serialized first because the header needs its size. The value must be
// serializable, since the writer's result is dereferenced unchecked.
std::vector<std::uint8_t> reply_packet(const plist::Value& value, bool binary = false) {
  std::vector<std::uint8_t> payload;
  if (binary) {
    payload = *plist::write_binary(value);
  } else {
    payload = bytes_of(*plist::write_xml(value));
  }
  auto packet = header(static_cast<std::uint32_t>(16 + payload.size()));
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

// The test keeps its own reference to the state, so reads can be queued before the client exists.
MuxClient fake_client(const std::shared_ptr<FakeStreamState>& state, std::uint32_t tag = 0) {
  return MuxClient{testing::make_fake_stream(state), tag};
}

TEST(PhonewireMuxPackets, RequestsAreTheGoldenBytes) {
  auto list = mux_encode_packet(0, mux_list_devices_request());
  auto expected = header(16 + 352);
  // Pins the header helper to literal bytes: 16 + 352 = 368 = 0x170, stored as 70 01 00 00.
  // Without this, the same mistake in the helper and the encoder would go unnoticed.
  EXPECT_EQ(std::vector<std::uint8_t>(expected.begin(), expected.end()),
            (std::vector<std::uint8_t>{0x70, 0x01, 0, 0, 1, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0}));
  auto body = fixture("mux_list_devices.xml");
  expected.insert(expected.end(), body.begin(), body.end());
  EXPECT_EQ(*list, expected);

  auto connect = mux_encode_packet(7, mux_connect_request(7, 62078));
  expected = header(16 + 330, 7);
  // 16 + 330 = 346 = 0x15A, whose low byte comes first.
  EXPECT_EQ(expected[0], 0x5a);
  body = fixture("mux_connect_7_62078.xml");
  expected.insert(expected.end(), body.begin(), body.end());
  EXPECT_EQ(*connect, expected);
  // The port travels with its two bytes swapped: 62078 is 0xF27E, and 0x7EF2 is 32498.
  EXPECT_EQ(*mux_connect_request(7, 62078).find("PortNumber")->get_if<plist::Integer>(),
            plist::Integer(32498));

  auto pair = mux_encode_packet(3, mux_read_pair_record_request("00008110-000A1B2C3D4E5F60"));
  body = fixture("mux_read_pair_record.xml");
  // Compares the payload alone, starting after the 16 header bytes.
  EXPECT_TRUE(std::equal(body.begin(), body.end(), pair->begin() + 16));
}

TEST(PhonewireMuxPackets, ReaderTable) {
  const plist::Dict ok{{"Number", 0}};
  auto dribbled = std::make_shared<FakeStreamState>();
  // One read per byte forces the reader to gather both the header and the payload across many
  // partial reads.
  for (const std::uint8_t b : reply_packet(ok)) dribbled->push_read({b});
  struct Case {
    std::string name;
    std::shared_ptr<FakeStreamState> state;
    std::string expected;  // "" for success
  };
  auto scripted = [](std::vector<std::uint8_t> bytes) {
    auto state = std::make_shared<FakeStreamState>();
    state->push_read(std::move(bytes));
    return state;
  };
  auto truncated = reply_packet(ok);
  // The header still announces the full length, so the stream runs out three bytes before the
  // payload is complete.
  truncated.resize(truncated.size() - 3);
  // A length of 16 is the smallest one in range; it passes the length check and fails later,
  // because no bytes are left to parse as a plist.
  auto header_only = header(16);
  auto array_reply = reply_packet(plist::Array{1});
  // The out-of-range cases supply a header and nothing more. Getting the length error instead of
  // the socket error shows that the length is rejected before any payload is read.
  const std::vector<Case> cases = {
      {"XML reply", scripted(reply_packet(ok)), ""},
      {"binary reply", scripted(reply_packet(ok, true)), ""},
      {"dribbled one byte at a time", dribbled, ""},
      {"empty payload", scripted(header_only), "io on plist"},
      {"top level array", scripted(array_reply), "io on plist"},
      {"length 15", scripted(header(15)),
       "unexpected response from device: usbmuxd packet length out of range"},
      {"length above the bound", scripted(header(mux_max_packet_length + 1)),
       "unexpected response from device: usbmuxd packet length out of range"},
      {"length 0xFFFFFFFF", scripted(header(0xFFFFFFFF)),
       "unexpected response from device: usbmuxd packet length out of range"},
      {"truncated payload", scripted(truncated), "device socket io failed"},
      {"closed inside the header", scripted({0x10, 0, 0, 0, 1, 0, 0, 0}),
       "device socket io failed"},
  };
  for (const auto& c : cases) {
    MuxClient client = fake_client(c.state);
    auto reply = run(mux_read_packet(client));
    if (c.expected.empty()) {
      ASSERT_TRUE(reply) << c.name << ": " << fmt_device_link_error(reply.error());
      EXPECT_EQ(*reply, ok) << c.name;
    } else {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(fmt_device_link_error(reply.error()), c.expected) << c.name;
    }
  }
}

// The id is a plain plist value so that cases can pass negative, oversized or text ids.
plist::Dict entry(plist::Value id, plist::Dict properties) {
  return {{"DeviceID", std::move(id)},
          {"MessageType", "Attached"},
          {"Properties", std::move(properties)}};
}

plist::Dict usb(const std::string& serial) {
  return {{"ConnectionType", "USB"}, {"SerialNumber", serial}, {"ProductID", 4776}};
}

TEST(PhonewireMuxDeviceList, OneBadEntryFailsTheWholeList) {
  // Neither 0xFF nor 0xFE can occur in UTF-8, so this data has no reading as text.
  const auto bad_utf8 = plist::Data{{0xFF, 0xFE}};
  // The ids -1 and 2^32 lie just outside the unsigned 32-bit range on either side, and the text
  // "1" is not converted to a number. In the SerialNumber case the first entry is good, yet the
  // whole decode fails.
  const std::vector<std::pair<std::string, plist::Dict>> failing = {
      {"no DeviceList", {{"Other", 1}}},
      {"DeviceList not an array", {{"DeviceList", plist::Dict{}}}},
      {"no SerialNumber",
       {{"DeviceList", plist::Array{entry(1, usb("A")), entry(2, {{"ConnectionType", "USB"}})}}}},
      {"DeviceID -1", {{"DeviceList", plist::Array{entry(-1, usb("A"))}}}},
      {"DeviceID 2^32", {{"DeviceList", plist::Array{entry(std::int64_t{1} << 32, usb("A"))}}}},
      {"DeviceID as text", {{"DeviceList", plist::Array{entry("1", usb("A"))}}}},
      {"ConnectionType as invalid data",
       {{"DeviceList",
         plist::Array{entry(1, {{"ConnectionType", bad_utf8}, {"SerialNumber", "A"}})}}}},
      {"NetworkAddress as text",
       {{"DeviceList", plist::Array{entry(1, {{"ConnectionType", "Network"},
                                              {"SerialNumber", "A"},
                                              {"NetworkAddress", "x"}})}}}},
  };
  for (const auto& [name, reply] : failing) {
    auto decoded = mux_decode_device_list(reply);
    ASSERT_FALSE(decoded) << name;
    EXPECT_EQ(fmt_device_link_error(decoded.error()), "io on plist") << name;
  }
  // Data holding valid UTF-8 is accepted where text is expected: the bytes U, S, B count as a USB
  // connection.
  const plist::Dict utf8_data{
      {"DeviceList", plist::Array{entry(4, {{"ConnectionType", plist::Data{{'U', 'S', 'B'}}},
                                            {"SerialNumber", "B"}})}}};
  auto decoded = mux_decode_device_list(utf8_data);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(mux_collect_devices(*decoded), (std::vector<MuxDevice>{{"B", {}, 4}}));
  // An empty array is a valid answer meaning no devices, unlike a missing DeviceList.
  auto empty = mux_decode_device_list({{"DeviceList", plist::Array{}}});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(PhonewireMuxDeviceList, EntriesConvertByConnectionTypeAndAddress) {
  // The family comes first, and bytes 4 to 7 hold the address 192.168.1.20.
  auto ipv4 = std::vector<std::uint8_t>{2, 0, 242, 126, 192, 168, 1, 20, 0, 0, 0, 0, 0, 0, 0, 0};
  auto bsd_ipv4 = ipv4;
  // The BSD layout puts a length in the first byte and the family in the second; the address stays
  // at the same offset.
  bsd_ipv4[0] = 16;
  bsd_ipv4[1] = 2;
  std::vector<std::uint8_t> ipv6(28, 0);
  ipv6[0] = 23;
  // The address fills bytes 8 to 23, so these three values spell fe80::1.
  ipv6[8] = 0xfe;
  ipv6[9] = 0x80;
  ipv6[23] = 1;
  auto bsd_ipv6 = ipv6;
  bsd_ipv6[0] = 28;
  bsd_ipv6[1] = 23;
  auto short_ipv6 = ipv6;
  short_ipv6.resize(27);
  const auto network = [](std::optional<std::vector<std::uint8_t>> address) {
    return RawMuxDevice{9, "Network", "UDID", std::move(address)};
  };
  struct Case {
    std::string name;
    RawMuxDevice raw;
    std::string expected;  // form and detail, or the error text
  };
  // The type match is case-sensitive, and a USB entry's address is ignored even when malformed. An
  // unknown family is kept as a form of its own, with the family in hex: 30 becomes 1E. Length is
  // checked in two stages, first 8 bytes for any family, then 16 or 28 once the family is known,
  // so an 8-byte IPv4 address gets the second message.
  const std::vector<Case> cases = {
      {"USB", {9, "USB", "UDID", std::vector<std::uint8_t>{1}}, "usb"},
      {"lower-case usb", {9, "usb", "UDID", std::nullopt}, "other usb"},
      {"IPv4", network(ipv4), "network 192.168.1.20"},
      {"BSD IPv4", network(bsd_ipv4), "network 192.168.1.20"},
      {"IPv6", network(ipv6), "network fe80::1"},
      {"BSD [28, 23] IPv6", network(bsd_ipv6), "network fe80::1"},
      {"family 30", network(std::vector<std::uint8_t>{30, 0, 0, 0, 0, 0, 0, 0}),
       "other Network 1E"},
      {"BSD family 30", network(std::vector<std::uint8_t>{16, 30, 0, 0, 0, 0, 0, 0}),
       "other Network 1E"},
      {"missing address", network(std::nullopt),
       "unexpected response from device: network device missing NetworkAddress field"},
      {"7 bytes", network(std::vector<std::uint8_t>(7, 2)),
       "unexpected response from device: network address too short, expected at least 8 bytes"},
      {"IPv4 of 8 bytes", network(std::vector<std::uint8_t>{2, 0, 0, 0, 1, 2, 3, 4}),
       "unexpected response from device: IPv4 network address too short, expected 16 bytes"},
      {"IPv6 of 27 bytes", network(short_ipv6),
       "unexpected response from device: IPv6 network address too short, expected 28 bytes"},
  };
  for (const auto& c : cases) {
    auto device = mux_device_from_raw(c.raw);
    std::string outcome;
    if (!device) {
      outcome = fmt_device_link_error(device.error());
    } else if (device->connection.form == MuxConnectionKind::Form::usb) {
      outcome = "usb";
    } else if (device->connection.form == MuxConnectionKind::Form::network) {
      outcome = "network " + device->connection.address.to_string();
    } else {
      outcome = "other " + device->connection.text;
    }
    EXPECT_EQ(outcome, c.expected) << c.name;
    if (device) {
      // The id must survive every successful conversion, including the unrecognized forms.
      EXPECT_EQ(device->device_id, 9u);
    }
  }
  // An entry that does not convert is left out; the others stay in order.
  const auto kept = mux_collect_devices(
      {{1, "USB", "A", std::nullopt}, network(short_ipv6), {3, "Network", "C", ipv4}});
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].udid, "A");
  EXPECT_EQ(kept[1].udid, "C");
}

TEST(PhonewireMuxConnect, NumberTable) {
  // Unlisted numbers, negative ones included, share one error. Text "0" and the real 1.0 are
  // treated as a missing Number, not coerced to integers.
  const std::vector<std::pair<plist::Dict, std::string>> cases = {
      {{{"Number", 0}}, ""},
      {{{"Number", 1}}, "bad command"},
      {{{"Number", 2}}, "bad device"},
      {{{"Number", 3}}, "device refused connection"},
      {{{"Number", 6}}, "usb bad version"},
      {{{"Number", 4}}, "unexpected response from device: unknown usbmuxd connect error code"},
      {{{"Number", 5}}, "unexpected response from device: unknown usbmuxd connect error code"},
      {{{"Number", 7}}, "unexpected response from device: unknown usbmuxd connect error code"},
      {{{"Number", -1}}, "unexpected response from device: unknown usbmuxd connect error code"},
      {{{"Number", "0"}},
       "unexpected response from device: missing Number field in usbmuxd connect response"},
      {{{"Number", 1.0}},
       "unexpected response from device: missing Number field in usbmuxd connect response"},
      {{{"MessageType", "Result"}},
       "unexpected response from device: missing Number field in usbmuxd connect response"},
  };
  for (const auto& [reply, text] : cases) {
    auto result = mux_connect_result(reply);
    // Success maps to the empty string, so one comparison covers both outcomes.
    EXPECT_EQ(result ? "" : fmt_device_link_error(result.error()), text) << text;
  }
}

TEST(PhonewireMuxProvider, BuiltFromADevice) {
  const MuxDevice device{"UDID-7", {}, 7};
  const UsbmuxdProvider provider =
      mux_device_to_provider(device, parse_mux_address("tcp:127.0.0.1:27015"));
  // The device id serves both as the connection tag and as the provider's device id.
  EXPECT_EQ(provider.tag(), 7u);
  EXPECT_EQ(provider.device_id(), 7u);
  EXPECT_EQ(provider.provider_label(), "Pixmoor");
  EXPECT_EQ(provider.debug_text(),
            "UsbmuxdProvider { addr: TcpSocket(127.0.0.1:27015), tag: 7, udid: \"UDID-7\", "
            "device_id: 7, label: \"Pixmoor\" }");
}

TEST(PhonewireMuxTransport, WritingToAClosedPeerIsAnErrorNotASignal) {
  const auto path = (testing::make_temp_folder("sigpipe") / "mux").string();
  asio::io_context io;
  // Constructing the acceptor binds and listens, so the client can connect before the accept is
  // awaited on the same thread.
  asio::local::stream_protocol::acceptor acceptor(io, asio::local::stream_protocol::endpoint(path));
  // Starts out as success, which lets the send loop begin and makes the final assertion fail if no
  // write ever reports an error.
  DeviceResult<void> outcome;
  // The coroutine captures locals by reference; they stay alive because io.run() returns only
  // after it has finished.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto client = co_await mux_connect_addr(parse_mux_address("unix:" + path), 0);
        if (!client) {
          outcome = std::unexpected(client.error());
          co_return;
        }
        auto peer = co_await acceptor.async_accept(asio::use_awaitable);
        peer.close();
        const plist::Dict big{{"Padding", std::string(1 << 20, 'x')}};
        // Sends about 1 MiB at a time, up to eight times, and stops at the first error.
        for (int i = 0; i < 8 && outcome; ++i) outcome = co_await mux_send_packet(*client, big);
      },
      asio::detached);
  io.run();
  // Reaching this line is part of the check, as an unhandled SIGPIPE would have ended the process.
  ASSERT_FALSE(outcome);
  EXPECT_EQ(fmt_device_link_error(outcome.error()), "device socket io failed");
}

}  // namespace
}  // namespace phonewire
