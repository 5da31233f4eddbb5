/*
 * Implements integers that span the signed and unsigned 64-bit ranges, a dict that keeps insertion
 * order, and the entry point that picks the binary or XML reader by the leading bytes.
 */
#include <limits>

#include "codec.hpp"
#include "phonewire/plist.hpp"

namespace phonewire::plist {

// A negative number is stored as its two's complement bits, so only a non-negative value above
// 2^63 - 1 has no signed form.
std::optional<std::int64_t> Integer::as_signed() const {
  if (!negative_ && bits_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(bits_);
}

std::optional<std::uint64_t> Integer::as_unsigned() const {
  if (negative_) return std::nullopt;
  return bits_;
}

std::string Integer::decimal() const {
  return negative_ ? std::to_string(static_cast<std::int64_t>(bits_)) : std::to_string(bits_);
}

Dict::Dict(std::initializer_list<Entry> entries) {
  for (const auto& [key, value] : entries) set(key, value);
}

// Replacing a value keeps the key's first position, so keys stay unique.
Dict& Dict::set(std::string key, Value value) {
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return *this;
    }
  }
  entries_.emplace_back(std::move(key), std::move(value));
  return *this;
}

const Value* Dict::find(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

std::size_t Dict::size() const { return entries_.size(); }

bool Dict::empty() const { return entries_.empty(); }

// Order counts: the same pairs set in a different order compare unequal.
bool Dict::operator==(const Dict& other) const { return entries_ == other.entries_; }

bool is_valid_utf8(std::string_view text) { return phonewire::detail::is_valid_utf8(text); }

Result<Value> read(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view binary_magic = "bplist00";
  // The size check comes first so that std::equal never reads past a short input.
  if (bytes.size() >= binary_magic.size() &&
      std::equal(binary_magic.begin(), binary_magic.end(), bytes.begin())) {
    return read_binary(bytes);
  }
  return read_xml(bytes);
}

}  // namespace phonewire::plist
