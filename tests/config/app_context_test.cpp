/*
 * Checks the application context the program starts with: identity, main window, page permissions,
 * updater settings and assets. Most tests build it from an empty asset set through `context()` and
 * compare fields with literal values, so a deliberate change of a setting has to be made here too.
 * The updater test goes further and decodes the public key down to its raw bytes. The last test
 * passes its own assets in to see that they are carried through.
 */
#include "config/app_context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <string>

namespace pixmoor::config {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// Decodes padded base64; input that OpenSSL rejects gives an empty string, which then fails the
// caller's size or text checks.
std::string base64_decode(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  // `EVP_DecodeBlock` counts padding as decoded zero bytes, so one byte is dropped for each `=`.
  // For `TQ==` it reports 3 bytes and 1 remains.
  out.resize(static_cast<std::size_t>(n) - std::count(text.begin(), text.end(), '='));
  return out;
}

// No assets and a dummy script hash are enough for the tests that look at settings alone.
shell::AppContext context() { return generate_app_context(shell::AssetSet{{}, "'sha256-x'"}); }

TEST(AppContext, PackageAndIdentity) {
  const auto ctx = context();
  EXPECT_EQ(ctx.package.name, "Pixmoor");
  EXPECT_EQ(ctx.package.version.text(), PIXMOOR_VERSION);
  EXPECT_EQ(ctx.package.authors, "Pixmoor");
  EXPECT_EQ(ctx.package.package_name, "pixmoor");
  EXPECT_EQ(ctx.package.description.size(), 74u);
  EXPECT_EQ(ctx.product_name, "Pixmoor");
  EXPECT_EQ(ctx.identifier, "com.pixmoor.app");
  EXPECT_EQ(ctx.dev_url, "http://localhost:1420");
  EXPECT_EQ(ctx.frontend_dist, "../dist");
  EXPECT_THAT(ctx.bundle_icons, ElementsAre("icons/32x32.png", "icons/128x128.png",
                                            "icons/128x128@2x.png", "icons/icon.ico"));
}

TEST(AppContext, OneCentredMainWindowThatKeepsItsStorage) {
  const auto ctx = context();
  // A hard assertion, because `front()` on an empty list is undefined.
  ASSERT_EQ(ctx.windows.size(), 1u);
  const auto& w = ctx.windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Pixmoor");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(880.0, 640.0));
  EXPECT_EQ(w.min_width, 760.0);
  EXPECT_EQ(w.min_height, 560.0);
  EXPECT_TRUE(w.centered);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent);
  EXPECT_TRUE(w.visible && w.focused && w.decorations && w.shadow);
  EXPECT_TRUE(w.drag_drop);
  // Goes with the permission test below, where the page is refused `set_webview_zoom` as well.
  EXPECT_FALSE(w.zoom_hotkeys);
  EXPECT_TRUE(w.browser_accelerator_keys);
  // A private window would lose the page's stored data when it closes; this is the check behind
  // the test's name.
  EXPECT_FALSE(w.incognito);
}

// Names are compared whole, so near twins differ: `internal_toggle_maximize` is granted while
// `toggle_maximize` is refused. In the same way the page may open a URL, limited to the four
// patterns at the end, but may not open a path.
TEST(AppContext, PermissionsGrantQueriesButNoWindowChangesOrFileOpening) {
  const auto permissions = context().permissions;
  EXPECT_THAT(permissions.windows, ElementsAre("main"));
  for (const char* granted : {"plugin:app|name",
                              "plugin:app|identifier",
                              "plugin:app|version",
                              "plugin:app|bundle_type",
                              "plugin:event|listen",
                              "plugin:event|unlisten",
                              "plugin:event|emit",
                              "plugin:window|is_maximized",
                              "plugin:window|inner_size",
                              "plugin:window|title",
                              "plugin:window|available_monitors",
                              "plugin:window|get_all_windows",
                              "plugin:window|internal_toggle_maximize",
                              "plugin:window|internal_toggle_devtools",
                              "plugin:dialog|open",
                              "plugin:dialog|save",
                              "plugin:dialog|message",
                              "plugin:opener|open_url",
                              "plugin:opener|reveal_item_in_dir",
                              "plugin:process|exit",
                              "plugin:process|restart",
                              "plugin:resources|close",
                              "plugin:updater|check",
                              "plugin:updater|download",
                              "plugin:updater|install",
                              "plugin:updater|download_and_install",
                              "plugin:path|join"})
    EXPECT_THAT(permissions.allowed, Contains(granted));
  for (const char* refused :
       {"plugin:window|set_title", "plugin:window|set_size", "plugin:window|close",
        "plugin:window|minimize", "plugin:window|maximize", "plugin:window|toggle_maximize",
        "plugin:window|start_dragging", "plugin:window|set_fullscreen", "plugin:opener|open_path",
        "plugin:webview|set_webview_zoom"})
    EXPECT_THAT(permissions.allowed, Not(Contains(refused)));
  // Sorting a copy puts equal names side by side, which `adjacent_find` needs in order to see a
  // duplicate.
  auto sorted = permissions.allowed;
  std::ranges::sort(sorted);
  EXPECT_EQ(std::ranges::adjacent_find(sorted), sorted.end()) << "a facility is listed twice";
  EXPECT_THAT(permissions.opener_urls, ElementsAre("mailto:*", "tel:*", "http://*", "https://*"));
}

TEST(AppContext, UpdaterSettingsInTheirKeyOrder) {
  const auto updater = context().updater;
  // The endpoint and key are read out and put back into the expected text, so the comparison below
  // pins the key order, the install mode and the absence of further keys. Their own content is
  // checked separately afterwards. This works while neither value holds a character that JSON
  // escapes.
  const std::string endpoint = updater["endpoints"][0];
  const std::string pubkey = updater["pubkey"];
  EXPECT_EQ(updater.dump(), R"({"endpoints":[")" + endpoint + R"("],"pubkey":")" + pubkey +
                                R"(","windows":{"installMode":"passive"}})");
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/updates/latest.json"));

  // Two lines, each ending in a line feed: the key's comment, then the key itself
  // (algorithm "Ed", 8 bytes of key id, 32 bytes of public key).
  ASSERT_EQ(pubkey.size(), 152u);
  // The setting is base64 around a text whose second line is base64 again, hence the two decoding
  // steps.
  const std::string text = base64_decode(pubkey);
  // Must stop the test on failure: it guarantees that the search for a line feed below finds one.
  ASSERT_TRUE(text.ends_with('\n'));
  const auto first_newline = text.find('\n');
  EXPECT_TRUE(text.starts_with("untrusted comment: minisign public key "));
  // The 2 takes off both line feeds, the one after the comment and the final one. For "ab\ncd\n",
  // of size 6 with the first line feed at 2, this is `substr(3, 2)`, which gives "cd".
  const std::string key_line = text.substr(first_newline + 1, text.size() - first_newline - 2);
  EXPECT_EQ(key_line.find('\n'), std::string::npos);
  const std::string key = base64_decode(key_line);
  // 2 + 8 + 32 bytes.
  EXPECT_EQ(key.size(), 42u);
  EXPECT_TRUE(key.starts_with("Ed"));
}

TEST(AppContext, CarriesTheGivenAssetsAndTheDefaultIcon) {
  static constexpr std::array<std::uint8_t, 2> bytes{1, 2};
  const auto ctx = generate_app_context(
      shell::AssetSet{{{"/index.html", bytes}, {"/app-icon.png", bytes}}, "'sha256-abc'"});
  ASSERT_EQ(ctx.assets.assets.size(), 2u);
  // Assets keep the order in which they were given.
  EXPECT_EQ(ctx.assets.assets[1].path, "/app-icon.png");
  EXPECT_EQ(ctx.assets.script_hash, "'sha256-abc'");
  EXPECT_NE(ctx.find_asset("/index.html"), nullptr);
  // The two bytes given as `/app-icon.png` are no picture, so the 32-pixel default icon has to
  // come from somewhere else.
  ASSERT_TRUE(ctx.default_icon.has_value());
  EXPECT_EQ(ctx.default_icon->width, 32u);
}

}  // namespace
}  // namespace pixmoor::config
