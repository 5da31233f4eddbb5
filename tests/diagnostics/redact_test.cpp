// Redaction: the documented rules case by case, and no secret surviving in any
// spelling anywhere in a written report.
#include "diagnostics/redact.hpp"

#include <gtest/gtest.h>

#include <random>

#include "diagnostics/report.hpp"

namespace pixmoor::diagnostics {
namespace {

// The context names just the two folders, so the UDID, mail, UUID, certificate and Base64 rows
// must be caught by their shape or by their place after ios_db.
TEST(Redaction, TheDocumentedCases) {
  RedactionContext windows;
  windows.home = R"(C:\Users\Ann)";
  windows.app_data = R"(D:\Data\Pixmoor)";
  // A home match needs no separator after it, so Anna's folder becomes <HOME>a rather than staying
  // readable. After ios_db the next path part is replaced up to a separator, colon or blank,
  // U+3000 included, but Photos.SQLITE stays because it is the database itself.
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"(C:\Users\Ann\AppData\Local\Pixmoor\cache\ios_db\00008030-001A2B3C4D5E6F70\Photos.sqlite)",
       R"(<HOME>\AppData\Local\Pixmoor\cache\ios_db\<REDACTED_UDID>\Photos.sqlite)"},
      {"open c:/users/ANN/x failed", "open <HOME>/x failed"},
      {R"(C:\Users\Anna\x)", R"(<HOME>a\x)"},
      {R"(C:\\Users\\Ann\\x)", R"(<HOME>\\x)"},
      {"file:///C:/Users/Ann/My%20Photos", "file:///<HOME>/My%20Photos"},
      {"C%3A%5CUsers%5CAnn%5Cx", "<HOME>%5Cx"},
      {R"(D:\Data\Pixmoor\cache)", R"(<APPDATA>\cache)"},
      {R"(ios_db\Photos.SQLITE)", R"(ios_db\Photos.SQLITE)"},
      {R"(ios_db\myphone: refused)", R"(ios_db\<REDACTED_UDID>: refused)"},
      {R"(ios_db\\myphone\\x)", R"(ios_db\\<REDACTED_UDID>\\x)"},
      {"ios_db/<REDACTED_UDID>/x", "ios_db/<REDACTED_UDID>/x"},
      {"ends with ios_db/", "ends with ios_db/"},
      {"ios_db/a b", "ios_db/<REDACTED_UDID> b"},
      {"ios_db/a\u3000b", "ios_db/<REDACTED_UDID>\u3000b"},
      {"mail ann.lee@example.com now", "mail <REDACTED_EMAIL> now"},
      {"not@mail", "not@mail"},
      {"id 123e4567-e89b-12d3-a456-426614174000.", "id <REDACTED_UUID>."},
      {"udid 0123456789abcdef0123456789abcdef01234567", "udid <REDACTED_UDID>"},
      {"cert -----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE----- end",
       "cert <REDACTED_PEM> end"},
      {"token QmFzZTY0IGlzIG5vdCBlbmNyeXB0aW9uLCBidXQgaXQgbG9va3MgbGlrZSBpdA== x",
       "token <REDACTED_BASE64> x"},
      {"/var/mobile/Media/PhotoData/Photos.sqlite ZADDITIONALASSETATTRIBUTES",
       "/var/mobile/Media/PhotoData/Photos.sqlite ZADDITIONALASSETATTRIBUTES"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_text(c.in, windows), c.out) << c.in;
}

// Values too short or too general are left alone, since replacing them would eat unrelated text: a
// root folder matches nearly any path, and the three-letter Ann would hit ordinary words.
TEST(Redaction, RootsShortHomesAndShortNamesAreNotReplaced) {
  RedactionContext context;
  context.home = "/";
  context.device_names = {"Ann", "Ann's iPhone"};
  EXPECT_EQ(redact_text("/etc/Ann ann's iphone", context), "/etc/Ann <REDACTED_DEVICE>");
  // Replacing the plain word iPhone would also destroy the product type iPhone13,2, which the
  // report needs.
  context.device_names = {"iPhone", "Apple Device"};
  EXPECT_EQ(redact_text("iPhone13,2 on an apple device", context), "iPhone13,2 on an apple device");
  context.home = "/a";
  EXPECT_EQ(redact_text("/a/b", context), "/a/b");
  context.home = R"(C:\)";
  EXPECT_EQ(redact_text(R"(C:\x)", context), R"(C:\x)");
  EXPECT_EQ(redact_home_path("abc", ""), "abc");
  // Matching ignores case and repeats through the text. The home's leading slash goes with it,
  // while the slash after it stays.
  EXPECT_EQ(redact_home_path("x/HOME/ann/y/home/ann", "/home/ann"), "x<HOME>/y<HOME>");
}

// Each 照 takes three bytes in UTF-8, so a cut at a bare byte count could leave half a character.
TEST(Redaction, FreeTextIsCutAtACharacterBoundary) {
  std::string chinese;
  for (int i = 0; i < 500; ++i) chinese += "照";
  const std::string cut = redact_text("x" + chinese, {});
  // One byte for x plus 341 whole characters makes 1024 bytes; a further character would need
  // 1027.
  EXPECT_EQ(cut.size(), 1 + 341 * 3u);
  EXPECT_EQ(redact_text(std::string(5000, 'y'), {}).size(), kMaxFreeTextBytes);
}

// Every text field of the report carrying the secrets, in every spelling.
TEST(Redaction, NoSecretSurvivesInTheWrittenReport) {
  const std::string udid = "00008110-000A1B2C3D4E5F60";
  const std::string device = "Ann Lee's iPhone";
  const std::string account = "annlee1987";
  const std::string home = "/home/ann lee";
  const std::string app_data = "/srv/state/ann-data/Pixmoor";
  // Gives five spellings: as it is, with backslashes, with doubled backslashes, in upper case, and
  // percent-encoded.
  const auto spellings = [](std::string s) {
    std::string back = s, doubled, upper = s, encoded;
    for (char& c : back)
      if (c == '/') c = '\\';
    for (char c : back) doubled += c == '\\' ? std::string("\\\\") : std::string(1, c);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The unsigned type keeps the table index below in 0 to 15 for bytes above 127 too. An
    // apostrophe, 0x27, becomes %27.
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '/' || c == '-' || c == '.')
        encoded += static_cast<char>(c);
      else
        encoded += "%" + std::string(1, "0123456789ABCDEF"[c >> 4]) + "0123456789ABCDEF"[c & 15];
    }
    return std::vector<std::string>{s, back, doubled, upper, encoded};
  };
  std::vector<std::string> forms;
  for (const std::string& secret : {udid, device, account, home, app_data})
    for (const std::string& form : spellings(secret)) forms.push_back(form);
  // These put the UDID inside a path below home, so two rules have to work on the same piece of
  // text.
  for (const std::string& sub :
       {"/cache/ios_db/" + udid + "/Photos.sqlite", "\\cache\\ios_db\\" + udid + ": busy"})
    forms.push_back(home + sub);

  // The fixed seed lets a failing round be repeated with the same test binary.
  std::mt19937 random(20261219);
  // The letters x and é stand directly against a secret, which a rule relying on word boundaries
  // would miss.
  const std::string joints[] = {" ", ":", "/", "\\", "'", "\"", ")", ",", "]", "\t", "x", "é"};
  const auto message = [&] {
    std::string text;
    for (int i = 0; i < 4; ++i)
      text += joints[random() % std::size(joints)] + forms[random() % forms.size()] +
              joints[random() % std::size(joints)];
    return text;
  };

  // Names and accounts have no shape to recognise them by, so the context must list them.
  RedactionContext context{home, app_data, {udid}, {device}, {account}};
  for (int round = 0; round < 300; ++round) {
    DiagnosticsFacts facts;
    facts.phone.udid = udid;
    facts.phone.deviceName = device;
    facts.phone.productType = message();
    facts.phone.iosVersion = message();
    facts.phone.connectionType = message();
    facts.phone.errorMessage = message();
    facts.schema = PhotosDbSchema{{message()}, {message(), message()}, 1};
    facts.geoPack.version = message();
    facts.geoPack.source = message();
    facts.icloud.domain = message();
    facts.icloud.username = account;
    facts.icloud.enginePath = home + "/bin/icloudpd";
    facts.dest.targetPath = home + "/Pictures";
    std::string text = diagnostics_report_text(diagnostics_report(facts, context));
    // Undo the writer's escaping and any percent-encoding before looking.
    std::string plain;
    // Drops the backslash that starts an escape and keeps the character after it. A doubled
    // separator is written as four backslashes: the first pair adds one, and the second pair is
    // skipped as a repeat.
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      // Runs of backslashes count as one, so a doubled spelling is found too.
      if (text[i] == '\\' && !plain.empty() && plain.back() == '\\') continue;
      plain += text[i];
    }
    std::string decoded;
    for (std::size_t i = 0; i < plain.size(); ++i) {
      // Two characters must follow the percent sign, so a cut-off escape at the end is copied as
      // it stands.
      if (plain[i] == '%' && i + 2 < plain.size() && std::isxdigit(plain[i + 1]) &&
          std::isxdigit(plain[i + 2])) {
        decoded += static_cast<char>(std::stoi(plain.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        decoded += plain[i];
      }
    }
    // Both forms are searched, as a secret may stand there plainly or percent-encoded. Text and
    // secret are lowered alike, which covers the upper-case spelling.
    for (std::string haystack : {plain, decoded}) {
      for (char& c : haystack) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The two backslash paths have single separators because runs were merged above.
      for (std::string secret :
           {udid, device, account, home, app_data, std::string("\\home\\ann lee"),
            std::string("\\srv\\state\\ann-data\\pixmoor")}) {
        for (char& c : secret) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        ASSERT_EQ(haystack.find(secret), std::string::npos) << secret << " in " << text;
      }
    }
  }
}

}  // namespace
}  // namespace pixmoor::diagnostics
