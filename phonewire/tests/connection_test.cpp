/*
 * Runs device_read_exact against scripted streams: a zero-length read, a stream that ends too
 * soon, interrupted reads, and a connection with no stream. Each case keeps a shared pointer to
 * its FakeStreamState, so it can script reads and inspect counters while the connection uses a
 * stream built on the same state.
 */
#include "phonewire/connection.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_stream.hpp"
#include "phonewire/mux_address.hpp"

namespace phonewire {
namespace {

using testing::FakeStreamState;
using testing::run;

// No test may reach a real multiplexer daemon through the default address.
class UnreachableDefaultMultiplexer : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv(std::string(mux_address_variable).c_str(), "unix:/nonexistent/pixmoor-test-mux", 0);
  }
};
// Registered during static initialisation, so SetUp runs before the first test. Googletest owns
// the object and deletes it.
const auto* const unreachable_default =
    ::testing::AddGlobalTestEnvironment(new UnreachableDefaultMultiplexer);

TEST(PhonewireDeviceReadExact, Table) {
  auto eof = std::make_shared<FakeStreamState>();
  DeviceConnection at_end = device_connection_new(testing::make_fake_stream(eof), "Pixmoor");
  auto empty = run(device_read_exact(at_end, 0));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(eof->reads_attempted, 0) << "an empty read does not touch the stream";

  auto short_stream = std::make_shared<FakeStreamState>();
  short_stream->push_read({1, 2});
  DeviceConnection ends_early =
      device_connection_new(testing::make_fake_stream(short_stream), "Pixmoor");
  auto early = run(device_read_exact(ends_early, 3));
  ASSERT_FALSE(early);
  EXPECT_EQ(fmt_device_link_error(early.error()), "device socket io failed");
  EXPECT_EQ(early.error().cause, "early eof");

  auto interrupted = std::make_shared<FakeStreamState>();
  // The data also arrives split, 1 byte and then 2, so the read must retry twice and then join two
  // pieces.
  interrupted->interrupted_reads = 2;
  interrupted->push_read({1});
  interrupted->push_read({2, 3});
  DeviceConnection retried =
      device_connection_new(testing::make_fake_stream(interrupted), "Pixmoor");
  auto bytes = run(device_read_exact(retried, 3));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{1, 2, 3}));

  // A zero-length read again, but this one fails: the missing stream is reported before the
  // empty-read shortcut applies.
  DeviceConnection without_stream{"Pixmoor", std::nullopt, nullptr};
  auto none = run(device_read_exact(without_stream, 0));
  ASSERT_FALSE(none);
  EXPECT_EQ(fmt_device_link_error(none.error()), "no established connection");
}

}  // namespace
}  // namespace phonewire
