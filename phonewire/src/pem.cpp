/*
 * Finds the first PEM section with a wanted label and decodes its body. The text is cut into
 * lines, boundary lines are recognised after trimming, and the lines between them are joined for
 * base64 decoding. The lines are views into the caller's text, but the returned section owns its
 * label and bytes.
 */
#include "pem.hpp"

#include <algorithm>

#include "codec.hpp"

namespace phonewire::detail {

namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    // CR LF counts as one ending; otherwise it would add an empty line.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // Keeps a last line that has no line ending.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::string_view trim(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

std::optional<std::string_view> boundary_label(std::string_view line, std::string_view kind) {
  const std::string prefix = "-----" + std::string(kind) + " ";
  line = trim(line);
  // The length test keeps the subtraction below from wrapping: "-----BEGIN -----" has 16
  // characters and yields an empty label.
  if (!line.starts_with(prefix) || !line.ends_with("-----") || line.size() < prefix.size() + 5) {
    return std::nullopt;
  }
  return line.substr(prefix.size(), line.size() - prefix.size() - 5);
}

}  // namespace

std::expected<PemSection, PemError> find_pem_section(std::string_view text,
                                                     const std::vector<std::string_view>& labels) {
  const auto lines = split_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto label = boundary_label(lines[i], "BEGIN");
    // Skipping needs no state, since the body and end lines of an unwanted section do not match
    // BEGIN either.
    if (!label || std::find(labels.begin(), labels.end(), *label) == labels.end()) continue;
    std::string body;
    for (std::size_t k = i + 1; k < lines.size(); ++k) {
      if (const auto end = boundary_label(lines[k], "END")) {
        if (*end != *label) return std::unexpected(PemError::malformed);
        auto der = base64_decode(body);
        if (!der || der->empty()) return std::unexpected(PemError::malformed);
        return PemSection{std::string(*label), std::move(*der)};
      }
      // Encapsulated headers ("Proc-Type: ...") mark encrypted legacy keys.
      if (lines[k].find(':') != std::string_view::npos) return std::unexpected(PemError::malformed);
      body += trim(lines[k]);
    }
    // The lines ran out before an end boundary.
    return std::unexpected(PemError::malformed);
  }
  return std::unexpected(PemError::not_found);
}

}  // namespace phonewire::detail
