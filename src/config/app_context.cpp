/*
 * Assembles the fixed description of the program that the shell starts from. Small builders supply
 * the package data, the one window, the page's permissions and the updater settings, and the
 * public function joins them with the caller's assets and the converted icon. Nothing is cached,
 * so each call builds a complete new context. The window label ties two of the builders together
 * and has to agree in both.
 */
#include "config/app_context.hpp"

#include <utility>

#include "config/build_settings.hpp"
#include "config/window_icon.hpp"

namespace pixmoor::config {

namespace {

// The version comes from the build settings as text and is parsed here, so a malformed one
// surfaces at start-up and not at the first update check.
shell::PackageInfo package_info() {
  return shell::PackageInfo{
      .name = "Pixmoor",
      .version = shell::SemVer::parse(build::kVersion),
      .authors = "Pixmoor",
      .description = "A lossless local backup and organizer for iPhone and iCloud photo library.",
      .package_name = "pixmoor",
  };
}

// The opening size has to stay at or above the minimum: 880 x 640 against 760 x 560 leaves the
// user 120 pixels of width and 80 of height to shrink by.
shell::WindowConfig main_window() {
  return shell::WindowConfig{
      .label = "main",
      .page = "index.html",
      .title = "Pixmoor",
      .width = 880,
      .height = 640,
      .min_width = 760,
      .min_height = 560,
      .centered = true,
      .resizable = true,
      .maximizable = true,
      .minimizable = true,
      .closable = true,
      .fullscreen = false,
      .maximized = false,
      .visible = true,
      .focused = true,
      .decorations = true,
      .shadow = true,
      .transparent = false,
      // Dropped files reach the page as the shell's notifications, never as page
      // drag events.
      .drag_drop = true,
      .zoom_hotkeys = false,
      .browser_accelerator_keys = true,
      // The web view keeps its storage, the UI's saved settings among it, between launches.
      .incognito = false,
  };
}

// What the page may ask of the shell itself. Every query is granted; nothing that
// changes the window is, and the opener reveals files but never opens them.
shell::Permissions page_permissions() {
  // Grants are tied to the window label `main`, so renaming the window means renaming it here too.
  // Each entry names one shell call as plugin, bar, command; a page feature that needs another
  // call must have its exact name added. The URL patterns go with the opener's open_url entry:
  // mail, telephone and web addresses match one of the four, while a file: address matches none.
  return shell::Permissions{
      .windows = {"main"},
      .allowed =
          {
              "plugin:app|name",
              "plugin:app|identifier",
              "plugin:app|version",
              "plugin:app|bundle_type",
              "plugin:app|register_listener",
              "plugin:app|remove_listener",
              "plugin:event|listen",
              "plugin:event|unlisten",
              "plugin:event|emit",
              "plugin:path|resolve_directory",
              "plugin:path|resolve",
              "plugin:path|normalize",
              "plugin:path|join",
              "plugin:path|dirname",
              "plugin:path|extname",
              "plugin:path|basename",
              "plugin:path|is_absolute",
              "plugin:image|rgba",
              "plugin:image|size",
              "plugin:resources|close",
              "plugin:window|get_all_windows",
              "plugin:window|scale_factor",
              "plugin:window|inner_position",
              "plugin:window|outer_position",
              "plugin:window|inner_size",
              "plugin:window|outer_size",
              "plugin:window|is_fullscreen",
              "plugin:window|is_minimized",
              "plugin:window|is_maximized",
              "plugin:window|is_focused",
              "plugin:window|is_decorated",
              "plugin:window|is_resizable",
              "plugin:window|is_maximizable",
              "plugin:window|is_minimizable",
              "plugin:window|is_closable",
              "plugin:window|is_visible",
              "plugin:window|is_enabled",
              "plugin:window|is_always_on_top",
              "plugin:window|title",
              "plugin:window|theme",
              "plugin:window|current_monitor",
              "plugin:window|primary_monitor",
              "plugin:window|monitor_from_point",
              "plugin:window|available_monitors",
              "plugin:window|cursor_position",
              "plugin:window|internal_toggle_maximize",
              "plugin:window|internal_toggle_devtools",
              "plugin:webview|get_all_webviews",
              "plugin:webview|webview_position",
              "plugin:webview|webview_size",
              "plugin:dialog|open",
              "plugin:dialog|save",
              "plugin:dialog|message",
              "plugin:opener|open_url",
              "plugin:opener|reveal_item_in_dir",
              "plugin:process|exit",
              "plugin:process|restart",
              "plugin:updater|check",
              "plugin:updater|download",
              "plugin:updater|install",
              "plugin:updater|download_and_install",
          },
      .opener_urls = {"mailto:*", "tel:*", "http://*", "https://*"},
  };
}

// Builds the updater's settings as JSON, so the key names are part of the contract with the code
// that reads them and are not checked by the compiler.
nlohmann::ordered_json updater_settings() {
  nlohmann::ordered_json settings;
  // The explicit array() keeps this a list even with a single endpoint; another one can be added
  // as a further element.
  settings["endpoints"] = nlohmann::ordered_json::array({build::kUpdateEndpoint});
  settings["pubkey"] = build::kUpdatePubkey;
  // A braced list of pairs whose first parts are strings becomes a JSON object, so this yields
  // {"installMode": "passive"} and not a nested array. Dropping the outer braces would turn it
  // into a plain two-element array.
  settings["windows"] = {{"installMode", "passive"}};
  return settings;
}

}  // namespace

// The assets are taken by value and moved on, so a caller that passes a temporary does not pay for
// a copy of the compressed UI.
shell::AppContext generate_app_context(shell::AssetSet assets) {
  // Braced initializers run from top to bottom, so a version that fails to parse throws before the
  // window, permissions or icon are built. The icon may come back empty, which does not stop
  // start-up.
  return shell::AppContext{
      .package = package_info(),
      .product_name = "Pixmoor",
      .identifier = "com.pixmoor.app",
      .dev_url = "http://localhost:1420",
      .frontend_dist = "../dist",
      .bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                       "icons/icon.ico"},
      .windows = {main_window()},
      .permissions = page_permissions(),
      .updater = updater_settings(),
      .update_ca_file = build::kUpdateCaFile,
      .assets = std::move(assets),
      .default_icon = default_window_icon(),
  };
}

}  // namespace pixmoor::config
