/*
 * Reads a release manifest in JSON and decides whether it offers an update. The version is judged
 * first, and the package fields are looked at only when it is newer than the current one. The
 * result therefore has three forms: a filled release, none, or an error text.
 */
#include "shell/updater/release.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace pixmoor::updater {

std::string platform_key() {
#if defined(_WIN32)
  constexpr std::string_view os = "windows";
#elif defined(__APPLE__)
  constexpr std::string_view os = "darwin";
#else
  constexpr std::string_view os = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  constexpr std::string_view arch = "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  constexpr std::string_view arch = "i686";
#else
  // An unlisted architecture still yields a key, such as "linux-unknown", so the lookup in
  // newer_release decides whether a package exists.
  constexpr std::string_view arch = "unknown";
#endif
  return fmt::format("{}-{}", os, arch);
}

std::expected<std::optional<Release>, std::string> newer_release(std::string_view manifest,
                                                                 const shell::SemVer& current,
                                                                 std::string_view platform) {
  // With exceptions turned off, bad JSON yields a discarded value, which is not an object and so
  // fails the next test.
  const auto json = nlohmann::json::parse(manifest, nullptr, false);
  if (!json.is_object() || !json.contains("version") || !json["version"].is_string())
    return std::unexpected("the release manifest is malformed");
  std::string_view version_text = json["version"].get_ref<const std::string&>();
  // A tag-like "v1.4.0" is parsed as "1.4.0".
  if (version_text.starts_with('v')) version_text.remove_prefix(1);
  Release release;
  try {
    release.version = shell::SemVer::parse(version_text);
  } catch (const std::invalid_argument&) {
    return std::unexpected(
        fmt::format("the release manifest names an invalid version `{}`", version_text));
  }
  // Returning before the platform lookup means that an old or equal release without a package for
  // this platform is no error.
  if (!(current < release.version)) return std::nullopt;

  // A missing field and one of another type both read as empty. That is accepted for the notes and
  // the date, but refused below for the url and the signature.
  const auto text = [&](const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  release.notes = text(json, "notes");
  release.pub_date = text(json, "pub_date");
  const auto platforms = json.find("platforms");
  if (platforms == json.end() || !platforms->is_object() ||
      !platforms->contains(std::string(platform)))
    return std::unexpected(fmt::format("the release offers no package for {}", platform));
  const auto& entry = (*platforms)[std::string(platform)];
  if (!entry.is_object()) return std::unexpected("the release manifest is malformed");
  release.url = text(entry, "url");
  release.signature = text(entry, "signature");
  if (release.url.empty() || release.signature.empty())
    return std::unexpected("the release manifest is malformed");
  return release;
}

}  // namespace pixmoor::updater
