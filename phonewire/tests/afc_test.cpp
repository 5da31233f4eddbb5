/*
 * Checks the AFC frame format, the reply reader, attribute parsing and file handles against a
 * scripted stream. A test queues the device's replies beforehand, runs the coroutine to its end,
 * then looks at the bytes written and at the counters in the shared state. Replies must be queued
 * in the order of the requests, since nothing but order pairs them. Some tests capture standard
 * output too, because a handle released unclosed reports itself there.
 */
#include "phonewire/afc.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "fake_stream.hpp"

namespace phonewire {
namespace {

using testing::bytes_of;
using testing::FakeStreamState;
using testing::run;

// Least significant byte first, whatever the host's byte order: 7 becomes 07 followed by seven
// zero bytes.
std::vector<std::uint8_t> le64(std::uint64_t value) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return out;
}

// A reply frame with any magic, lengths and operation.
std::vector<std::uint8_t> raw_frame(std::uint64_t operation,
                                    std::vector<std::uint8_t> header_payload,
                                    std::vector<std::uint8_t> payload = {},
                                    std::string magic = "CFA6LPAA") {
  // Encodes a correct frame and then overwrites its first bytes with the magic. The magic should
  // be 8 characters, since a longer one would run into the length word behind it.
  auto frame = afc_encode_frame(0, operation, header_payload, payload);
  std::copy(magic.begin(), magic.end(), frame.begin());
  return frame;
}

// A status is operation 1 with its code as an 8-byte header payload, which makes a frame of 48
// bytes.
std::vector<std::uint8_t> status_frame(std::uint64_t code) { return raw_frame(1, le64(code)); }

std::uint64_t le_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[at + static_cast<std::size_t>(i)];
  return value;
}

// The operations and FileRead counts of every request frame written.
struct SentRequests {
  std::vector<std::uint64_t> operations;
  // Filled for operation 15 alone, so its indexes do not match those of operations.
  std::vector<std::uint64_t> read_counts;
};

// Walks the frames by adding each one's total length, found at offset 8, to its start. The
// operation is at offset 32; a FileRead's header payload starts at 40 with the descriptor, which
// puts the count at 48. The input has to be whole, well-formed frames, or the steps go astray.
SentRequests sent_requests(const std::vector<std::uint8_t>& written) {
  SentRequests sent;
  for (std::size_t at = 0; at + afc_header_size <= written.size(); at += le_at(written, at + 8)) {
    sent.operations.push_back(le_at(written, at + 32));
    if (sent.operations.back() == 15) sent.read_counts.push_back(le_at(written, at + 48));
  }
  return sent;
}

struct FakeAfc {
  // Shared with the stream inside the session, so a test can still inspect it after the stream is
  // gone. It must be declared before session, whose initializer uses it.
  std::shared_ptr<FakeStreamState> state = std::make_shared<FakeStreamState>();
  AfcSession session{device_connection_new(testing::make_fake_stream(state), "Pixmoor"), 0};
};

TEST(PhonewireAfcFrames, RequestsAreTheGoldenBytes) {
  const std::string path = "/PhotoData/Photos.sqlite";
  auto info = afc_encode_frame(0, 10, bytes_of(path), {});
  std::vector<std::uint8_t> expected = bytes_of("CFA6LPAA");
  // The words are total length, header length, packet number and operation. The path is 24 bytes
  // and counts as header payload, so both lengths are 40 + 24 = 64.
  for (const std::uint64_t word : {64u, 64u, 0u, 10u}) {
    const auto bytes = le64(word);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  }
  expected.insert(expected.end(), path.begin(), path.end());
  EXPECT_EQ(info, expected);

  auto read = afc_encode_frame(3, 15,
                               [] {
                                 auto hp = le64(5);
                                 const auto count = le64(1024 * 1024);
                                 hp.insert(hp.end(), count.begin(), count.end());
                                 return hp;
                               }(),
                               {});
  // 0x38 is 56: the 40-byte header plus two 8-byte words, the descriptor and the count. The count
  // of 1 MiB is 0x100000, so its one non-zero byte comes third.
  EXPECT_EQ(read[8], 0x38);
  EXPECT_EQ(read[16], 0x38);
  EXPECT_EQ(read[24], 3);
  EXPECT_EQ(std::vector<std::uint8_t>(read.begin() + 40, read.end()),
            (std::vector<std::uint8_t>{5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0}));
  EXPECT_EQ(status_frame(8)[8], 0x30);
  EXPECT_EQ(afc_encode_frame(0, 10, bytes_of("ab"), {})[16], 42);
}

TEST(PhonewireAfcFrames, ReaderTable) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string expected;  // "" for a reply
  };
  // Leaves a bare 40-byte frame whose lengths are false. No bytes follow it, so a reader that
  // tried to fetch the body before checking the lengths would fail with an io error and not the
  // expected range error.
  auto header_only = [](std::uint64_t entire, std::uint64_t header) {
    auto frame = raw_frame(2, {});
    const auto e = le64(entire), h = le64(header);
    std::copy(e.begin(), e.end(), frame.begin() + 8);
    std::copy(h.begin(), h.end(), frame.begin() + 16);
    return frame;
  };
  // Several rows fix the order of the checks and their borders. Operation 0 with a wrong magic
  // must report the opcode, so that is tested before the magic. 65537 is one byte above the 64 KiB
  // limit, and a header length of 39 is one below the smallest possible.
  const std::vector<Case> cases = {
      {"data reply", raw_frame(2, {}, bytes_of("abc")), ""},
      {"status 0 is a reply", status_frame(0), ""},
      {"op 0 and wrong magic", raw_frame(0, {}, {}, "XXXXXXXX"), "afc error: Unknown AFC opcode"},
      {"op 31", raw_frame(31, {}), "afc error: Unknown AFC opcode"},
      {"wrong magic", raw_frame(2, {}, {}, "CFA6LPAB"), "afc error: Invalid AFC magic"},
      {"status 8", status_frame(8), "afc error: Object not found"},
      {"status 27", status_frame(27), "afc error: Unknown error"},
      {"status 99", status_frame(99), "afc error: Unknown error"},
      {"status 36", status_frame(36), "afc error: Missing file attribute"},
      {"status with 4 bytes", raw_frame(1, {8, 0, 0, 0}),
       "unexpected response from device: AFC error status response too short for error code"},
      {"header length 39", header_only(39, 39),
       "unexpected response from device: AFC frame length out of range"},
      {"entire below header", header_only(40, 48),
       "unexpected response from device: AFC frame length out of range"},
      {"entire 2^64-1", header_only(~std::uint64_t{0}, 40),
       "unexpected response from device: AFC frame length out of range"},
      {"header payload above 64 KiB", header_only(40 + 65537, 40 + 65537),
       "unexpected response from device: AFC frame length out of range"},
      {"ends inside the payload",
       [] {
         // The lengths still promise six payload bytes but five arrive, so the stream ends in the
         // middle of the frame.
         auto f = raw_frame(2, {}, bytes_of("abcdef"));
         f.pop_back();
         return f;
       }(),
       "device socket io failed"},
  };
  for (const auto& c : cases) {
    // A new session for each row, so that bytes left over from one case cannot reach the next.
    FakeAfc fake;
    fake.state->push_read(c.bytes);
    auto frame = run(afc_read_frame(fake.session.connection));
    EXPECT_EQ(frame ? "" : fmt_device_link_error(frame.error()), c.expected) << c.name;
  }
  FakeAfc no_payload;
  no_payload.state->push_read(status_frame(0));
  ASSERT_TRUE(run(afc_read_frame(no_payload.session.connection)));
  // Without a payload there must be no third read, because on a real connection it could wait for
  // bytes that never come.
  EXPECT_EQ(no_payload.state->reads_attempted, 2) << "header and header payload only";
}

TEST(PhonewireAfcFrames, WritesInPiecesWithOneFlushAndCountsFailedSends) {
  FakeAfc fake;
  fake.state->push_read(status_frame(0));
  // With its header the frame is 150040 bytes, which go out as 65536, 65536 and 18968. The first
  // piece thus carries the header together with the start of the payload.
  std::vector<std::uint8_t> big(150000, 7);
  auto reply = run(afc_request(fake.session.connection, fake.session.packet_counter, 10, {}, big));
  ASSERT_TRUE(reply);
  EXPECT_EQ(fake.state->write_pieces, (std::vector<std::size_t>{65536, 65536, 150040 - 2 * 65536}));
  EXPECT_EQ(fake.state->flushes, 1);
  EXPECT_EQ(fake.session.packet_counter, 1u);

  FakeAfc failing;
  failing.state->fail_writes_after = 10;
  auto failed =
      run(afc_request(failing.session.connection, failing.session.packet_counter, 10, {}, {}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(fmt_device_link_error(failed.error()), "device socket io failed");
  // The packet number advances although the send failed. The second request finds the stream gone
  // and is refused, yet it counts as well.
  EXPECT_EQ(failing.session.packet_counter, 1u);
  auto after =
      run(afc_request(failing.session.connection, failing.session.packet_counter, 10, {}, {}));
  EXPECT_EQ(fmt_device_link_error(after.error()), "no established connection");
  EXPECT_EQ(failing.session.packet_counter, 2u);
}

TEST(PhonewireAfcFiles, AttributeParsing) {
  const auto attributes = [](std::string_view payload) {
    return parse_afc_attributes(bytes_of(payload));
  };
  // The length is passed explicitly because the payload contains NULs. The literals are split
  // after \0 so that a following digit is not read as part of an octal escape. The key appears
  // twice, and the later value wins.
  EXPECT_EQ(attributes(std::string_view("a\0"
                                        "1\0a\0"
                                        "2\0",
                                        8)),
            (AfcAttributeMap{{"a", "2"}}));
  // A key without a value, here b, is dropped.
  EXPECT_EQ(attributes(std::string_view("a\0"
                                        "1\0b\0",
                                        6)),
            (AfcAttributeMap{{"a", "1"}}));
  // The empty piece between the two NULs is skipped before pairing, so a goes with b, and c is
  // left over without a value.
  EXPECT_EQ(attributes(std::string_view("a\0\0b\0c\0", 7)), (AfcAttributeMap{{"a", "b"}}));
  EXPECT_EQ(attributes(std::string_view("k\0\xFF"
                                        "x\0",
                                        5)),
            (AfcAttributeMap{{"k", "\xEF\xBF\xBDx"}}));
  // One U+FFFD per maximal ill-formed subpart, as the Unicode standard recommends.
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> values[] = {
      {"\xF0\x9F\x98", r},                       // a cut-off four-byte sequence
      {"\xE0\x80x", r + r + "x"},                // overlong: E0 80 can begin nothing
      {"\xED\xA0\x80", r + r + r},               // surrogate
      {"\xF0\x9F\x93\xB7", "\xF0\x9F\x93\xB7"},  // valid
  };
  for (const auto& [bytes, text] : values)
    EXPECT_EQ(attributes(std::string("k\0", 2) + bytes + std::string("\0", 1)),
              (AfcAttributeMap{{"k", text}}));

  std::string base;
  for (const char* piece :
       {"st_nlink", "1", "st_ifmt", "S_IFREG", "st_blocks", "8", "st_mtime", "5"}) {
    base += piece;
    base += '\0';
  }
  // Completes the fixed attributes with a size and a birth time, so a row can fail only through
  // one of those two.
  const auto stat_of = [&](const std::string& size, const std::string& birth) {
    const std::string payload =
        base + "st_size" + '\0' + size + '\0' + "st_birthtime" + '\0' + birth + '\0';
    return afc_file_stat_from_attributes(parse_afc_attributes(bytes_of(payload)));
  };
  const std::string missing = "afc error: Missing file attribute";
  // A size may carry a plus sign but no minus sign, and a sign alone is not a number.
  // 18446744073709551615 is the largest 64-bit value and passes; one more must fail instead of
  // wrapping to 0. A birth time allows a single sign.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"+12", "0", "12"},
      {"-1", "0", missing},
      {"12a", "0", missing},
      {"+", "0", missing},
      {"18446744073709551616", "0", missing},
      {"18446744073709551615", "0", "18446744073709551615"},
      {"1", "+-1", missing},
      {"1", "-", missing},
  };
  for (const auto& [size, birth, expected] : cases) {
    auto stat = stat_of(size, birth);
    EXPECT_EQ(stat ? std::to_string(stat->size) : fmt_device_link_error(stat.error()), expected)
        << size << " " << birth;
  }
  // One day and one nanosecond: the last digit shows that times keep their full precision.
  auto day_and_one = stat_of("1", "86400000000001");
  ASSERT_TRUE(day_and_one);
  EXPECT_EQ(day_and_one->created.time_since_epoch().count(), 86400000000001);
  auto before_epoch = stat_of("1", "-1");
  ASSERT_TRUE(before_epoch);
  // floor rounds towards the past, so -1 ns falls on 31 December 1969, at 86399999999999 ns into
  // that day. A plain duration cast would truncate to 1 January 1970.
  const auto day = std::chrono::floor<std::chrono::days>(before_epoch->created);
  EXPECT_EQ(std::chrono::year_month_day(day), std::chrono::year(1969) / 12 / 31);
  EXPECT_EQ(before_epoch->created - day, std::chrono::nanoseconds(86400000000000 - 1));
  EXPECT_EQ(day_and_one->link_target, std::nullopt);
  EXPECT_EQ(day_and_one->file_type, "S_IFREG");
  // Everything but st_mtime is present, so the error must come from that one attribute.
  auto no_mtime = afc_file_stat_from_attributes({{"st_size", "1"},
                                                 {"st_blocks", "1"},
                                                 {"st_birthtime", "1"},
                                                 {"st_nlink", "1"},
                                                 {"st_ifmt", "S_IFREG"}});
  EXPECT_EQ(fmt_device_link_error(no_mtime.error()), missing);
}

TEST(PhonewireAfcFiles, OpenReadAndClose) {
  FakeAfc fake;
  // The queue mirrors the requests: the open reply with descriptor 7, three full chunks, the last
  // single byte, and the status that answers the close.
  fake.state->push_read(raw_frame(14, le64(7)));
  const std::uint64_t mib = 1024 * 1024;
  for (int i = 0; i < 3; ++i)
    fake.state->push_read(raw_frame(2, {}, std::vector<std::uint8_t>(mib, 1)));
  fake.state->push_read(raw_frame(2, {}, {9}));
  fake.state->push_read(status_frame(0));
  ::testing::internal::CaptureStdout();
  // The coroutine reaches its captures through the closure object. That temporary lives until run
  // returns, so the references hold for the coroutine's whole life.
  run([&]() -> asio::awaitable<bool> {
    auto handle = co_await afc_open_file(fake.session, "/DCIM/a.jpg");
    EXPECT_TRUE(handle);
    EXPECT_EQ(handle->fd(), 7u);
    auto bytes = co_await afc_file_read(*handle, 3 * mib + 1);
    EXPECT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 3 * mib + 1);
    // Closing takes the handle over. Together with the empty output checked below, this shows that
    // a proper close prints no warning.
    auto closed = co_await afc_file_close(std::move(*handle));
    EXPECT_TRUE(closed);
    co_return true;
  }());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  const auto sent = sent_requests(fake.state->written);
  EXPECT_EQ(sent.operations, (std::vector<std::uint64_t>{13, 15, 15, 15, 15, 20}));
  // A read of 3 MiB + 1 is split into requests of at most 1 MiB, and the last asks for exactly the
  // remaining byte.
  EXPECT_EQ(sent.read_counts, (std::vector<std::uint64_t>{mib, mib, mib, 1}));
  EXPECT_EQ(
      std::vector<std::uint8_t>(fake.state->written.begin() + 40, fake.state->written.begin() + 48),
      le64(1))
      << "opened read-only";
}

TEST(PhonewireAfcFiles, ReadStopsAtAnEmptyReplyAndZeroSendsNothing) {
  FakeAfc fake;
  // A short reply of 3 bytes does not end the read; the empty one after it does. Both requests ask
  // for 1 MiB, since far more than that is still wanted out of 5 MiB.
  fake.state->push_read(raw_frame(2, {}, {1, 2, 3}));
  fake.state->push_read(raw_frame(2, {}));
  const auto [bytes, nothing] = run([&]() -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
    AfcFileHandle handle(fake.session, 3, "/a");
    auto some = co_await afc_file_read(handle, 5 * 1024 * 1024);
    auto none = co_await afc_file_read(handle, 0);
    // The handle was made directly and no close is sent, so it is marked closed to keep its
    // release from printing the warning.
    handle.mark_closed();
    co_return std::pair{some->size(), none->size()};
  }());
  EXPECT_EQ(bytes, 3u);
  EXPECT_EQ(nothing, 0u);
  EXPECT_EQ(sent_requests(fake.state->written).read_counts,
            (std::vector<std::uint64_t>{1024 * 1024, 1024 * 1024}));
}

TEST(PhonewireAfcFiles, ASentReadRequestIsTheReadersFrameAndWaitsForNoReply) {
  FakeAfc fake;  // no reply queued: reading one would fail the send
  const bool sent = run([&]() -> asio::awaitable<bool> {
    AfcFileHandle handle(fake.session, 3, "/a");
    auto first = co_await afc_send_file_read(handle, 1024 * 1024);
    // Sent while the first request is still unanswered, so requests can be queued up ahead of
    // their replies.
    auto second = co_await afc_send_file_read(handle, 7);
    handle.mark_closed();
    co_return first.has_value() && second.has_value();
  }());
  EXPECT_TRUE(sent);
  const auto read_header = [](std::uint64_t count) {
    auto hp = le64(3);
    const auto c = le64(count);
    hp.insert(hp.end(), c.begin(), c.end());
    return hp;
  };
  // The frames are numbered 0 and 1, which leaves the session's counter at 2 for the next request.
  std::vector<std::uint8_t> expected = afc_encode_frame(0, 15, read_header(1024 * 1024), {});
  const auto next = afc_encode_frame(1, 15, read_header(7), {});
  expected.insert(expected.end(), next.begin(), next.end());
  EXPECT_EQ(fake.state->written, expected);
  EXPECT_EQ(fake.session.packet_counter, 2u);
}

TEST(PhonewireAfcFiles, FileOpenReplies) {
  // The descriptor is the first 8 bytes of the header payload. A success status has 8 bytes there
  // too, its zero code, and so yields descriptor 0, while a payload of 4 bytes is too short.
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {raw_frame(14, le64(7)), "fd 7"},
      {raw_frame(2, le64(9)), "fd 9"},  // the reply's operation is never checked
      {status_frame(0), "fd 0"},
      {raw_frame(14, {7, 0, 0, 0}),
       "unexpected response from device: AFC FileOpen response header payload too short for fd"},
      {status_frame(8), "afc error: Object not found"},
  };
  for (const auto& [reply, expected] : cases) {
    FakeAfc fake;
    fake.state->push_read(reply);
    const std::string outcome = run([&]() -> asio::awaitable<std::string> {
      auto handle = co_await afc_open_file(fake.session, "/x");
      if (!handle) co_return fmt_device_link_error(handle.error());
      handle->mark_closed();
      co_return "fd " + std::to_string(handle->fd());
    }());
    EXPECT_EQ(outcome, expected);
  }
}

TEST(PhonewireAfcFiles, AHandleReleasedUnclosedPrintsOneWarningLine) {
  FakeAfc fake;
  // The device answers the close with an error status. The handle then still counts as unclosed,
  // so the first warning comes from the failed close and the second from a handle that was never
  // closed.
  fake.state->push_read(status_frame(20));
  ::testing::internal::CaptureStdout();
  const auto closed = run([&]() -> asio::awaitable<DeviceResult<void>> {
    co_return co_await afc_file_close(
        AfcFileHandle(fake.session, 4, "/DCIM/100APPLE/IMG_0001.HEIC"));
  }());
  { AfcFileHandle dropped(fake.session, 5, "/never/closed"); }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "error: AFC file descriptor dropped without calling .close().await "
            "(/DCIM/100APPLE/IMG_0001.HEIC)\n"
            "error: AFC file descriptor dropped without calling .close().await (/never/closed)\n");
  EXPECT_EQ(fmt_device_link_error(closed.error()), "afc error: I/O error");
}

// A caller's time limit gives up on a stalled reply; the reply that arrives
// later must never be taken as the answer to the next request.
TEST(PhonewireAfcFiles, AnAbandonedExchangeDropsTheStream) {
  using namespace asio::experimental::awaitable_operators;
  FakeAfc fake;
  // With reads stalled the request is sent but its answer does not come, so the 1 ms timer is
  // bound to win.
  fake.state->stall_reads = true;
  const auto outcome = run([&]() -> asio::awaitable<std::string> {
    asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    // The || operator waits for whichever finishes first and cancels the other. Index 1 in the
    // result is the timer, which means the AFC request was abandoned halfway.
    auto raced = co_await (afc_get_file_info(fake.session, "/PhotoData/Photos.sqlite") ||
                           limit.async_wait(asio::use_awaitable));
    co_return raced.index() == 1 ? "timed out" : "answered";
  }());
  EXPECT_EQ(outcome, "timed out");
  EXPECT_TRUE(fake.state->destroyed);
  // The late reply shows up; the session must refuse rather than read it.
  fake.state->stall_reads = false;
  // A well-formed reply of 10 bytes, 8 for the name and 2 for the value, each with its NUL. Since
  // it would parse, the refusal below can only come from the dropped stream.
  fake.state->push_read(raw_frame(2, {},
                                  bytes_of(std::string("st_size\0"
                                                       "5\0",
                                                       10))));
  const auto next = run(afc_get_file_info(fake.session, "/DCIM/other.jpg"));
  ASSERT_FALSE(next);
  EXPECT_EQ(fmt_device_link_error(next.error()), "no established connection");
  EXPECT_EQ(fake.state->reads.size(), 1u) << "the late reply was never read";
}

}  // namespace
}  // namespace phonewire
