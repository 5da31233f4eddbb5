#pragma once

// Reading PEM sections (RFC 7468) for certificates and keys. Lines may end in
// LF, CR or CR LF.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace phonewire::detail {

struct PemSection {
  std::string label;
  std::vector<std::uint8_t> der;
};

enum class PemError { not_found, malformed };

// The first section whose label is one of `labels`; sections with other labels
// before it are skipped. A section of a wanted label that lacks its end line or
// does not decode is malformed.
std::expected<PemSection, PemError> find_pem_section(std::string_view text,
                                                     const std::vector<std::string_view>& labels);

}  // namespace phonewire::detail
