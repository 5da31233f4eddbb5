#pragma once
// What the shell is built from: a constant description of the program's window,
// the facilities its page may call and the embedded page files. The program fills
// it once at start-up; the shell only reads it.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pixmoor::shell {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string text() const;
  auto operator<=>(const SemVer&) const = default;
  // Throws std::invalid_argument on anything but "N.N.N".
  static SemVer parse(std::string_view text);
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowConfig {
  std::string label;  // the name permissions are granted to
  std::string page;   // asset path relative to the origin, e.g. "index.html"
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height;
  bool centered = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false;
  bool visible = true, focused = true;
  bool decorations = true, shadow = true, transparent = false;
  bool drag_drop = true;
  bool zoom_hotkeys = false;
  bool browser_accelerator_keys = true;
  bool incognito = false;
};

// A shell facility ("plugin:<module>|<command>") the page may call, granted to
// the named windows for local pages only.
struct Permissions {
  std::vector<std::string> windows;
  std::vector<std::string> allowed;      // exact facility names
  std::vector<std::string> opener_urls;  // glob patterns like "https://*"
};

struct EmbeddedAsset {
  std::string path;                      // begins with "/"
  std::span<const std::uint8_t> brotli;  // compressed bytes, static storage
};

struct AssetSet {
  std::vector<EmbeddedAsset> assets;  // in table order
  std::string script_hash;            // "'sha256-…'"
};

struct RgbaIcon {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // 4 bytes a pixel, rows top to bottom
};

struct AppContext {
  PackageInfo package;
  std::string product_name;
  std::string identifier;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  std::vector<WindowConfig> windows;
  Permissions permissions;
  nlohmann::ordered_json updater;  // {"endpoints":[…],"pubkey":…,"windows":{…}}
  // Trusted certificates for the update check in place of the system's; empty for the
  // system's. Only test builds set it.
  std::string update_ca_file;
  AssetSet assets;
  std::optional<RgbaIcon> default_icon;

  const EmbeddedAsset* find_asset(std::string_view path) const;
};

}  // namespace pixmoor::shell
