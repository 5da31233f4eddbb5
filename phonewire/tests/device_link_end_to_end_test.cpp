// The client against the simulated phone: listing, pairing record, lockdown,
// TLS in its variants, and a pull of a whole tree checked by SHA-256.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <random>

#include "fake_stream.hpp"
#include "phonewire/afc.hpp"
#include "phonewire/lockdown.hpp"
#include "phonewire/provider.hpp"
#include "phonewire/usbmuxd.hpp"
#include "sim_phone.hpp"

namespace phonewire {
namespace {

using testing::run;
using testing::SimPhone;
namespace fs = std::filesystem;

// Lower-case hex with the high half of each byte first, so 0xAF becomes "af" and the 32-byte
// digest gives 64 characters.
std::string sha256(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    hex += "0123456789abcdef"[digest[i] >> 4];
    hex += "0123456789abcdef"[digest[i] & 15];
  }
  return hex;
}

// A file that cannot be opened gives an empty vector, not an error, because the iterator is at its
// end from the start.
std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Fills the buffer 8 bytes at a time and clips the last copy to what is left: for size 4097 the
// step at i = 4096 copies 1 byte. Size 0 skips the loop but still creates the file. The generator
// is passed by reference so that successive files get different bytes.
void write_random_file(const fs::path& path, std::size_t size, std::mt19937_64& random) {
  std::vector<char> bytes(size);
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(bytes.data() + i, &word, std::min<std::size_t>(8, size - i));
  }
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class PhonewireDeviceLinkEndToEnd : public ::testing::TestWithParam<std::string> {
 protected:
  // A skip raised in SetUp also keeps the test body from running, so the bodies can start the
  // simulator without checking for python3 again.
  void SetUp() override {
    if (!testing::python3_available())
      GTEST_SKIP() << "python3 with plistlib and ssl is needed for the simulated phone";
  }
};

// Pulls a file the way the program's callers do: open, 1 MiB reads, close.
asio::awaitable<DeviceResult<std::vector<std::uint8_t>>> pull(AfcSession& session,
                                                              std::string path) {
  // The size has to be known before reading because it is what ends the read loop.
  auto stat = co_await afc_get_file_info(session, path);
  if (!stat) co_return std::unexpected(stat.error());
  auto handle = co_await afc_open_file(session, path);
  if (!handle) co_return std::unexpected(handle.error());
  std::vector<std::uint8_t> content;
  // A file of 1 MiB + 1 byte takes two full-size requests, the second giving 1 byte, and an empty
  // file takes none. An empty piece before the expected size ends the loop instead of spinning;
  // the content is then short, which the caller sees as a different digest.
  while (content.size() < stat->size) {
    auto piece = co_await afc_file_read(*handle, afc_read_piece);
    if (!piece) co_return std::unexpected(piece.error());
    if (piece->empty()) break;
    content.insert(content.end(), piece->begin(), piece->end());
  }
  // Closing consumes the handle, so it must not be used afterwards. A failed close fails the whole
  // pull, even though the content has been read.
  if (auto closed = co_await afc_file_close(std::move(*handle)); !closed)
    co_return std::unexpected(closed.error());
  co_return content;
}

// Follows one phone from the multiplexer listing to the file digests, then checks the simulator's
// event log for the requests that were made on the way. The log checks pin the protocol order,
// which correct digests alone would not show.
TEST_P(PhonewireDeviceLinkEndToEnd, PullsATreeThroughListingLockdownTlsAndAfc) {
  const fs::path root = testing::make_temp_folder("afc-root");
  // The fixed seed gives the same file contents on each run, so a failure can be repeated.
  std::mt19937_64 random(7);
  // The sizes sit around the 1 MiB read: nothing, exactly one piece, one byte over, three pieces
  // and a byte, and forty pieces. The last name has Cyrillic, Chinese and accented letters, so
  // paths must travel as UTF-8 unchanged.
  const std::vector<std::pair<std::string, std::size_t>> files = {
      {"DCIM/100APPLE/empty.jpg", 0},
      {"DCIM/100APPLE/IMG_0001.HEIC", 1024 * 1024},
      {"DCIM/100APPLE/IMG_0002.MOV", 1024 * 1024 + 1},
      {"DCIM/100APPLE/IMG_0003.MOV", 3 * 1024 * 1024 + 1},
      {"DCIM/100APPLE/IMG_0004.MOV", 40 * 1024 * 1024},
      {"DCIM/100APPLE/Фото 照片 é.jpg", 4097},
  };
  for (const auto& [name, size] : files) {
    fs::create_directories((root / name).parent_path());
    write_random_file(root / name, size, random);
  }
  // TCP port 0 lets the system pick a free port, so clients must take the address from
  // sim.address() and not from this string.
  const std::string listen = GetParam() == "unix"
                                 ? "unix:" + (testing::make_temp_folder("mux") / "usbmuxd").string()
                                 : "tcp:127.0.0.1:0";
  nlohmann::json phone =
      nlohmann::json::parse(R"({"udid": "00008110-000A1B2C3D4E5F60", "service_ssl": true,
                                                  "attachments": [{"device_id": 5, "kind": "USB"}]})");
  phone["afc_root"] = root.string();
  SimPhone sim(nlohmann::json{{"phones", nlohmann::json::array({phone})}}, listen);

  // The coroutine reads its captures through the lambda object, which lives only until the end of
  // this full expression. That is enough because run drives the coroutine to its result inside the
  // same expression.
  const auto devices = run([&]() -> asio::awaitable<DeviceResult<std::vector<MuxDevice>>> {
    auto client = co_await mux_connect_addr(sim.address(), 0);
    if (!client) co_return std::unexpected(client.error());
    co_return co_await mux_list_devices(*client);
  }());
  ASSERT_TRUE(devices) << fmt_device_link_error(devices.error());
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].udid, "00008110-000A1B2C3D4E5F60");
  EXPECT_EQ((*devices)[0].device_id, 5u);
  EXPECT_EQ((*devices)[0].connection.form, MuxConnectionKind::Form::usb);

  const UsbmuxdProvider provider = mux_device_to_provider((*devices)[0], sim.address());
  const auto pulled =
      run([&]() -> asio::awaitable<DeviceResult<std::map<std::string, std::string>>> {
        auto session = co_await afc_connect(provider);
        if (!session) co_return std::unexpected(session.error());
        // Reported as an error value because the ASSERT macros contain a plain return, which a
        // coroutine does not allow. The outer ASSERT_TRUE then shows the text.
        if (session->connection.udid != "00008110-000A1B2C3D4E5F60")
          co_return std::unexpected(DeviceLinkError::unexpected("udid"));
        std::map<std::string, std::string> digests;
        for (const auto& [name, size] : files) {
          auto content = co_await pull(*session, "/" + name);
          if (!content) co_return std::unexpected(content.error());
          digests[name] = sha256(*content);
        }
        co_return digests;
      }());
  ASSERT_TRUE(pulled) << fmt_device_link_error(pulled.error());
  for (const auto& [name, size] : files)
    EXPECT_EQ(pulled->at(name), sha256(read_file(root / name))) << name;

  // The streamed message is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(sim.events("violation").empty()) << sim.events("violation").front().dump();
  const auto tls = sim.events("tls");
  ASSERT_EQ(tls.size(), 2u);  // the lockdown session and the AFC service
  for (const auto& handshake : tls) {
    EXPECT_EQ(handshake["server_name"], "Device");
    EXPECT_EQ(handshake["client_certificate_is_host"], true);
  }
  std::vector<std::string> pair_record_requests;
  for (const auto& request : sim.events("mux_request")) {
    if (request["request"]["MessageType"] == "ReadPairRecord")
      pair_record_requests.push_back(request["request"]["PairRecordID"]);
    // Requests made through the provider carry tag 5, equal to the device id the listing returned.
    // The listing itself came from a separate client and is left out.
    if (request["request"]["MessageType"] != "ListDevices") {
      EXPECT_EQ(request["tag"], 5);
    }
  }
  EXPECT_EQ(pair_record_requests.size(), 2u);  // the session's and the service's
  // Comparing nested vectors checks both the order of the requests and the order of the keys
  // inside each one.
  std::vector<std::vector<std::string>> lockdown_keys;
  for (const auto& request : sim.events("lockdown_request"))
    lockdown_keys.push_back(request["keys"]);
  const std::vector<std::vector<std::string>> expected_keys = {
      {"Label", "Request", "Key"},                   // ProductVersion before the session
      {"Label", "Request", "HostID", "SystemBUID"},  // StartSession
      {"Label", "Request", "Key"},                   // UniqueDeviceID, inside TLS
      {"Request", "Service"},                        // StartService, without Label
  };
  EXPECT_EQ(lockdown_keys, expected_keys);
}

// Here the service runs without TLS and the phone answers the UniqueDeviceID query with an error.
// The connection must still succeed, only without a udid, and file errors must leave the session
// usable for the next request.
TEST_P(PhonewireDeviceLinkEndToEnd, PlainServiceWithoutUdidAndFileInfoOutcomes) {
  const fs::path root = testing::make_temp_folder("afc-root");
  fs::create_directories(root / "DCIM");
  std::ofstream(root / "DCIM" / "a.jpg") << "jpeg";
  // The link target is the relative text "a.jpg", 5 characters long, while the file behind it
  // holds 4 bytes. The expected size of 5 therefore proves that file info describes the link
  // itself and does not follow it.
  fs::create_symlink("a.jpg", root / "DCIM" / "link.jpg");
  nlohmann::json phone =
      nlohmann::json::parse(R"({"udid": "PLAIN-AFC", "pairing": {"key_type": "ec"},
      "lockdown_replies": {"GetValue:UniqueDeviceID": {"Error": "MissingValue"}}})");
  phone["afc_root"] = root.string();
  const std::string listen = GetParam() == "unix"
                                 ? "unix:" + (testing::make_temp_folder("mux") / "usbmuxd").string()
                                 : "tcp:127.0.0.1:0";
  SimPhone sim(nlohmann::json{{"phones", nlohmann::json::array({phone})}}, listen);
  const UsbmuxdProvider provider(sim.address(), 1, "PLAIN-AFC", 1, "Pixmoor");
  const auto outcome = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto session = co_await afc_connect(provider);
    if (!session) co_return std::vector<std::string>{fmt_device_link_error(session.error())};
    seen.push_back(session->connection.udid ? "udid" : "no udid");
    // The last path climbs out of the served root and must come back as a refusal. A failed lookup
    // is recorded as text and the loop goes on, so each path adds exactly one entry.
    for (const std::string path :
         {"/DCIM/a.jpg", "/DCIM/link.jpg", "/DCIM/missing.jpg", "/../etc/passwd"}) {
      auto stat = co_await afc_get_file_info(*session, path);
      // A regular file without a link target reads "S_IFREG 4 -": type, size, then "-" in place of
      // the target.
      seen.push_back(stat ? stat->file_type + " " + std::to_string(stat->size) + " " +
                                stat->link_target.value_or("-")
                          : fmt_device_link_error(stat.error()));
    }
    auto directory = co_await afc_open_file(*session, "/DCIM");
    seen.push_back(directory ? "opened" : fmt_device_link_error(directory.error()));
    co_return seen;
  }());
  EXPECT_EQ(outcome, (std::vector<std::string>{
                         "no udid", "S_IFREG 4 -", "S_IFLNK 5 a.jpg", "afc error: Object not found",
                         "afc error: Permission denied", "afc error: Object is a directory"}));
  std::size_t pair_record_requests = 0;
  for (const auto& request : sim.events("mux_request")) {
    // The comparison adds 1 for a match and 0 otherwise.
    pair_record_requests += request["request"]["MessageType"] == "ReadPairRecord";
  }
  EXPECT_EQ(pair_record_requests, 1u) << "no second record without service TLS";
  // Must be an ASSERT: the next line indexes element 0 and needs the list to be non-empty.
  ASSERT_EQ(sim.events("tls").size(), 1u);
  EXPECT_EQ(sim.events("tls")[0]["where"], "lockdown");
  EXPECT_TRUE(sim.events("violation").empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, PhonewireDeviceLinkEndToEnd, ::testing::Values("tcp", "unix"));

// One phone's set-up and the expected outcome. The pairing options go to the simulator as they
// are, and tls_version becomes both the minimum and the maximum, so the handshake cannot settle on
// another version.
struct TlsCase {
  std::string name;
  nlohmann::json pairing;
  std::string tls_version;
  bool accepted;
};

class PhonewireDeviceTlsVariants : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::python3_available())
      GTEST_SKIP() << "python3 with plistlib and ssl is needed for the simulated phone";
  }
};

// One simulator with one phone per case; each phone has its own root, host and
// device certificates made by the openssl command line.
TEST_F(PhonewireDeviceTlsVariants, AcceptsThePinnedOrChainedCertificateAndRefusesTheRest) {
  // Eight variants under two TLS versions, plus two cases for key and record encodings, make 18
  // cases and so 18 phones.
  std::vector<TlsCase> cases;
  // Expiry counts differently by route: the pinned certificate is accepted although its dates
  // ended in 2020, while one accepted only through its chain is refused once expired.
  const std::vector<std::tuple<std::string, nlohmann::json, bool>> variants = {
      {"paired", nlohmann::json::object(), true},
      {"pinned expired",
       {{"device_not_before", "20190101000000Z"}, {"device_not_after", "20200101000000Z"}},
       true},
      {"pinned sha1", {{"device_digest", "sha1"}}, true},
      {"sha1 host certificate", {{"host_digest", "sha1"}}, true},
      {"chain valid other name", {{"presented_certificate", "chain_valid"}}, true},
      {"through an intermediate", {{"presented_certificate", "intermediate"}}, true},
      {"foreign root", {{"presented_certificate", "foreign"}}, false},
      {"chain valid but expired", {{"presented_certificate", "chain_expired"}}, false},
  };
  for (const auto& version : {"1.2", "1.3"}) {
    for (const auto& [name, pairing, accepted] : variants) {
      // Works on a copy because the same variant is used again for the second TLS version.
      nlohmann::json options = pairing;
      options["key_type"] = "ec";
      cases.push_back({name + " TLS " + version, options, version, accepted});
    }
  }
  cases.push_back({"PKCS#1 RSA key, DER certificates",
                   {{"host_key_form", "pkcs1"}, {"certificate_form", "der"}},
                   "1.3",
                   true});
  cases.push_back({"SEC 1 key, base64 certificates, binary record",
                   {{"key_type", "ec"},
                    {"host_key_form", "sec1"},
                    {"certificate_form", "base64"},
                    {"format", "binary"}},
                   "1.2",
                   true});

  nlohmann::json phones = nlohmann::json::array();
  // Device ids start at 1 while names start at 0, so case 0 is PHONE-0 with id 1. The provider
  // built in the loop below must use the same pairing of name and id.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    phones.push_back({{"udid", "PHONE-" + std::to_string(i)},
                      {"pairing", cases[i].pairing},
                      {"tls", {{"min", cases[i].tls_version}, {"max", cases[i].tls_version}}},
                      {"attachments", {{{"device_id", i + 1}, {"kind", "USB"}}}}});
  }
  SimPhone sim(nlohmann::json{{"phones", phones}});

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const UsbmuxdProvider provider(sim.address(), static_cast<std::uint32_t>(i + 1),
                                   "PHONE-" + std::to_string(i), static_cast<std::uint32_t>(i + 1),
                                   "Pixmoor");
    const auto [started, later] =
        run([&]() -> asio::awaitable<std::pair<DeviceResult<void>, DeviceResult<plist::Value>>> {
          auto session = co_await lockdown_connect(provider);
          auto record = co_await provider.provider_get_pairing_record();
          // On a set-up failure the second result holds a default value, which counts as success.
          // A refused case therefore still fails at ASSERT_FALSE(later) and cannot mistake a
          // set-up error for a refused certificate.
          if (!session || !record)
            co_return std::pair{std::unexpected(session ? record.error() : session.error()),
                                plist::Value()};
          auto start = co_await lockdown_start_session(*session, *record);
          // Sent even when the session start failed, to show what state the connection is left in:
          // usable after success, without a stream after a refused handshake.
          auto value = co_await lockdown_get_value(*session, "DeviceName", std::nullopt);
          co_return std::pair{start, value};
        }());
    if (cases[i].accepted) {
      ASSERT_TRUE(started) << fmt_device_link_error(started.error()) << " / "
                           << started.error().cause;
      ASSERT_TRUE(later) << fmt_device_link_error(later.error());
      EXPECT_EQ(*later->get_if<std::string>(), "Pixmoor Test iPhone");
    } else {
      ASSERT_FALSE(started);
      EXPECT_EQ(fmt_device_link_error(started.error()), "device socket io failed");
      ASSERT_FALSE(later);
      EXPECT_EQ(fmt_device_link_error(later.error()), "no established connection");
    }
  }
  for (const auto& handshake : sim.events("tls")) {
    EXPECT_EQ(handshake["server_name"], "Device");
    EXPECT_EQ(handshake["client_certificate_is_host"], true);
  }
  EXPECT_TRUE(sim.events("violation").empty());
}

// Counterpart to the refused handshakes above: when the host key cannot be parsed, no handshake
// begins, the stream stays in place and the next plain request is answered.
TEST_F(PhonewireDeviceTlsVariants, FailuresBeforeTheHandshakeLeaveThePlainSessionUsable) {
  SimPhone sim(
      nlohmann::json::parse(R"({"phones": [{"udid": "PLAIN", "pairing": {"key_type": "ec"}}]})"));
  const UsbmuxdProvider provider(sim.address(), 1, "PLAIN", 1, "Pixmoor");
  const auto outcome = run([&]() -> asio::awaitable<
                                     std::pair<DeviceResult<void>, DeviceResult<plist::Value>>> {
    auto session = co_await lockdown_connect(provider);
    auto record = co_await provider.provider_get_pairing_record();
    if (!session || !record)
      co_return std::pair{std::unexpected(DeviceLinkError::unexpected("setup")), plist::Value()};
    // A host key holding only a certificate: no key section.
    record->host_private_key = SecretBytes(
        testing::bytes_of("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
    auto start = co_await lockdown_start_session(*session, *record);
    auto value = co_await lockdown_get_value(*session, "ProductType", std::nullopt);
    co_return std::pair{start, value};
  }());
  ASSERT_FALSE(outcome.first);
  EXPECT_EQ(fmt_device_link_error(outcome.first.error()), "PEM parse failed");
  ASSERT_TRUE(outcome.second) << fmt_device_link_error(outcome.second.error());
  EXPECT_EQ(*outcome.second->get_if<std::string>(), "iPhone14,2");
  EXPECT_TRUE(sim.events("tls").empty());
}

// Three separate failures: a record reply without its data, a device id that is not attached, and
// a port that nothing serves. Each call connects by address on its own, so one failure does not
// affect the next.
TEST_F(PhonewireDeviceTlsVariants, MultiplexerRefusalsAndMissingRecords) {
  SimPhone sim(nlohmann::json::parse(
      R"({"phones": [{"udid": "UNTRUSTED", "pairing": {"key_type": "ec", "present": false}}]})"));
  const auto outcome = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> texts;
    auto record = co_await mux_read_pair_record(sim.address(), 1, "UNTRUSTED");
    texts.push_back(record ? "ok" : fmt_device_link_error(record.error()));
    auto unknown_device = co_await mux_connect_port(sim.address(), 9, 9, "Pixmoor", lockdown_port);
    texts.push_back(unknown_device ? "ok" : fmt_device_link_error(unknown_device.error()));
    auto closed_port = co_await mux_connect_port(sim.address(), 1, 1, "Pixmoor", 1234);
    texts.push_back(closed_port ? "ok" : fmt_device_link_error(closed_port.error()));
    co_return texts;
  }());
  EXPECT_EQ(outcome,
            (std::vector<std::string>{
                "unexpected response from device: missing PairRecordData in pair record response",
                "bad device", "device refused connection"}));
  bool connect_logged = false;
  for (const auto& connect : sim.events("mux_connect")) {
    // The id test leaves out the attempt on device 9. Port 1234 is 0x04D2 and travels in network
    // byte order, which a little-endian host reads as 0xD204, or 53764; without the swap the
    // logged port would differ.
    if (connect["device_id"] == 1)
      connect_logged = connect["port"] == 1234;  // the swap undone by the peer
  }
  EXPECT_TRUE(connect_logged);
}

}  // namespace
}  // namespace phonewire
