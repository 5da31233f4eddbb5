// The pairing record (certificate forms, key table) and the steps of the TLS
// upgrade that come before the handshake.

#include "phonewire/pairing.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "fake_stream.hpp"
#include "phonewire/plist.hpp"
#include "phonewire/tls.hpp"

namespace phonewire {
namespace {

using testing::bytes_of;
using testing::run;

std::string base64(std::span<const std::uint8_t> bytes) {
  // Base64 gives four characters for each started group of three bytes, and EVP_EncodeBlock adds a
  // NUL: 300 bytes need 400 + 1. The returned length leaves out the NUL, so the resize below
  // removes it.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// A PEM section of made-up content: the parser must judge it, not trust it.
std::string pem(const std::string& label, const std::string& body, bool with_end = true) {
  // The body must bring its own final line feed, since the END marker follows it directly. No line
  // feed comes after END; callers that want one add it.
  std::string out = "-----BEGIN " + label + "-----\n" + body;
  if (with_end) out += "-----END " + label + "-----";
  return out;
}

// The line end also follows the last, shorter piece: AAAABB at width 4 becomes AAAA and BB, each
// with eol. Empty text stays empty.
std::string wrap(const std::string& text, std::size_t width, const std::string& eol) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += width) out += text.substr(i, width) + eol;
  return out;
}

// A self-signed certificate and its key, made with OpenSSL.
struct Identity {
  std::vector<std::uint8_t> der;
  // PEM text, not DER: it starts with a BEGIN PRIVATE KEY line.
  std::string key_pkcs8;
};

// Each call generates a new P-256 key, so two identities do not match each other. The test with
// the key of another certificate depends on that.
Identity make_identity() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from now on for 3600 seconds, so the certificate is current while the test runs.
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Root"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  // Signing comes last because the signature covers the fields set above. A field changed after
  // this line would make it invalid.
  X509_sign(cert, key, EVP_sha256());
  // Given a null pointer, i2d_X509 allocates the buffer itself and leaves der at its start. The
  // bytes are copied into the identity before the buffer is freed.
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  Identity identity{{der, der + length}, {}};
  OPENSSL_free(der);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  // The pointer refers to memory owned by the BIO, so the text has to be copied before BIO_free.
  const long size = BIO_get_mem_data(bio, &data);
  identity.key_pkcs8.assign(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return identity;
}

// Ends with a line feed after the END marker, unlike the form that normalisation builds.
std::string pem_of(std::span<const std::uint8_t> der) {
  return "-----BEGIN CERTIFICATE-----\n" + wrap(base64(der), 64, "\n") +
         "-----END CERTIFICATE-----\n";
}

TEST(PhonewirePairing, CertificateNormalisation) {
  std::vector<std::uint8_t> der(300);
  // The result is not valid UTF-8, so it cannot be taken for PEM or base64 text: index 18 gives
  // 0x7E and index 19 gives 0x85, a continuation byte without a lead byte.
  for (std::size_t i = 0; i < der.size(); ++i) der[i] = static_cast<std::uint8_t>(i * 7);
  const std::string body64 = wrap(base64(der), 64, "\n");
  // The form built from DER or bare base64: lines of 64 characters and no line feed after END.
  // Text that is already PEM keeps its own ending, as the first check below shows.
  const std::string expected =
      "-----BEGIN CERTIFICATE-----\n" + body64 + "-----END CERTIFICATE-----";
  const std::string pem = pem_of(der);
  EXPECT_EQ(normalize_certificate_pem(bytes_of(pem)), pem) << "PEM text is kept unchanged";
  EXPECT_EQ(normalize_certificate_pem(der), expected) << "DER is encoded";
  EXPECT_EQ(normalize_certificate_pem(bytes_of(wrap(base64(der), 76, "\r\n"))), expected)
      << "bare base64 is rewrapped";
  // Empty input still gets both markers, with an empty line between them.
  EXPECT_EQ(normalize_certificate_pem({}),
            "-----BEGIN CERTIFICATE-----\n\n-----END CERTIFICATE-----");
  EXPECT_EQ(normalize_certificate_pem(bytes_of("AB\tCD")),
            "-----BEGIN CERTIFICATE-----\nAB\tCD\n-----END CERTIFICATE-----")
      << "white space other than LF, CR and space stays";
}

// Puts the same certificate value in all three certificate keys, so one call tries a stored form
// on each of them. Parsing a record does not judge the private keys: the text in RootPrivateKey is
// accepted, and the host key is parsed only by the TLS upgrade.
plist::Dict full_record(const plist::Value& certificate) {
  return {{"DeviceCertificate", certificate},
          {"EscrowBag", plist::Data{{1, 2, 3}}},
          {"HostCertificate", certificate},
          {"HostID", "8E6D0F3A-2D1B-4E5C-9A7F-0B1C2D3E4F50"},
          {"HostPrivateKey", plist::Data{bytes_of(pem("PRIVATE KEY", "AAAA\n") + "\n")}},
          {"RootCertificate", certificate},
          {"RootPrivateKey", plist::Data{bytes_of("root key")}},
          {"SystemBUID", "1A2B3C4D-5E6F-4711-8899-AABBCCDDEEFF"},
          {"UDID", "00008110-000A1B2C3D4E5F60"},
          {"WiFiMACAddress", "aa:bb:cc:dd:ee:ff"}};
}

std::vector<std::uint8_t> xml_bytes(const plist::Dict& dict) {
  return bytes_of(*plist::write_xml(dict));
}

TEST(PhonewirePairing, EveryStoredFormGivesTheSameDer) {
  // Like a real certificate, it starts with a SEQUENCE header that is not UTF-8.
  std::vector<std::uint8_t> der{0x30, 0x82, 0x01, 0x0a};
  // The header announces 0x010a = 266 content bytes, and this loop supplies exactly that many, for
  // 270 in total. Changing one means changing the other.
  for (int i = 0; i < 266; ++i) der.push_back(static_cast<std::uint8_t>(i * 13));
  const std::vector<std::pair<std::string, plist::Data>> forms = {
      {"PEM", {bytes_of(pem_of(der))}},
      {"DER", {der}},
      {"base64 in 76-character CR LF lines", {bytes_of(wrap(base64(der), 76, "\r\n"))}},
  };
  for (const auto& [name, stored] : forms) {
    // The record itself may be an XML or a binary plist, so each certificate form is tried inside
    // both.
    for (const bool binary : {false, true}) {
      const auto dict = full_record(stored);
      auto record =
          pairing_record_from_bytes(binary ? *plist::write_binary(dict) : xml_bytes(dict));
      ASSERT_TRUE(record) << name << ": " << fmt_device_link_error(record.error());
      EXPECT_EQ(record->device_certificate, der) << name;
      EXPECT_EQ(record->host_certificate, der) << name;
      EXPECT_EQ(record->root_certificate, der) << name;
      EXPECT_EQ(record->host_id, "8E6D0F3A-2D1B-4E5C-9A7F-0B1C2D3E4F50");
      EXPECT_EQ(record->udid, "00008110-000A1B2C3D4E5F60");
    }
  }
}

TEST(PhonewirePairing, KeyTable) {
  const plist::Data certificate{{0x30, 0x82, 0x00, 0x02, 0x05, 0x00}};
  const std::string parse_failure =
      "unexpected response from device: failed to parse raw pairing file from bytes";
  // Copies the record entry by entry and leaves one key out. The dict is held in a named variable
  // so that it outlives the loop over its entries.
  const auto without = [&](const std::string& key) {
    plist::Dict reduced;
    const plist::Dict full = full_record(certificate);
    for (const auto& [name, value] : full.entries()) {
      if (name != key) reduced.set(name, value);
    }
    return reduced;
  };
  // Replaces one value of an otherwise complete record, so a failure can only come from that key.
  const auto with = [&](const std::string& key, plist::Value value) {
    return full_record(certificate).set(key, std::move(value));
  };
  // An empty third field means the record is accepted, also with the unknown key Extra. The
  // conversion goes one way: UTF-8 data serves as text, but text does not serve as data. The last
  // row has its own message because the plist and its types are fine, and only turning the PEM
  // into a certificate fails.
  const std::vector<std::tuple<std::string, std::vector<std::uint8_t>, std::string>> cases = {
      {"no EscrowBag and no UDID", xml_bytes(without("EscrowBag").set("Extra", 1)), ""},
      {"no WiFiMACAddress", xml_bytes(without("WiFiMACAddress")), parse_failure},
      {"no HostPrivateKey", xml_bytes(without("HostPrivateKey")), parse_failure},
      {"text in a data key", xml_bytes(with("DeviceCertificate", "MIIB")), parse_failure},
      {"UTF-8 data in a text key", xml_bytes(with("HostID", plist::Data{bytes_of("HOST")})), ""},
      {"invalid UTF-8 data in a text key", xml_bytes(with("HostID", plist::Data{{0xFF}})),
       parse_failure},
      {"an integer in a text key", xml_bytes(with("SystemBUID", 5)), parse_failure},
      {"an integer as UDID", xml_bytes(with("UDID", 5)), parse_failure},
      {"not a plist", bytes_of("certificate"), parse_failure},
      {"top level array", bytes_of(*plist::write_xml(plist::Array{})), parse_failure},
      {"certificate PEM holding only a PRIVATE KEY",
       xml_bytes(with("RootCertificate", plist::Data{bytes_of(pem("PRIVATE KEY", "AAAA\n"))})),
       "unexpected response from device: failed to convert raw pairing file into pairing file"},
  };
  for (const auto& [name, bytes, expected] : cases) {
    auto record = pairing_record_from_bytes(bytes);
    EXPECT_EQ(record ? "" : fmt_device_link_error(record.error()), expected) << name;
  }
  auto reduced = pairing_record_from_bytes(
      xml_bytes(without("EscrowBag").set("UDID", plist::Data{bytes_of("U")})));
  ASSERT_TRUE(reduced);
  // A missing EscrowBag is reported as absent, not as empty data. The UDID check shows the
  // data-to-text conversion giving the actual text.
  EXPECT_EQ(reduced->escrow_bag, std::nullopt);
  EXPECT_EQ(reduced->udid, "U");
}

// Steps 1 to 4 of the upgrade run before any byte is sent; their failures keep
// the plain stream. A key that gets through them reaches the handshake, which
// fails here on a stream that ends at once and takes the stream with it.
TEST(PhonewireDeviceTls, KeyAndRootFormsBeforeTheHandshake) {
  const Identity host = make_identity();
  const Identity other = make_identity();
  const std::string cert_section = pem_of(host.der);
  // Turns each line feed into a lone carriage return, a line end the PEM parser has to accept too.
  const auto cr_only = [](std::string text) {
    for (auto& c : text) {
      if (c == '\n') c = '\r';
    }
    return text;
  };
  std::string crlf;
  // Expands each line feed to CR LF and copies other characters unchanged.
  for (const char c : host.key_pkcs8) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  struct Case {
    std::string name;
    std::vector<std::uint8_t> root;
    std::string key;
    std::string expected;
    // False for rows that reach the handshake, which takes the stream. The same flag predicts
    // whether anything was written.
    bool stream_kept;
  };
  // A socket failure marks the rows whose key and certificates were accepted: the handshake starts
  // and the empty script ends it. The first of them also shows that the key is found behind
  // another section. An unusable root or a key that does not fit the certificate gives a TLS
  // error, while text that yields no usable key gives the PEM error.
  const std::vector<Case> cases = {
      {"certificate first, then the key, CR line ends", host.der,
       cr_only(cert_section + host.key_pkcs8), "device socket io failed", false},
      {"CR LF line ends", host.der, crlf, "device socket io failed", false},
      {"root of random bytes", bytes_of("not a certificate"), host.key_pkcs8, "TLS error", true},
      {"only a certificate", host.der, cert_section, "PEM parse failed", true},
      {"BEGIN without END", host.der, pem("PRIVATE KEY", "MIGHAgEA\n", false), "PEM parse failed",
       true},
      {"bad base64", host.der, pem("PRIVATE KEY", "!!!!\n") + "\n", "PEM parse failed", true},
      {"encrypted key", host.der, pem("ENCRYPTED PRIVATE KEY", "MIGHAgEA\n") + "\n",
       "PEM parse failed", true},
      {"key of another certificate", host.der, other.key_pkcs8, "TLS error", true},
  };
  for (const auto& c : cases) {
    PairingRecord record;
    record.root_certificate = c.root;
    // The host certificate is the same in each row, so a key from the other identity cannot match
    // it.
    record.host_certificate = host.der;
    record.device_certificate = host.der;
    record.host_private_key = SecretBytes(bytes_of(c.key));
    // Held here as well as by the stream, so the written bytes can still be read after the upgrade
    // has destroyed the stream.
    auto state = std::make_shared<testing::FakeStreamState>();
    DeviceConnection connection =
        device_connection_new(testing::make_fake_stream(state), "Pixmoor");
    auto upgraded = run(device_connection_start_tls(connection, record));
    ASSERT_FALSE(upgraded) << c.name;
    EXPECT_EQ(fmt_device_link_error(upgraded.error()), c.expected) << c.name;
    EXPECT_EQ(static_cast<bool>(connection.stream), c.stream_kept) << c.name;
    // No bytes on the wire and a kept stream belong together: once part of a handshake is out, the
    // plain protocol cannot continue on that stream.
    EXPECT_EQ(state->written.empty(), c.stream_kept)
        << c.name << ": a ClientHello goes out only past step 4";
  }
}

}  // namespace
}  // namespace phonewire
