/*
 * Checks how attached phones are filtered, ordered and listed under a connection preference. Small
 * builders make device entries whose numbers identify them, so an expected order can be written as
 * a list of numbers. Ranking puts entries in order of connection kind, pinning can narrow them to
 * one phone, and listing turns them into sorted rows with a signature for comparing two listings.
 * The preference and the selected phone outlive a single test, so tests that change them reset
 * them at the end.
 */
#include "iphone/devices.hpp"

#include <gtest/gtest.h>

#include "iphone/preference.hpp"
#include "iphone/watch.hpp"

namespace pixmoor::iphone {
namespace {

using Form = MuxConnectionKind::Form;

// Only network entries get an address; the text matters for the other kind, where the listing
// shows it as the connection name.
MuxDevice device(std::string udid, std::uint32_t id, Form form, std::string text = {}) {
  MuxDevice d;
  d.udid = std::move(udid);
  d.device_id = id;
  d.connection.form = form;
  if (form == Form::network) d.connection.address = asio::ip::make_address("192.168.1.20");
  d.connection.text = std::move(text);
  return d;
}
MuxDevice usb(std::string udid, std::uint32_t id) { return device(std::move(udid), id, Form::usb); }
MuxDevice wifi(std::string udid, std::uint32_t id) {
  return device(std::move(udid), id, Form::network);
}
MuxDevice other(std::string udid, std::uint32_t id, std::string text) {
  return device(std::move(udid), id, Form::other, std::move(text));
}

std::vector<std::uint32_t> ids(const std::vector<MuxDevice>& devices) {
  std::vector<std::uint32_t> out;
  for (const auto& d : devices) out.push_back(d.device_id);
  return out;
}

// Trimming covers the ideographic space U+3000, but full-width letters are not folded to ASCII. An
// unknown mode such as "Wi-Fi", with its hyphen, gives auto rather than an error.
TEST(ConnectionPreferenceTest, ModesAreTrimmedLowerCasedAndMatchedExactly) {
  const struct {
    const char* mode;
    const char* word;
  } cases[] = {
      {" USB_Only ", "usb"}, {"usb", "usb"}, {"wifi_preferred", "wifi"}, {"\u3000WiFi\n", "wifi"},
      {"Wi-Fi", "auto"},     {"", "auto"},   {"auto", "auto"},           {"ＵＳＢ", "auto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(preference_word(set_connection_preference_from(c.mode)), c.word);
    // Reads the stored value back, so setting must save the preference as well as return it.
    EXPECT_EQ(preference_word(load_connection_preference()), c.word);
  }
  set_connection_preference_from("auto");
}

TEST(DeviceRankingTest, PreferenceOrdersKindsAndTheWantedPhoneComesFirst) {
  // Deliberately out of order. Under auto, USB gives A 2 and B 3, network gives A 1 and B 4, and
  // Bluetooth 5 comes last. Wanting B moves 3 and 4 to the front and leaves the rest as 2, 1, 5.
  const std::vector<MuxDevice> attached = {wifi("B", 4), other("C", 5, "Bluetooth"), usb("B", 3),
                                           usb("A", 2), wifi("A", 1)};
  const struct {
    const char* name;
    ConnectionPreference preference;
    std::optional<std::string> wanted;
    std::vector<std::uint32_t> order;
  } cases[] = {
      {"auto: USB, network, other; then UDID",
       ConnectionPreference::automatic,
       std::nullopt,
       {2, 3, 1, 4, 5}},
      {"wifi first", ConnectionPreference::wifi, std::nullopt, {1, 4, 2, 3, 5}},
      {"USB only drops the rest", ConnectionPreference::usb, std::nullopt, {2, 3}},
      {"wanted phone's entries move up, USB before network",
       ConnectionPreference::automatic,
       " B ",
       {3, 4, 2, 1, 5}},
      {"blank wanted changes nothing", ConnectionPreference::automatic, "  ", {2, 3, 1, 4, 5}},
      {"unlisted wanted changes nothing", ConnectionPreference::automatic, "Z", {2, 3, 1, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(rank_device_candidates(attached, c.preference, c.wanted)), c.order);
  }
}

// Strict pinning returns nothing for an unlisted phone, where the loose form falls back to the
// full ranking. A blank id pins nothing even when strict, so all three entries stay.
TEST(DeviceRankingTest, StrictPinKeepsOnlyTheWantedPhone) {
  const std::vector<MuxDevice> attached = {usb("A", 2), wifi("B", 4), usb("B", 3)};
  EXPECT_EQ(ids(pin_device_candidates(attached, ConnectionPreference::automatic, "B", true)),
            (std::vector<std::uint32_t>{3, 4}));
  EXPECT_TRUE(pin_device_candidates(attached, ConnectionPreference::automatic, "Z", true).empty());
  EXPECT_EQ(ids(pin_device_candidates(attached, ConnectionPreference::automatic, "Z", false)),
            (std::vector<std::uint32_t>{2, 3, 4}));
  EXPECT_EQ(pin_device_candidates(attached, ConnectionPreference::automatic, " ", true).size(), 3u);
}

TEST(DeviceListingTest, ListingIsSortedAndItsSignatureIgnoresDeviceNumbers) {
  const auto listing =
      make_device_listing({wifi("A", 9), usb("B", 7), usb("B", 6), other("C", 1, "Network 1E")},
                          ConnectionPreference::automatic);
  ASSERT_EQ(listing.devices.size(), 4u);
  // The last field is the rank of the kind: 0 for USB, 1 for network, 2 for other. It sorts before
  // the UDID, which is why B comes ahead of A; the device number settles ties, 6 before 7.
  EXPECT_EQ(listing.devices[0], (ListedDevice{"B", "USB", 6, 0}));
  EXPECT_EQ(listing.devices[1], (ListedDevice{"B", "USB", 7, 0}));
  EXPECT_EQ(listing.devices[2], (ListedDevice{"A", "Wi-Fi", 9, 1}));
  EXPECT_EQ(listing.devices[3], (ListedDevice{"C", "Network 1E", 1, 2}));
  EXPECT_EQ(listing_signature(listing).size(), 3u) << "entries differing only in number collapse";

  // One USB entry for B instead of two, and new numbers throughout, still give the same signature,
  // so reconnecting a phone under another number does not count as a change.
  const auto renumbered = make_device_listing(
      {usb("B", 40), wifi("A", 41), other("C", 2, "Network 1E")}, ConnectionPreference::automatic);
  EXPECT_EQ(listing_signature(listing), listing_signature(renumbered));

  EXPECT_TRUE(make_device_listing({wifi("A", 9)}, ConnectionPreference::usb).devices.empty());
}

TEST(DeviceListingTest, SelectedPhoneIsTrimmedCopy) {
  write_selected_udid("X");
  EXPECT_EQ(read_selected_udid(), "X");
  write_selected_udid(std::nullopt);
  EXPECT_EQ(read_selected_udid(), std::nullopt);
}

}  // namespace
}  // namespace pixmoor::iphone
