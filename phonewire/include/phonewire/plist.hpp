#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace phonewire::plist {

// An integer as the formats carry it: anything from -2^63 to 2^64-1. Values
// above 2^63-1 and negative values are kept apart so the sign is never lost.
class Integer {
 public:
  constexpr Integer(std::int64_t value)
      : bits_(static_cast<std::uint64_t>(value)), negative_(value < 0) {}
  static constexpr Integer from_unsigned(std::uint64_t value) { return Integer(value, false); }

  constexpr bool negative() const { return negative_; }
  std::optional<std::int64_t> as_signed() const;
  std::optional<std::uint64_t> as_unsigned() const;
  std::string decimal() const;

  constexpr bool operator==(const Integer&) const = default;

 private:
  constexpr Integer(std::uint64_t bits, bool negative) : bits_(bits), negative_(negative) {}
  std::uint64_t bits_;
  bool negative_;
};

struct Data {
  std::vector<std::uint8_t> bytes;
  bool operator==(const Data&) const = default;
};

// Seconds since 2001-01-01 00:00:00 UTC, the formats' own epoch.
struct Date {
  double seconds_since_2001 = 0;
  bool operator==(const Date&) const = default;
};

struct Value;
using Array = std::vector<Value>;

// Keys keep their insertion order; writers emit them in that order.
class Dict {
 public:
  using Entry = std::pair<std::string, Value>;

  Dict() = default;
  Dict(std::initializer_list<Entry> entries);

  // Replaces the value of an existing key in place.
  Dict& set(std::string key, Value value);
  const Value* find(std::string_view key) const;
  const std::vector<Entry>& entries() const { return entries_; }
  std::size_t size() const;
  bool empty() const;
  bool operator==(const Dict&) const;

 private:
  std::vector<Entry> entries_;
};

struct Value {
  using Storage = std::variant<bool, Integer, double, std::string, Data, Date, Array, Dict>;
  Storage storage;

  Value() : storage(false) {}
  Value(bool v) : storage(v) {}
  Value(int v) : storage(Integer(v)) {}
  Value(std::int64_t v) : storage(Integer(v)) {}
  Value(Integer v) : storage(v) {}
  Value(double v) : storage(v) {}
  Value(const char* v) : storage(std::string(v)) {}
  Value(std::string v) : storage(std::move(v)) {}
  Value(Data v) : storage(std::move(v)) {}
  Value(Date v) : storage(v) {}
  Value(Array v) : storage(std::move(v)) {}
  Value(Dict v) : storage(std::move(v)) {}

  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&storage);
  }
  bool operator==(const Value&) const = default;
};

struct Error {
  std::string message;
  // Set by the writers for text that is not valid UTF-8.
  bool invalid_utf8 = false;
};

template <typename T>
using Result = std::expected<T, Error>;

// Bounds on what a reader accepts from a hostile peer.
inline constexpr int max_nesting_depth = 64;

Result<Value> read_xml(std::span<const std::uint8_t> bytes);
Result<Value> read_binary(std::span<const std::uint8_t> bytes);
// Binary when the bytes begin with "bplist00", XML otherwise.
Result<Value> read(std::span<const std::uint8_t> bytes);

// The XML document exactly as Python's plistlib lays it out (one tab per
// level), keys in insertion order. Fails on text that is not valid UTF-8 or
// carries control characters XML cannot hold.
Result<std::string> write_xml(const Value& value);
// plistlib's binary layout: scalars shared, containers not, keys then values.
Result<std::vector<std::uint8_t>> write_binary(const Value& value);

bool is_valid_utf8(std::string_view text);

}  // namespace phonewire::plist
