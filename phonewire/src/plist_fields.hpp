/*
 * Looks up a key in a dict and returns a copy of its text or bytes, keeping an absent key apart
 * from one that holds an unusable value.
 */
#pragma once

// Typed look-ups of reply fields shared by the multiplexer and pairing code.

#include <expected>
#include <string>
#include <vector>

#include "phonewire/plist.hpp"

namespace phonewire::detail {

enum class FieldError { missing, wrong };

// Text, or data whose bytes are valid UTF-8.
inline std::expected<std::string, FieldError> text_field(const plist::Dict& dict,
                                                         std::string_view key) {
  const plist::Value* value = dict.find(key);
  if (!value) return std::unexpected(FieldError::missing);
  // A string value is returned without a UTF-8 check; only data bytes are checked, and invalid
  // ones fall through to wrong.
  if (const auto* text = value->get_if<std::string>()) return *text;
  if (const auto* data = value->get_if<plist::Data>()) {
    std::string text(data->bytes.begin(), data->bytes.end());
    if (plist::is_valid_utf8(text)) return text;
  }
  return std::unexpected(FieldError::wrong);
}

// Stricter than text_field: a string under the key counts as wrong and is not converted to bytes.
inline std::expected<std::vector<std::uint8_t>, FieldError> data_field(const plist::Dict& dict,
                                                                       std::string_view key) {
  const plist::Value* value = dict.find(key);
  if (!value) return std::unexpected(FieldError::missing);
  if (const auto* data = value->get_if<plist::Data>()) return data->bytes;
  return std::unexpected(FieldError::wrong);
}

}  // namespace phonewire::detail
