#pragma once
// The release manifest the update check reads: which version is offered, and for
// this platform where its package is and the package's signature.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/context.hpp"

namespace pixmoor::updater {

struct Release {
  shell::SemVer version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
};

// "windows-x86_64", "linux-x86_64", "linux-aarch64", …: the manifest's key for the
// platform and architecture this program was built for.
[[nodiscard]] std::string platform_key();

// The release the manifest offers for `platform` when it is strictly newer than
// `current`; none when it is not. A manifest that does not parse, or that offers a
// newer version without a package for this platform, is an error.
[[nodiscard]] std::expected<std::optional<Release>, std::string> newer_release(
    std::string_view manifest, const shell::SemVer& current, std::string_view platform);

}  // namespace pixmoor::updater
