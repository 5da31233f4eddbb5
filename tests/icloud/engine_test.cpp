// The engine's pure parts: where it is looked for, its command lines, what its output
// means, and the account file.
#include "icloud/engine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine_fixture.hpp"
#include "icloud/account.hpp"
#include "icloud/sync.hpp"
#include "standin.hpp"

namespace pixmoor::icloud {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;
using testing::write_file;

// Each text is classified twice, as a whole and piece by piece, and both ways must agree.
TEST(ClassifyEngineAuthOutput, EveryPhraseAndTheirPrecedence) {
  struct Case {
    std::string text;
    EngineAuthSignal expected;
  };
  // Phrases match in any mix of upper and lower case and anywhere in the text. When both kinds
  // occur, the request for a code wins over the rejection, even if the rejection comes first.
  const std::vector<Case> cases = {
      {"INFO Two-Factor authentication is required", EngineAuthSignal::NeedsCode},
      {"Please enter the VERIFICATION CODE", EngineAuthSignal::NeedsCode},
      {"validation code sent", EngineAuthSignal::NeedsCode},
      {"Security Code:", EngineAuthSignal::NeedsCode},
      {"Enter two-factor code", EngineAuthSignal::NeedsCode},
      {"enter the code shown", EngineAuthSignal::NeedsCode},
      {"ERROR Invalid email/password combination.", EngineAuthSignal::Rejected},
      {"Failed login for user", EngineAuthSignal::Rejected},
      {"failed to initiate SRP authentication", EngineAuthSignal::Rejected},
      {"Bad Credentials", EngineAuthSignal::Rejected},
      {"error -20209", EngineAuthSignal::Rejected},
      {"code -900007", EngineAuthSignal::Rejected},
      {"Invalid Email/Password, then Two-Factor", EngineAuthSignal::NeedsCode},
      {std::string(100000, 'x') + " all quiet", EngineAuthSignal::Quiet},
      // Full-width letters are not ASCII and are never lower-cased into a phrase.
      {"\xEF\xBC\xB4wo-factor", EngineAuthSignal::Quiet},
      {"", EngineAuthSignal::Quiet},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(classify_engine_auth_output(c.text), c.expected);
    // Fed in pieces of every size, the tracker gives the whole text's answer.
    for (std::size_t size : {1u, 3u, 7u, 2048u}) {
      // A new tracker for each size, since it carries text from one piece to the next. Pieces of
      // 1, 3 or 7 bytes cut through every phrase, so a tracker looking at single pieces would miss
      // them.
      AuthSignalTracker tracker;
      // Also the answer for the empty text, where the loop never feeds anything.
      EngineAuthSignal last = EngineAuthSignal::Quiet;
      for (std::size_t at = 0; at < c.text.size(); at += size)
        last = tracker.feed(std::string_view(c.text).substr(at, size));
      EXPECT_EQ(last, c.expected) << "pieces of " << size;
    }
  }
}

TEST(ParseEngineCountLine, CountPhrases) {
  struct Case {
    std::string line;
    std::optional<std::uint64_t> expected;
  };
  // "First original" is tested before the number, so the line that also says 5 gives 1. A number
  // that does not parse falls through to the phrases for zero: "many ... no photos" gives 0, while
  // "12a" and a value too large for 64 bits give nothing. The number needs the word "Downloading"
  // before it, so "Found 5" is no count.
  const std::vector<Case> cases = {
      {"INFO Downloading 1,234 original photos and videos to /x ...", 1234},
      {"INFO Downloading 1,234 original videos to /x", 1234},
      {"Downloading +17 original photo", 17},
      {"Downloading the first original photo", 1},
      {"downloading THE FIRST ORIGINAL and 5 original photos", 1},
      {"Downloading many original photos but no photos yet", 0},
      {"Downloading 99999999999999999999999 original photos", std::nullopt},
      {"Downloading 12a original photos", std::nullopt},
      {"ALL PHOTOS AND VIDEOS HAVE BEEN DOWNLOADED", 0},
      {"There are no photos here", 0},
      {"Found 5 original photos", std::nullopt},
      {"Downloading 0 original photos", 0},
      {"downloading: 5 original photos", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_engine_count_line(c.line), c.expected);
  }
}

TEST(LastOutputLine, LastNonBlankLineTrimmed) {
  // Blank lines at the end are passed over, and the carriage return is trimmed with the spaces.
  EXPECT_EQ(last_output_line("first\n  second \r\n\n \t\n"), "second");
  EXPECT_EQ(last_output_line("a\nno line feed at the end"), "no line feed at the end");
  EXPECT_EQ(last_output_line(" \n\r\n"), "");
  EXPECT_EQ(last_output_line(""), "");
  LastLineTracker tracker;
  // The word "two" is split over two pieces and followed by a blank line, which must not replace
  // it.
  for (std::string_view piece : {"one\nt", "wo", "\n   \n"}) tracker.feed(piece);
  EXPECT_EQ(tracker.last(), "two");
}

// Files are added from the lowest priority to the highest, so each new one has to take over from
// the one found before: PATH, then the profile's .local/bin, then the program's bin folder, then
// the program's folder itself.
TEST(LocateEngine, SearchOrderAndWhatCounts) {
  TempDir dir;
  const fs::path own = dir / "app";
  const fs::path home = dir / "home";
  const fs::path on_path = dir / "path";
  for (const fs::path& folder : {own / "bin", home / ".local" / "bin", on_path})
    fs::create_directories(folder);
  auto search = [&](std::optional<std::string> path_variable) {
    return EngineSearch{.own_folder = own,
                        .profile = home,
                        .path_variable = std::move(path_variable),
                        .file_name = "icloudpd"};
  };
  // A relative entry stands first; the absolute folder at the end of the list must still be
  // reached.
  const std::string path_list = "relative:" + std::string() + ":" + on_path.string();
  // The folders exist but hold no engine yet.
  EXPECT_EQ(locate_engine_in(search(path_list)), std::nullopt);

  write_file(on_path / "icloudpd", "#!");
  EXPECT_EQ(locate_engine_in(search(path_list)), on_path / "icloudpd");
  EXPECT_EQ(locate_engine_in(search(std::nullopt)), std::nullopt) << "PATH not usable: skipped";
  write_file(home / ".local" / "bin" / "icloudpd", "#!");
  EXPECT_EQ(locate_engine_in(search(path_list)), home / ".local" / "bin" / "icloudpd");
  write_file(own / "bin" / "icloudpd", "#!");
  EXPECT_EQ(locate_engine_in(search(path_list)), own / "bin" / "icloudpd");
  fs::create_directory(own / "icloudpd");  // a folder of the name is passed over
  EXPECT_EQ(locate_engine_in(search(path_list)), own / "bin" / "icloudpd");
  fs::remove(own / "icloudpd");
  fs::create_symlink(on_path / "icloudpd", own / "icloudpd");  // a link to a file counts
  EXPECT_EQ(locate_engine_in(search(path_list)), own / "icloudpd");

  // With neither a program folder nor a profile known, PATH alone is still searched.
  EngineSearch no_bases{.own_folder = std::nullopt,
                        .profile = std::nullopt,
                        .path_variable = on_path.string(),
                        .file_name = "icloudpd"};
  EXPECT_EQ(locate_engine_in(no_bases), on_path / "icloudpd");

  EXPECT_EQ(engine_file_name(), "icloudpd");
}

TEST(EngineCommand, EnvironmentAndArgumentLists) {
  const EngineCommand command = new_icloud_engine_command("/opt/e/icloudpd");
  EXPECT_EQ(command.program, "/opt/e/icloudpd");
  EXPECT_TRUE(command.args.empty());
  // PYTHONUNBUFFERED makes Python write its output at once; otherwise a prompt or count could sit
  // in a buffer while the reader waits. The other two fix the text encoding as UTF-8.
  EXPECT_EQ(command.environment,
            (std::vector<std::pair<std::string, std::string>>{
                {"PYTHONUTF8", "1"}, {"PYTHONIOENCODING", "utf-8"}, {"PYTHONUNBUFFERED", "1"}}));
  const fs::path cookies = "/d/Pixmoor/icloud_cookies";
  // The user name with a space stays one argument, as the list is not parsed by a shell. Both
  // password and code are asked for on the console.
  EXPECT_EQ(sign_in_arguments("com", cookies, "a b"),
            (std::vector<std::string>{
                "--domain", "com", "--password-provider", "console", "--mfa-provider", "console",
                "--no-progress-bar", "--log-level", "info", "--cookie-directory",
                "/d/Pixmoor/icloud_cookies", "--auth-only", "--username", "a b"}));
  // The domain is passed on as given, so "CN" is not lower-cased here. The dry run lists files
  // without downloading them, and the true flag adds --skip-live-photos.
  EXPECT_EQ(
      count_arguments("CN", cookies, "/t/p", true, "u"),
      (std::vector<std::string>{"--domain", "CN", "--no-progress-bar", "--log-level", "info",
                                "--cookie-directory", "/d/Pixmoor/icloud_cookies", "--directory",
                                "/t/p", "--dry-run", "--skip-live-photos", "--username", "u"}));
  // The byte FF is not valid UTF-8 and becomes U+FFFD, the bytes EF BF BD. With the flag false,
  // --skip-live-photos is absent.
  EXPECT_EQ(download_arguments("cn", fs::path("/bad\xff"), "/s/iCloud_Sync", false, "u"),
            (std::vector<std::string>{
                "--domain", "cn", "--no-progress-bar", "--log-level", "info", "--cookie-directory",
                "/bad\xEF\xBF\xBD", "--directory", "/s/iCloud_Sync", "--folder-structure", "none",
                "--file-match-policy", "name-size-dedup-with-suffix", "--size", "original",
                "--keep-unicode-in-filenames", "--username", "u"}));
}

TEST(AccountFile, BytesAndReader) {
  // Compared byte for byte: two spaces of indentation, the user name first and no line feed at the
  // end.
  EXPECT_EQ(account_file_text({"a\"b\\c\n", "cn"}),
            "{\n  \"username\": \"a\\\"b\\\\c\\n\",\n  \"domain\": \"cn\"\n}");
  EXPECT_EQ(account_file_text({"用户@例子.cn", "com"}),
            "{\n  \"username\": \"用户@例子.cn\",\n  \"domain\": \"com\"\n}");
  struct Case {
    std::string text;
    std::optional<ICloudAccountMeta> expected;
  };
  // The reader accepts any key order, unknown keys and white space after the object, and leaves
  // the values untrimmed. It gives nothing for a missing or repeated key, a value of the wrong
  // type, text after the object or anything that is not an object.
  const std::vector<Case> cases = {
      {"{\n  \"username\": \"u\",\n  \"domain\": \"cn\"\n}", ICloudAccountMeta{"u", "cn"}},
      {R"({"domain":"CN","extra":1,"username":" u "})"
       "\n\t",
       ICloudAccountMeta{" u ", "CN"}},
      {R"({"username":"u"})", std::nullopt},
      {R"({"username":"u","domain":"cn"} x)", std::nullopt},
      {R"({"username":"u","domain":"cn","username":"v"})", std::nullopt},
      {R"({"username":1,"domain":"cn"})", std::nullopt},
      {R"(["u","cn"])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_account_file(c.text), c.expected);
  }
  EXPECT_EQ(normalize_domain("com"), "com");
  // Only the exact text "com" is kept; a trailing space or capitals already fall back to "cn".
  for (const char* other : {"com ", "COM", "cn", ""}) EXPECT_EQ(normalize_domain(other), "cn");
}

using AccountStore = testing::EngineTest;

TEST_F(AccountStore, SavedPrivatelyAndAPipeInItsPlaceReadsAsNone) {
  ASSERT_TRUE(save_icloud_account(" u@example.com ", "com"));
  // Spaces around the user name are removed on saving, since the reader itself keeps them.
  EXPECT_EQ(load_icloud_account(), (ICloudAccountMeta{"u@example.com", "com"}));
  struct stat info {};
  ASSERT_EQ(::stat(standin.account_file().c_str(), &info), 0);
  // The mask leaves just the permission bits: read and write for the owner, nothing for others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A single entry in the folder means the account file is alone there.
  EXPECT_EQ(std::distance(fs::directory_iterator(standin.app_data()), fs::directory_iterator()), 1)
      << "no temporary file left beside the account";

  fs::remove(standin.account_file());
  // Opening a named pipe for reading normally blocks until a writer appears, so a plain open would
  // stop the test here.
  ASSERT_EQ(::mkfifo(standin.account_file().c_str(), 0600), 0);
  EXPECT_EQ(load_icloud_account(), std::nullopt) << "a pipe without a writer must not hang";
}

TEST(PartDisplayName, UnfinishedNames) {
  EXPECT_EQ(part_display_name("a.HEIC.part"), "a.HEIC");
  // Nothing to show: without ".part" no file extension is left, and the case below is refused for
  // its "=".
  EXPECT_EQ(part_display_name("abc.part"), std::nullopt);
  EXPECT_EQ(part_display_name("a=b.HEIC.part"), std::nullopt);
  EXPECT_EQ(part_display_name(".part"), std::nullopt);
  EXPECT_EQ(part_display_name("X.HEIC.PART"), "X.HEIC.PART") << "only an exact .part is cut";
  EXPECT_EQ(part_display_name("IMG_1.JPG"), "IMG_1.JPG");
}

}  // namespace
}  // namespace pixmoor::icloud
