// Self-update against a loopback HTTPS server whose certificate only this test trusts,
// with packages signed by the real minisign tool.

#include "shell/updater/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/process.hpp"
#include "shell/updater/minisign.hpp"
#include "shell/updater/release.hpp"
#include "support/base64.hpp"

namespace fs = std::filesystem;
using namespace pixmoor;
using namespace pixmoor::updater;

using pixmoor::test_support::base64;

namespace {

// ASSERT_EQ needs a void function and leaves only run() on failure, so the caller carries on. The
// tool's output is discarded; the failing command is what the report shows.
void run(const std::string& command) {
  ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream closes at the end of the statement, so the bytes are on disk before the
// next command or request reads them. Existing content is replaced.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Certificates, signing keys and the server are made once and shared by the whole suite. The tests
// also share www/latest.json, so each one has to publish its own release before it calls check().
class Updates : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ =
        new fs::path(fs::temp_directory_path() / ("pixmoor-updater-" + std::to_string(::getpid())));
    // The folder name holds the process id, which keeps parallel runs apart; a leftover from an
    // earlier process with the same id is cleared here.
    fs::remove_all(*dir_);
    fs::create_directories(*dir_ / "www");
    const fs::path& d = *dir_;
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("cd " + d.string() + " && openssl req -x509 " + ec +
        " -keyout ca.key -out ca.pem -days 2 -subj /CN=PixmoorTestCA");
    run("cd " + d.string() + " && openssl req " + ec +
        " -keyout server.key -out server.csr -subj /CN=127.0.0.1");
    // The tests reach the server by address, and an address is matched against the IP entries of
    // subjectAltName, which the CN in the request does not supply.
    write_file(d / "ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    run("cd " + d.string() +
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out server.pem -days 2 -extfile ext.cnf");
    // -W leaves the secret keys without a password, so publish() can sign without a prompt. The
    // updater is configured with "release"; "other" plays the foreign signer.
    for (const char* name : {"release", "other"})
      run("cd " + d.string() + " && minisign -G -W -p " + name + ".pub -s " + name + ".key");

    auto server = platform::start_process(
        "python3",
        {PIXMOOR_SOURCE_DIR "/tests/shell/https_server.py", (d / "www").string(),
         (d / "server.pem").string(), (d / "server.key").string()},
        {.pipe_stdin = true, .pipe_stdout = true});
    ASSERT_TRUE(server) << server.error();
    server_ = new platform::Child(std::move(*server));
    // The server's first output line is its port. Reading up to the newline also makes the suite
    // wait for the server to announce itself before a test connects. End of output or a read error
    // ends the loop too.
    std::string port;
    char c;
    while (::read(server_->stdout_pipe().get(), &c, 1) == 1 && c != '\n') port.push_back(c);
    base_url_ = new std::string("https://127.0.0.1:" + port + "/");
  }

  // The server is stopped and reaped before the folder it serves from is removed, and the path
  // object is deleted only after its last use.
  static void TearDownTestSuite() {
    (void)server_->terminate_group();
    (void)server_->wait();
    delete server_;
    fs::remove_all(*dir_);
    delete dir_;
    delete base_url_;
  }

  // A package signed with `key`, published with a manifest offering `version`.
  static std::string publish(const std::string& name, std::string_view bytes,
                             const std::string& version, const std::string& key = "release",
                             bool legacy = false) {
    const fs::path www = *dir_ / "www";
    write_file(www / name, bytes);
    // Signs the file just written, with the key one folder up. -l asks for the legacy signature
    // over the file itself instead of its hash, and -t sets the trusted comment, which the
    // signature also covers.
    run("cd " + www.string() + " && minisign -S " + (legacy ? "-l " : "") + "-s ../" + key +
        ".key -m " + name + " -x " + name + ".minisig -t 'pixmoor " + version + "'");
    // The manifest carries the whole .minisig file as Base64, comments included, not just the
    // signature line.
    nlohmann::json manifest = {{"version", version},
                               {"notes", "fixes"},
                               {"pub_date", "2026-12-01T00:00:00Z"},
                               {"platforms",
                                {{platform_key(),
                                  {{"url", *base_url_ + name},
                                   {"signature", base64(read_file(www / (name + ".minisig")))}}}}}};
    // Overwrites the previous manifest, so check() sees only the release published last. The
    // signature goes back to the caller as raw text, the form parse_signature() takes.
    write_file(www / "latest.json", manifest.dump());
    return read_file(www / (name + ".minisig"));
  }

  // With 0.9.7 as the current version, a published 0.9.8 counts as newer and 0.9.6 as older.
  // ca_file is what makes the loopback server acceptable; clearing it leaves the system's
  // certificates.
  UpdaterSettings settings(const fs::path& target) const {
    return {.endpoint = *base_url_ + "latest.json",
            .pubkey = base64(read_file(*dir_ / "release.pub")),
            .ca_file = (*dir_ / "ca.pem").string(),
            .current = shell::SemVer{0, 9, 7},
            .download_dir = *dir_ / "downloads",
            .install_target = target};
  }

  // The old content and the mode 0755 are what the tests look for afterwards, to tell a replaced
  // program from an untouched one.
  fs::path program(const std::string& name) const {
    const fs::path target = *dir_ / name;
    write_file(target, "old program");
    ::chmod(target.c_str(), 0755);
    return target;
  }

  // With an error code, is_empty() returns false for a missing folder, so the second condition
  // makes a folder never created count as empty.
  static bool downloads_empty() {
    std::error_code ec;
    return fs::is_empty(*dir_ / "downloads", ec) || !fs::exists(*dir_ / "downloads");
  }

  static inline fs::path* dir_ = nullptr;
  static inline platform::Child* server_ = nullptr;
  static inline std::string* base_url_ = nullptr;
};

// Each refusal is provoked by changing one thing from a state that verifies, so its exact text
// shows which check spoke.
TEST_F(Updates, SignaturesVerifyOnlyForTheirFileTheirKeyAndTheirComment) {
  const fs::path file = *dir_ / "signed.bin";
  const auto key = parse_public_key(base64(read_file(*dir_ / "release.pub")));
  ASSERT_TRUE(key) << key.error();
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "pre-hashed");
    const std::string text = publish("signed.bin", "package bytes", "0.9.8", "release", legacy);
    fs::copy_file(*dir_ / "www/signed.bin", file, fs::copy_options::overwrite_existing);
    auto signature = parse_signature(text);
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_EQ(signature->prehashed, !legacy);
    EXPECT_EQ(signature->trusted_comment, "pixmoor 0.9.8");
    EXPECT_TRUE(verify_file(*key, *signature, file));

    // Same length, last letter changed: a comparison of sizes would not notice.
    write_file(file, "package bytez");
    EXPECT_EQ(verify_file(*key, *signature, file).error(),
              "the update's signature does not match the file");
    // Puts the signed bytes back, so the next refusal can come only from the altered comment.
    fs::copy_file(*dir_ / "www/signed.bin", file, fs::copy_options::overwrite_existing);

    auto retitled = *signature;
    retitled.trusted_comment = "pixmoor 9.9.9";
    EXPECT_EQ(verify_file(*key, retitled, file).error(),
              "the update's trusted comment does not match its signature");
  }
  // Passed as the raw file text, where the release key above was Base64: parse_public_key() takes
  // both forms. The file still holds the signed bytes, so only the key differs.
  const auto other = parse_public_key(read_file(*dir_ / "other.pub"));
  ASSERT_TRUE(other);
  const auto signature = parse_signature(publish("signed.bin", "package bytes", "0.9.8"));
  EXPECT_EQ(verify_file(*other, *signature, file).error(),
            "the update was signed with another key");
  EXPECT_FALSE(parse_signature("untrusted comment: x\nnot base64\n"));
  EXPECT_FALSE(parse_public_key("garbage"));
}

// There are three outcomes: an error, a readable manifest with nothing to offer, and an offer.
// 0.10.0 is newer than 0.9.7 because parts compare as numbers; as text, "10" would sort before
// "9". A newer version without a package for this platform is an error, while an equal or older
// version is just no offer.
TEST(ReleaseManifest, OffersOnlyAStrictlyNewerVersionWithAPackageForThisPlatform) {
  const auto manifest = [](std::string version, bool with_platform = true) {
    nlohmann::json m = {{"version", version}, {"platforms", nlohmann::json::object()}};
    if (with_platform)
      m["platforms"]["linux-x86_64"] = {{"url", "https://h/p"}, {"signature", "s"}};
    return m.dump();
  };
  const shell::SemVer current{0, 9, 7};
  struct Case {
    std::string manifest;
    bool offered;
    bool error;
  } cases[] = {
      {manifest("0.9.8"), true, false},      {manifest("v1.0.0"), true, false},
      {manifest("0.9.7"), false, false},     {manifest("0.9.6"), false, false},
      {manifest("0.10.0"), true, false},     {manifest("0.9.8", false), false, true},
      {manifest("0.9.8-beta"), false, true}, {"{", false, true},
      {R"({"version":5})", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    // The platform is given as a literal, so the result does not depend on the machine running the
    // test.
    const auto release = newer_release(c.manifest, current, "linux-x86_64");
    ASSERT_EQ(!release, c.error);
    if (release) {
      EXPECT_EQ(release->has_value(), c.offered);
    }
  }
}

// Walks the full path in its required order: check() finds the release, download() fetches and
// verifies it, install() takes the package that download() returned.
TEST_F(Updates, ANewerSignedReleaseIsDownloadedVerifiedAndPutInPlace) {
  publish("pixmoor-0.9.8", "new program", "0.9.8");
  const fs::path target = program("pixmoor");
  const Updater updater(settings(target));
  const auto found = updater.check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version.text(), "0.9.8");
  EXPECT_EQ((*found)->notes, "fixes");

  const auto package = updater.download(**found);
  ASSERT_TRUE(package) << package.error();
  // owner_all is 0700 exactly: no other user may enter the folder where the package waits between
  // download and install.
  EXPECT_EQ(fs::status(*dir_ / "downloads").permissions(), fs::perms::owner_all);
  ASSERT_TRUE(updater.install(*package));
  EXPECT_EQ(read_file(target), "new program");
  struct stat st {};
  ::stat(target.c_str(), &st);
  // The mask keeps the setuid, setgid and sticky bits in the comparison, so the new file must have
  // plain 0755, as program() gave the old one.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(downloads_empty());
  // The target lies directly in this folder, so a temporary file left beside it by the install
  // would show up here.
  for (const auto& entry : fs::directory_iterator(*dir_))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".pixmoor.update")) << entry.path();
}

TEST_F(Updates, NothingIsReplacedWhenTheReleaseCannotBeTrusted) {
  const fs::path target = program("pixmoor-kept");
  const Updater updater(settings(target));

  // A package changed after signing.
  publish("tampered", "new program", "0.9.8");
  // Replaces only the package on the server; manifest and signature still describe the original
  // bytes. check() therefore succeeds and the refusal comes from download().
  write_file(*dir_ / "www/tampered", "evil program");
  auto found = updater.check();
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ(updater.download(**found).error(), "the update's signature does not match the file");

  // Signed with a key that is not the release key.
  publish("foreign", "new program", "0.9.8", "other");
  found = updater.check();
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ(updater.download(**found).error(), "the update was signed with another key");

  // An older version is not offered at all.
  publish("older", "old program", "0.9.6");
  found = updater.check();
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->has_value());

  // Larger than the cap.
  publish("huge", std::string(4096, 'x'), "0.9.8");
  auto capped = settings(target);
  // The package is 4096 bytes against a cap of 1024. The cap shows only in download(); check()
  // with the same settings still finds the release.
  capped.max_package_bytes = 1024;
  found = Updater(capped).check();
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ(Updater(capped).download(**found).error(), "the download is larger than 1024 bytes");

  // Plain HTTP, and a server certificate nobody here trusts.
  auto release = **found;
  release.url = "http://127.0.0.1:1/huge";
  EXPECT_FALSE(updater.download(release));
  auto untrusting = settings(target);
  untrusting.ca_file.clear();  // the system's trusted certificates only
  // The manifest comes over the same HTTPS connection, so an unknown issuer already stops check(),
  // before a package is requested.
  EXPECT_FALSE(Updater(untrusting).check());

  // Checked once after all the attempts: none of them touched the program or left a partial
  // download behind.
  EXPECT_EQ(read_file(target), "old program");
  EXPECT_TRUE(downloads_empty());
}

// Only the argument list is built, so this runs on systems without msiexec. The path is an element
// of its own and carries no quotes; /passive shows progress without asking questions.
TEST(WindowsInstaller, RunsThePackageInPassiveMode) {
  EXPECT_EQ(
      windows_installer_command(R"(C:\Users\Ann\AppData\Local\Pixmoor\updates\p.msi)"),
      (std::vector<std::string>{
          "msiexec.exe", "/i", R"(C:\Users\Ann\AppData\Local\Pixmoor\updates\p.msi)", "/passive"}));
}

}  // namespace
