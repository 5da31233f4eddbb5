/*
 * Checks how lockdown requests are framed, how replies are decoded and which error text a failure
 * gives. A test queues framed replies in the FakeStreamState before it runs a request, since an
 * empty queue reads as the end of the stream. Afterwards it looks at the returned value, the bytes
 * written and whether the stream survived. The table tests give each row a FakeSession of its own,
 * so leftover bytes or a dropped stream cannot affect the next row.
 */
#include "phonewire/lockdown.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fstream>

#include "fake_stream.hpp"

namespace phonewire {
namespace {

using testing::bytes_of;
using testing::FakeStreamState;
using testing::run;

// Wraps a reply as the reader expects it: a four-byte big-endian length, then the plist body. The
// reply has to be one the plist writers accept, because their result is dereferenced directly.
std::vector<std::uint8_t> frame(const plist::Value& reply, bool binary = false) {
  std::vector<std::uint8_t> body =
      binary ? *plist::write_binary(reply) : bytes_of(*plist::write_xml(reply));
  const auto n = static_cast<std::uint32_t>(body.size());
  // Sized once and filled in place: GCC 12 reports inserting behind a four-byte
  // vector as a copy out of bounds, though the vector grows first.
  std::vector<std::uint8_t> out(4 + body.size());
  // Most significant byte first: a body of 324 bytes gives 0x00, 0x00, 0x01, 0x44.
  for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  std::ranges::copy(body, out.begin() + 4);
  return out;
}

// A session together with the handle that scripts and inspects its stream. The state member must
// stay above session, because members are initialised in declaration order and the session's
// initialiser uses it.
struct FakeSession {
  std::shared_ptr<FakeStreamState> state = std::make_shared<FakeStreamState>();
  LockdownSession session{device_connection_new(testing::make_fake_stream(state), "Pixmoor"),
                          std::nullopt};
};

TEST(PhonewireLockdownFrames, GetValueIsTheGoldenFrame) {
  FakeSession fake;
  fake.state->push_read(frame(plist::Dict{{"Value", "Phone"}}));
  auto value = run(lockdown_get_value(fake.session, "DeviceName", std::nullopt));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value->get_if<std::string>(), "Phone");
  std::ifstream in(std::string(PHONEWIRE_FIXTURES) + "/lockdown_get_device_name.xml",
                   std::ios::binary);
  // The length prefix 0x0144 is 324, the size of the XML fixture. If the fixture changes size,
  // these bytes change with it.
  std::vector<std::uint8_t> expected{0x00, 0x00, 0x01, 0x44};
  expected.insert(expected.end(), std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(fake.state->written, expected);
  // Prefix and body leave in one write, then one flush.
  EXPECT_EQ(fake.state->write_pieces, std::vector<std::size_t>{expected.size()});
  EXPECT_EQ(fake.state->flushes, 1);
}

// The names are compared as ordered lists, so the position of a key counts as well as its
// presence. An optional that is not given leaves its key out instead of sending an empty value.
TEST(PhonewireLockdownFrames, GetValueSendsKeyAndDomainOnlyWhenGiven) {
  const auto keys = [](const plist::Dict& d) {
    std::vector<std::string> names;
    for (const auto& [key, value] : d.entries()) names.push_back(key);
    return names;
  };
  EXPECT_EQ(keys(lockdown_get_value_request("Pixmoor", std::nullopt, std::nullopt)),
            (std::vector<std::string>{"Label", "Request"}));
  EXPECT_EQ(
      keys(lockdown_get_value_request("Pixmoor", "TotalDiskCapacity", "com.apple.disk_usage")),
      (std::vector<std::string>{"Label", "Request", "Key", "Domain"}));
  EXPECT_EQ(keys(lockdown_get_value_request("Pixmoor", std::nullopt, "com.apple.disk_usage")),
            (std::vector<std::string>{"Label", "Request", "Domain"}));
}

TEST(PhonewireLockdownFrames, ReaderTable) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    // Empty when the read must succeed, otherwise the formatted error.
    std::string expected;
  };
  // The length is 4194305, one more than 4 MiB. No body follows, so a reader that accepted the
  // length would report the socket failure instead.
  auto oversized = std::vector<std::uint8_t>{0x00, 0x40, 0x00, 0x01};
  // The truncated rows promise more than they deliver: a length of 9 is followed by one body byte,
  // and the script then ends. A length of zero is within range, so that row fails later, as a
  // plist.
  const std::vector<Case> cases = {
      {"binary reply", frame(plist::Dict{{"Value", 1}}, true), ""},
      {"top level array", frame(plist::Array{1}), "io on plist"},
      {"not a plist", {0, 0, 0, 3, 'a', 'b', 'c'}, "io on plist"},
      {"empty body", {0, 0, 0, 0}, "io on plist"},
      {"length above the bound", oversized,
       "unexpected response from device: lockdown frame length out of range"},
      {"ends inside the body", {0, 0, 0, 9, '<'}, "device socket io failed"},
      {"ends inside the prefix", {0, 0}, "device socket io failed"},
  };
  for (const auto& c : cases) {
    FakeSession fake;
    fake.state->push_read(c.bytes);
    auto reply = run(read_plist(fake.session.connection));
    EXPECT_EQ(reply ? "" : fmt_device_link_error(reply.error()), c.expected) << c.name;
  }
}

// 0xC3 opens a two-byte UTF-8 sequence whose second byte is missing. The failure has to come while
// the request is being encoded; the empty written buffer shows that not even the length prefix
// went out.
TEST(PhonewireLockdownFrames, TextThatIsNotUtf8IsRefusedBeforeSending) {
  FakeSession fake;
  auto sent = run(send_plist(fake.session.connection, plist::Dict{{"Label", std::string("\xC3")}}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(fmt_device_link_error(sent.error()), "can't convert bytes to utf8");
  EXPECT_TRUE(fake.state->written.empty());
}

TEST(PhonewireLockdownErrors, ReplyErrorTable) {
  // Extra keys are set after Error, so a row can add the details that refine or replace the plain
  // error name.
  const auto with_error = [](plist::Value error, plist::Dict extra = {}) {
    plist::Dict reply{{"Request", "GetValue"}, {"Error", std::move(error)}};
    for (const auto& [key, value] : extra.entries()) reply.set(key, value);
    return reply;
  };
  const std::string unexpected_type =
      "unexpected response from device: error value is not a string or integer";
  // Names match with their case, so deviceLocked is unknown, while two rows find their phrase
  // inside longer text. An integer error gives way to ErrorString when that is text: 3 with
  // GetProhibited means prohibited, 3 with a numeric ErrorString stays `3`. ErrorDescription is
  // appended in parentheses only when it is text. Booleans and reals do not count as integers
  // here.
  const std::vector<std::pair<plist::Dict, std::string>> cases = {
      {with_error("DeviceLocked"), "device locked"},
      {with_error("deviceLocked"), "unknown error `deviceLocked` returned from device"},
      {with_error("GetProhibited"), "this request was prohibited"},
      {with_error("InvalidHostID"), "device does not have pairing file"},
      {with_error("SessionInactive"), "no SSL session is active"},
      {with_error("MalformedCommand"), "malformed command"},
      {with_error("UnsupportedWatchKey"), "unsupported watch key"},
      {with_error("xx NSDebugDescription=Canceled by user. yy"), "canceled by user"},
      {with_error("before Developer mode is not enabled. after"), "Developer mode is not enabled"},
      {with_error("InternalError"), "internal error"},
      {with_error("InternalError",
                  {{"DetailedError", "There is no matching entry in the device map for x"}}),
       "image not mounted"},
      {with_error("InternalError", {{"DetailedError", "something else"}}), "internal error"},
      {with_error(-7), "unknown error `-7` returned from device"},
      {with_error(3, {{"ErrorString", "GetProhibited"}}), "this request was prohibited"},
      {with_error(3, {{"ErrorString", 9}}), "unknown error `3` returned from device"},
      {with_error("Foo"), "unknown error `Foo` returned from device"},
      {with_error("Foo", {{"ErrorDescription", "bar"}}),
       "unknown error `Foo (bar)` returned from device"},
      {with_error("Foo", {{"ErrorDescription", 1}}), "unknown error `Foo` returned from device"},
      {with_error(true), unexpected_type},
      {with_error(1.5), unexpected_type},
      {with_error(plist::Date{0}), unexpected_type},
      {with_error(plist::Data{{1}}), unexpected_type},
      {with_error(plist::Array{}), unexpected_type},
      {with_error(plist::Dict{}), unexpected_type},
  };
  for (const auto& [reply, text] : cases) {
    FakeSession fake;
    fake.state->push_read(frame(reply));
    auto value = run(lockdown_get_value(fake.session, "DeviceName", std::nullopt));
    ASSERT_FALSE(value) << text;
    EXPECT_EQ(fmt_device_link_error(value.error()), text);
  }
  // Called directly because the cause does not appear in the formatted text that the table
  // compares. Without details it falls back to a fixed phrase.
  auto internal = lockdown_error_kind("InternalError", {});
  ASSERT_TRUE(internal);
  EXPECT_EQ(internal->cause, "No context");
}

// A reply with neither Error nor Value is a failure of its own, not an empty success.
TEST(PhonewireLockdownRequests, MissingValue) {
  FakeSession fake;
  fake.state->push_read(frame(plist::Dict{{"Request", "GetValue"}}));
  auto value = run(lockdown_get_value(fake.session, std::nullopt, std::nullopt));
  ASSERT_FALSE(value);
  EXPECT_EQ(fmt_device_link_error(value.error()),
            "unexpected response from device: missing Value in GetValue response");
}

TEST(PhonewireLockdownRequests, StartSessionTable) {
  PairingRecord record;  // its root is no certificate, so the upgrade stops at step 1
  record.host_id = "HOST";
  record.system_buid = "BUID";
  struct Case {
    std::string name;
    plist::Dict product_version_reply;
    plist::Dict reply;
    std::string expected;
    std::optional<std::string> session_id;
  };
  const plist::Dict version{{"Value", "17.5"}};
  // EnableSessionSSL has to be a boolean: the integer 1 counts as missing, and false has its own
  // message. Rows that get past this check go on to the TLS upgrade, where the unusable root
  // certificate ends them with a TLS error.
  const std::vector<Case> cases = {
      {"no EnableSessionSSL",
       version,
       {{"SessionID", "S"}},
       "unexpected response from device: missing EnableSessionSSL in StartSession response",
       std::nullopt},
      {"integer EnableSessionSSL",
       version,
       {{"EnableSessionSSL", 1}},
       "unexpected response from device: missing EnableSessionSSL in StartSession response",
       std::nullopt},
      {"false EnableSessionSSL",
       version,
       {{"EnableSessionSSL", false}},
       "unexpected response from device: EnableSessionSSL is false in StartSession response",
       std::nullopt},
      {"failing ProductVersion is ignored",
       {{"Error", "DeviceLocked"}},
       {{"EnableSessionSSL", true}, {"SessionID", "S1"}},
       "TLS error",
       "S1"},
      {"SessionID that is not text",
       version,
       {{"EnableSessionSSL", true}, {"SessionID", 4}},
       "TLS error",
       std::nullopt},
      {"error reply",
       version,
       {{"Error", "InvalidHostID"}},
       "device does not have pairing file",
       std::nullopt},
  };
  for (const auto& c : cases) {
    FakeSession fake;
    // An older id shows whether the call replaces it. When the new SessionID is a number, the
    // session must end up with no id and not keep this one.
    fake.session.session_id = "earlier";
    // Replies are consumed in the order they are queued: the call asks for ProductVersion first
    // and starts the session second.
    fake.state->push_read(frame(c.product_version_reply));
    fake.state->push_read(frame(c.reply));
    auto started = run(lockdown_start_session(fake.session, record));
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(fmt_device_link_error(started.error()), c.expected) << c.name;
    // The session id is compared only for rows that reach the upgrade; in the other rows the
    // session_id column is not read.
    if (c.expected == "TLS error") {
      EXPECT_EQ(fake.session.session_id, c.session_id) << c.name;
      EXPECT_TRUE(fake.session.connection.stream)
          << "a failure before the handshake keeps the stream";
    }
  }
  // Nothing is queued here, yet the result is not the socket failure of an exhausted script: the
  // missing stream is noticed before any exchange.
  FakeSession without_stream;
  without_stream.session.connection.stream.reset();
  auto started = run(lockdown_start_session(without_stream.session, record));
  EXPECT_EQ(fmt_device_link_error(started.error()), "no established connection");
}

TEST(PhonewireLockdownRequests, StartServiceTable) {
  struct Case {
    plist::Dict reply;
    std::string expected;  // "port ssl" or the error
  };
  // Only a boolean true turns SSL on, so the text yes gives 0. The port is cut to 16 bits: 65536 +
  // 62078 is 127614 and comes back as 62078. A port given as text counts as missing, while -1 is
  // an integer of the wrong sign and has a separate message.
  const std::vector<Case> cases = {
      {{{"Port", 49152}, {"EnableServiceSSL", true}}, "49152 1"},
      {{{"Port", 49152}}, "49152 0"},
      {{{"Port", 49152}, {"EnableServiceSSL", "yes"}}, "49152 0"},
      {{{"Port", 65536 + 62078}}, "62078 0"},
      {{{"EnableServiceSSL", true}},
       "unexpected response from device: missing Port in StartService response"},
      {{{"Port", "49152"}},
       "unexpected response from device: missing Port in StartService response"},
      {{{"Port", -1}},
       "unexpected response from device: Port is not an unsigned integer in StartService response"},
  };
  for (const auto& c : cases) {
    FakeSession fake;
    fake.state->push_read(frame(c.reply));
    auto started = run(lockdown_start_service(fake.session, "com.apple.afc"));
    // Folds success and failure into one string, so a single comparison also catches a row that
    // succeeds where it should fail.
    const std::string outcome =
        started ? std::to_string(started->port) + " " + (started->enable_service_ssl ? "1" : "0")
                : fmt_device_link_error(started.error());
    EXPECT_EQ(outcome, c.expected);
    if (c.expected == "49152 1") {
      // Skipping the four prefix bytes leaves the request body. Unlike the GetValue request, the
      // expected dict has no Label.
      const auto sent = plist::read(std::span(fake.state->written).subspan(4));
      EXPECT_EQ(*sent, plist::Value(
                           plist::Dict{{"Request", "StartService"}, {"Service", "com.apple.afc"}}));
    }
  }
}

// A ProductType reply arriving after its caller gave up must not become the
// answer to the next GetValue.
TEST(PhonewireLockdownRequests, AnAbandonedExchangeDropsTheStream) {
  using namespace asio::experimental::awaitable_operators;
  FakeSession fake;
  // The request can still be written, but its reply never comes, so the timer below wins the race.
  fake.state->stall_reads = true;
  // The closure is a temporary that lives until the end of this statement. Its coroutine uses the
  // captured reference through it, so run has to finish within the same statement, as it does.
  const bool timed_out = run([&]() -> asio::awaitable<bool> {
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    // When one side finishes, operator|| cancels the other and waits for it, which wakes the
    // stalled read with an error. Index 0 of the result stands for the request and index 1 for the
    // timer.
    auto raced = co_await (lockdown_get_value(fake.session, "ProductType", std::nullopt) ||
                           limit.async_wait(asio::use_awaitable));
    co_return raced.index() == 1;
  }());
  EXPECT_TRUE(timed_out);
  fake.state->stall_reads = false;
  // This late reply is well formed, so a second request on the same stream would return iPhone14,2
  // as the ProductVersion. The call has to fail instead, and the destroyed flag shows that the
  // stream was released, not merely left unused.
  fake.state->push_read(frame(plist::Dict{{"Value", "iPhone14,2"}}));
  auto next = run(lockdown_get_value(fake.session, "ProductVersion", std::nullopt));
  ASSERT_FALSE(next);
  EXPECT_EQ(fmt_device_link_error(next.error()), "no established connection");
  EXPECT_TRUE(fake.state->destroyed);
}

}  // namespace
}  // namespace phonewire
