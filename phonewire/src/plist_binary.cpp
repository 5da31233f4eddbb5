// Binary property lists ("bplist00"). The reader treats its input as hostile:
// every offset, count and reference is checked against the input's size,
// nesting is bounded, a container that refers back to itself is refused, and
// the total amount a shared-reference graph can expand into is budgeted.

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>

#include "codec.hpp"
#include "phonewire/plist.hpp"
#include "plist_detail.hpp"

namespace phonewire::plist {

namespace {

using detail::as_value;
using detail::fail;

// Big-endian, so 01 2C gives 300. Callers pass at most eight bytes; more would push the leading
// ones out of the result.
std::uint64_t read_be(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (const std::uint8_t b : bytes) value = (value << 8) | b;
  return value;
}

// Writes the low `width` bytes, highest first: 0x1234 with width 2 gives 12 34. Anything above
// that width is lost, so the caller must choose a sufficient one.
void append_be(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The caller must already have excluded surrogates. U+20AC takes the three-byte branch and gives
// E2 82 AC.
void append_utf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Decodes one document by starting at the trailer, then following references from the top object
// through the offset table. Objects are decoded again each time they are referenced, so the
// remaining budget and the in-progress marks are shared by the whole recursion.
class BinaryReader {
 public:
  explicit BinaryReader(std::span<const std::uint8_t> bytes)
      : bytes_(bytes), budget_(16 * bytes.size() + 65536) {}

  Result<Value> read() {
    constexpr std::size_t header_size = 8, trailer_size = 32;
    // At least 40 bytes are needed, which also keeps the subtraction for the trailer from
    // wrapping.
    if (bytes_.size() < header_size + trailer_size) return fail("binary plist too short");
    const auto trailer = bytes_.subspan(bytes_.size() - trailer_size);
    offset_size_ = trailer[6];
    ref_size_ = trailer[7];
    const std::uint64_t object_count = read_be(trailer.subspan(8, 8));
    const std::uint64_t top_object = read_be(trailer.subspan(16, 8));
    const std::uint64_t table_offset = read_be(trailer.subspan(24, 8));
    table_end_ = bytes_.size() - trailer_size;
    if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8) {
      return fail("bad reference or offset size");
    }
    // The table offset is compared with the end before the subtraction that relies on it. Dividing
    // avoids the overflow a product could have: 20 table bytes with two-byte offsets allow at most
    // 10 objects.
    if (table_offset < header_size || table_offset > table_end_ || object_count == 0 ||
        object_count > (table_end_ - table_offset) / offset_size_ || top_object >= object_count) {
      return fail("bad offset table");
    }
    object_count_ = object_count;
    table_offset_ = table_offset;
    // The count has been bounded by the table size, so this allocation cannot outgrow the input.
    in_progress_.assign(object_count, false);
    return read_object(top_object, 1);
  }

 private:
  Result<std::uint64_t> object_offset(std::uint64_t ref) {
    if (ref >= object_count_) return fail("reference out of range");
    // The reference is below the object count, and the whole table was checked against the input,
    // so this read stays in bounds.
    const std::uint64_t offset =
        read_be(bytes_.subspan(table_offset_ + ref * offset_size_, offset_size_));
    // Objects must lie between the eight-byte header and the table. This also lets read_object
    // fetch the marker byte without a further check.
    if (offset < 8 || offset >= table_offset_) return fail("object offset out of range");
    return offset;
  }

  // Bytes [offset, offset + count * width) of the object area.
  Result<std::span<const std::uint8_t>> slice(std::uint64_t offset, std::uint64_t count,
                                              std::uint64_t width) {
    // Comparing by division keeps count * width from overflowing. Callers pass a width of at least
    // 1, so the division is defined.
    if (offset > table_offset_ || count > (table_offset_ - offset) / width) {
      return fail("object runs past its area");
    }
    return bytes_.subspan(offset, count * width);
  }

  // Charges decoding work before it is done. The comparison comes first because the unsigned
  // budget would wrap if it went below zero.
  Result<void> spend(std::uint64_t amount) {
    if (amount > budget_) return fail("plist expands beyond its input");
    budget_ -= amount;
    return {};
  }

  // The length of a container or string: the low nibble, or a following integer.
  Result<std::uint64_t> read_count(std::uint64_t& offset, std::uint8_t marker) {
    const std::uint64_t nibble = marker & 0x0F;
    // The offset is advanced for the caller, past the marker and any length integer, and ends on
    // the first payload byte.
    ++offset;
    if (nibble != 0x0F) return nibble;
    auto head = slice(offset, 1, 1);
    if (!head) return std::unexpected(head.error());
    const std::uint8_t int_marker = (*head)[0];
    if ((int_marker & 0xF0) != 0x10 || (int_marker & 0x0F) > 3) return fail("bad count");
    // The nibble is a power of two. After marker 5F, the bytes 11 01 00 mean a two-byte count of
    // 256, and the payload starts four bytes after the marker.
    const std::uint64_t width = std::uint64_t{1} << (int_marker & 0x0F);
    auto body = slice(offset + 1, width, 1);
    if (!body) return std::unexpected(body.error());
    offset += 1 + width;
    if (width == 8 && ((*body)[0] & 0x80)) return fail("negative count");
    return read_be(*body);
  }

  Result<Integer> read_integer(std::uint64_t offset, std::uint8_t marker) {
    const unsigned power = marker & 0x0F;
    if (power > 4) return fail("bad integer width");
    const std::uint64_t width = std::uint64_t{1} << power;
    auto body = slice(offset + 1, width, 1);
    if (!body) return std::unexpected(body.error());
    // Widths of 1, 2 and 4 bytes are unsigned, while 8 bytes are signed: 10 FF reads as 255, not
    // -1.
    if (width < 8) return Integer::from_unsigned(read_be(*body));
    if (width == 8) return Integer(static_cast<std::int64_t>(read_be(*body)));
    // 128-bit two's complement: representable only when the high half is the
    // sign extension of 0 (unsigned 64-bit) or of a negative 64-bit value.
    const std::uint64_t high = read_be(body->subspan(0, 8));
    const std::uint64_t low = read_be(body->subspan(8, 8));
    if (high == 0) return Integer::from_unsigned(low);
    if (high == ~std::uint64_t{0} && (low >> 63)) return Integer(static_cast<std::int64_t>(low));
    return fail("integer out of range");
  }

  Result<double> read_double(std::uint64_t offset, std::uint8_t marker) {
    const unsigned power = marker & 0x0F;
    if (power != 2 && power != 3) return fail("bad real width");
    auto body = slice(offset + 1, std::uint64_t{1} << power, 1);
    if (!body) return std::unexpected(body.error());
    // A four-byte real is reinterpreted as a float before widening; its bits would mean something
    // else as a double.
    if (power == 2)
      return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(read_be(*body))));
    return std::bit_cast<double>(read_be(*body));
  }

  Result<std::vector<std::uint64_t>> read_refs(std::uint64_t offset, std::uint64_t count) {
    auto body = slice(offset, count, ref_size_);
    if (!body) return std::unexpected(body.error());
    std::vector<std::uint64_t> refs;
    // The slice above proved that this many references fit in the input, so the reservation is
    // bounded.
    refs.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i)
      refs.push_back(read_be(body->subspan(i * ref_size_, ref_size_)));
    return refs;
  }

  Result<Value> read_object(std::uint64_t ref, int depth) {
    // Tested before anything is read, so deep nesting ends in an error and not in exhausted stack.
    if (depth > max_nesting_depth) return fail("nesting too deep");
    // Each visit costs a unit, even for a tiny object. Arrays that each refer twice to the next
    // double the visits per level, and this charge stops that growth.
    if (auto spent = spend(1); !spent) return std::unexpected(spent.error());
    auto start = object_offset(ref);
    if (!start) return std::unexpected(start.error());
    std::uint64_t offset = *start;
    const std::uint8_t marker = bytes_[offset];
    switch (marker >> 4) {
      case 0x0:
        if (marker == 0x08) return false;
        if (marker == 0x09) return true;
        return fail("unsupported simple value");
      case 0x1:
        return as_value(read_integer(offset, marker), [](Integer i) { return Value(i); });
      case 0x2:
        return as_value(read_double(offset, marker), [](double d) { return Value(d); });
      case 0x3:
        if (marker != 0x33) return fail("bad date");
        return as_value(read_double(offset, marker), [](double d) { return Value(Date{d}); });
      case 0x4: {
        auto count = read_count(offset, marker);
        if (!count) return std::unexpected(count.error());
        auto body = slice(offset, *count, 1);
        if (!body) return std::unexpected(body.error());
        // Charged after the bounds check and before the copy, since the same data object may be
        // referenced many times.
        if (auto spent = spend(*count); !spent) return std::unexpected(spent.error());
        return Data{{body->begin(), body->end()}};
      }
      case 0x5: {
        auto count = read_count(offset, marker);
        if (!count) return std::unexpected(count.error());
        auto body = slice(offset, *count, 1);
        if (!body) return std::unexpected(body.error());
        if (auto spent = spend(*count); !spent) return std::unexpected(spent.error());
        for (const std::uint8_t b : *body) {
          if (b >= 0x80) return fail("ASCII string with a non-ASCII byte");
        }
        return std::string(phonewire::detail::as_text(*body));
      }
      case 0x6: {
        auto count = read_count(offset, marker);
        if (!count) return std::unexpected(count.error());
        auto body = slice(offset, *count, 2);
        if (!body) return std::unexpected(body.error());
        // One UTF-16 unit takes at most three UTF-8 bytes, and a pair takes four for two units, so
        // this is an upper bound. The slice has already limited the count, so the product cannot
        // overflow.
        if (auto spent = spend(*count * 3); !spent) return std::unexpected(spent.error());
        std::string text;
        for (std::uint64_t i = 0; i < *count; ++i) {
          std::uint32_t unit = static_cast<std::uint32_t>(read_be(body->subspan(i * 2, 2)));
          if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < *count) {
            const auto low = static_cast<std::uint32_t>(read_be(body->subspan((i + 1) * 2, 2)));
            if (low >= 0xDC00 && low <= 0xDFFF) {
              // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The extra increment then
              // skips the low half.
              append_utf8(text, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
              ++i;
              continue;
            }
          }
          // Catches a low surrogate on its own, and a high one that is last or not followed by a
          // low one.
          if (unit >= 0xD800 && unit <= 0xDFFF) return fail("unpaired UTF-16 surrogate");
          append_utf8(text, unit);
        }
        return text;
      }
      case 0xA:
      case 0xD: {
        const bool is_dict = (marker >> 4) == 0xD;
        auto count = read_count(offset, marker);
        if (!count) return std::unexpected(count.error());
        // read_count refuses counts of 2^63 and above, so doubling cannot wrap.
        auto refs = read_refs(offset, is_dict ? *count * 2 : *count);
        if (!refs) return std::unexpected(refs.error());
        // The mark is set only while the object is being decoded, so it finds a container inside
        // itself but still permits two siblings to share one.
        if (in_progress_[ref]) return fail("reference cycle");
        in_progress_[ref] = true;
        auto result = is_dict ? read_dict(*refs, depth) : read_array(*refs, depth);
        // Cleared after failure too, because both readers return their errors as results.
        in_progress_[ref] = false;
        return result;
      }
      default:
        return fail("unsupported object type");
    }
  }

  Result<Value> read_array(const std::vector<std::uint64_t>& refs, int depth) {
    Array array;
    array.reserve(refs.size());
    for (const std::uint64_t item : refs) {
      auto value = read_object(item, depth + 1);
      if (!value) return value;
      array.push_back(std::move(*value));
    }
    return array;
  }

  Result<Value> read_dict(const std::vector<std::uint64_t>& refs, int depth) {
    const std::size_t count = refs.size() / 2;
    Dict dict;
    for (std::size_t i = 0; i < count; ++i) {
      auto key = read_object(refs[i], depth + 1);
      if (!key) return key;
      const auto* key_text = key->get_if<std::string>();
      // Keys are decoded like other objects, so their type has to be checked here.
      if (!key_text) return fail("dict key is not a string");
      // Key i belongs to reference count + i: with three entries, key 0 goes with reference 3.
      auto value = read_object(refs[count + i], depth + 1);
      if (!value) return value;
      dict.set(*key_text, std::move(*value));
    }
    return dict;
  }

  std::span<const std::uint8_t> bytes_;
  std::uint64_t budget_;
  std::uint64_t offset_size_ = 0, ref_size_ = 0;
  std::uint64_t object_count_ = 0, table_offset_ = 0, table_end_ = 0;
  std::vector<bool> in_progress_;
};

// Yields 1, 2, 4 or 8, so 255 takes one byte and 256 takes two. Callers depend on a power of two
// when they store the width as an exponent.
std::size_t width_for(std::uint64_t count) {
  if (count < (1u << 8)) return 1;
  if (count < (1u << 16)) return 2;
  if (count < (std::uint64_t{1} << 32)) return 4;
  return 8;
}

// Works in two passes: flatten gives each object an index, then finish writes the objects in index
// order. The list holds pointers into the caller's value, which must stay alive and unchanged
// until finish returns. An instance serves for one document, as its lists are not reset.
class BinaryWriter {
 public:
  Result<std::vector<std::uint8_t>> finish(const Value& top) {
    if (auto done = flatten(top, 1); !done) return std::unexpected(done.error());
    // References are as wide as the object count requires, so flattening must be over before the
    // first container is written.
    ref_size_ = width_for(objects_.size());
    out_ = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::uint64_t> offsets;
    offsets.reserve(objects_.size());
    for (std::size_t i = 0; i < objects_.size(); ++i) {
      // The position is taken before the object is written, so it points at the marker byte.
      offsets.push_back(out_.size());
      write_object(i);
    }
    const std::uint64_t table_offset = out_.size();
    // The table starts after the last object, so a width that holds its offset holds each object
    // offset too.
    const std::size_t offset_size = width_for(table_offset);
    for (const std::uint64_t offset : offsets) append_be(out_, offset, offset_size);
    // Six zero bytes put the two sizes at trailer positions 6 and 7, where the reader looks. With
    // the three eight-byte numbers the trailer comes to 32 bytes.
    out_.insert(out_.end(), 6, 0);
    out_.push_back(static_cast<std::uint8_t>(offset_size));
    out_.push_back(static_cast<std::uint8_t>(ref_size_));
    append_be(out_, objects_.size(), 8);
    // The top object is index 0, because flatten adds it before its children.
    append_be(out_, 0, 8);
    append_be(out_, table_offset, 8);
    return std::move(out_);
  }

 private:
  struct Object {
    const Value* value;
    std::vector<std::size_t> refs;     // for a dict: keys, then values
    const std::string* key = nullptr;  // set when the object is a dict key
  };

  // Scalars of the same type and value share one object, as plistlib does.
  using ScalarKey = std::pair<std::size_t, std::string>;

  std::optional<ScalarKey> scalar_key(const Value& value) {
    return std::visit(
        [&](const auto& v) -> std::optional<ScalarKey> {
          using T = std::decay_t<decltype(v)>;
          // The type index keeps equal texts of different types apart: true and the integer 1 both
          // have the text "1".
          const std::size_t index = value.storage.index();
          if constexpr (std::is_same_v<T, bool>) {
            return ScalarKey{index, v ? "1" : "0"};
          } else if constexpr (std::is_same_v<T, Integer>) {
            return ScalarKey{index, v.decimal()};
          } else if constexpr (std::is_same_v<T, double>) {
            // The key is made of raw bytes, in which 0.0 and -0.0 differ. Folding them lets the
            // two share the object met first.
            const double normalized = v == 0 ? 0.0 : v;
            return ScalarKey{
                index, std::string(reinterpret_cast<const char*>(&normalized), sizeof normalized)};
          } else if constexpr (std::is_same_v<T, Date>) {
            return ScalarKey{
                index,
                std::string(reinterpret_cast<const char*>(&v.seconds_since_2001), sizeof(double))};
          } else if constexpr (std::is_same_v<T, std::string>) {
            return ScalarKey{index, v};
          } else if constexpr (std::is_same_v<T, Data>) {
            return ScalarKey{index, std::string(phonewire::detail::as_text(v.bytes))};
          } else {
            // Arrays and dictionaries get no key, so equal containers are written separately.
            return std::nullopt;
          }
        },
        value.storage);
  }

  Result<std::size_t> add_string_key(const std::string& key) {
    if (!is_valid_utf8(key)) return std::unexpected(Error{"text is not valid UTF-8", true});
    // Using the string type's index lets a dictionary key share its object with an equal string
    // value.
    ScalarKey id{Value(std::string()).storage.index(), key};
    if (auto found = scalars_.find(id); found != scalars_.end()) return found->second;
    // Keys are not Value objects, so the entry points at the key text in the dictionary and has no
    // value.
    objects_.push_back({nullptr, {}, &key});
    scalars_.emplace(std::move(id), objects_.size() - 1);
    return objects_.size() - 1;
  }

  Result<std::size_t> flatten(const Value& value, int depth) {
    if (depth > max_nesting_depth) return std::unexpected(Error{"nesting too deep"});
    if (auto id = scalar_key(value)) {
      // Checked before the string is added, because write_string later decodes UTF-8 without
      // testing it.
      if (const auto* text = value.get_if<std::string>(); text && !is_valid_utf8(*text)) {
        return std::unexpected(Error{"text is not valid UTF-8", true});
      }
      if (auto found = scalars_.find(*id); found != scalars_.end()) return found->second;
      objects_.push_back({&value, {}});
      scalars_.emplace(std::move(*id), objects_.size() - 1);
      return objects_.size() - 1;
    }
    const std::size_t index = objects_.size();
    // The container takes its index before its children. Their references are gathered in a local
    // list and stored by index at the end, as adding children may reallocate the object list.
    objects_.push_back({&value, {}});
    std::vector<std::size_t> refs;
    if (const auto* dict = value.get_if<Dict>()) {
      // Two loops are needed because the format puts all keys before all values, which is also the
      // order read_dict expects.
      for (const auto& entry : dict->entries()) {
        auto key = add_string_key(entry.first);
        if (!key) return key;
        refs.push_back(*key);
      }
      for (const auto& entry : dict->entries()) {
        auto item = flatten(entry.second, depth + 1);
        if (!item) return item;
        refs.push_back(*item);
      }
    } else {
      // Scalars returned earlier and dictionaries took the other branch, so an array is all that
      // remains here.
      for (const Value& entry : *value.get_if<Array>()) {
        auto item = flatten(entry, depth + 1);
        if (!item) return item;
        refs.push_back(*item);
      }
    }
    objects_[index].refs = std::move(refs);
    return index;
  }

  void write_size(std::uint8_t token, std::uint64_t size) {
    // Sizes up to 14 fit in the marker, since 15 announces a separate length. Data of 300 bytes
    // therefore starts with 4F 11 01 2C.
    if (size < 15) {
      out_.push_back(static_cast<std::uint8_t>(token | size));
      return;
    }
    out_.push_back(static_cast<std::uint8_t>(token | 0x0F));
    const std::size_t width = width_for(size);
    out_.push_back(static_cast<std::uint8_t>(0x10 | std::countr_zero(width)));
    append_be(out_, size, width);
  }

  void write_string(const std::string& text) {
    // A single non-ASCII character switches the whole string to UTF-16.
    const bool ascii = std::all_of(text.begin(), text.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
      write_size(0x50, text.size());
      out_.insert(out_.end(), text.begin(), text.end());
      return;
    }
    std::vector<std::uint16_t> units;
    for (std::size_t i = 0; i < text.size();) {
      const auto lead = static_cast<unsigned char>(text[i]);
      const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      // The mask strips the length bits of the lead byte. For C3 A9 it leaves 3, and adding the
      // low six bits of A9 gives U+00E9.
      std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
      for (std::size_t k = 1; k < length; ++k)
        code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      i += length;
      if (code >= 0x10000) {
        // U+1F600 becomes 0xF600 here and splits into D83D and DE00.
        code -= 0x10000;
        units.push_back(static_cast<std::uint16_t>(0xD800 + (code >> 10)));
        units.push_back(static_cast<std::uint16_t>(0xDC00 + (code & 0x3FF)));
      } else {
        units.push_back(static_cast<std::uint16_t>(code));
      }
    }
    // The size counts UTF-16 units, not characters or bytes, so a surrogate pair counts as two.
    write_size(0x60, units.size());
    for (const std::uint16_t unit : units) append_be(out_, unit, 2);
  }

  void write_object(std::size_t index) {
    const Object& object = objects_[index];
    // Must come first, because a dictionary key has a null value pointer.
    if (object.key) {
      write_string(*object.key);
      return;
    }
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, bool>) {
            out_.push_back(v ? 0x09 : 0x08);
          } else if constexpr (std::is_same_v<T, Integer>) {
            // Negative numbers take the full eight bytes, since shorter integers are read back as
            // unsigned.
            if (v.negative()) {
              out_.push_back(0x13);
              append_be(out_, static_cast<std::uint64_t>(*v.as_signed()), 8);
              return;
            }
            const std::uint64_t u = *v.as_unsigned();
            // From 2^63 upward eight bytes would read back as negative, so the number is written
            // in 16 bytes with a zero high half.
            if (u >> 63) {
              out_.push_back(0x14);
              append_be(out_, 0, 8);
              append_be(out_, u, 8);
              return;
            }
            const std::size_t width = u < (1u << 8)                  ? 1
                                      : u < (1u << 16)               ? 2
                                      : u < (std::uint64_t{1} << 32) ? 4
                                                                     : 8;
            out_.push_back(static_cast<std::uint8_t>(0x10 | std::countr_zero(width)));
            append_be(out_, u, width);
          } else if constexpr (std::is_same_v<T, double>) {
            out_.push_back(0x23);
            append_be(out_, std::bit_cast<std::uint64_t>(v), 8);
          } else if constexpr (std::is_same_v<T, Date>) {
            out_.push_back(0x33);
            append_be(out_, std::bit_cast<std::uint64_t>(v.seconds_since_2001), 8);
          } else if constexpr (std::is_same_v<T, Data>) {
            write_size(0x40, v.bytes.size());
            out_.insert(out_.end(), v.bytes.begin(), v.bytes.end());
          } else if constexpr (std::is_same_v<T, std::string>) {
            write_string(v);
          } else if constexpr (std::is_same_v<T, Array>) {
            write_size(0xA0, object.refs.size());
            for (const std::size_t ref : object.refs) append_be(out_, ref, ref_size_);
          } else {
            // The list holds keys and values together, so the entry count is half its length.
            write_size(0xD0, object.refs.size() / 2);
            for (const std::size_t ref : object.refs) append_be(out_, ref, ref_size_);
          }
        },
        object.value->storage);
  }

  std::vector<Object> objects_;
  std::map<ScalarKey, std::size_t> scalars_;
  std::size_t ref_size_ = 1;
  std::vector<std::uint8_t> out_;
};

}  // namespace

Result<Value> read_binary(std::span<const std::uint8_t> bytes) {
  return BinaryReader(bytes).read();
}

Result<std::vector<std::uint8_t>> write_binary(const Value& value) {
  return BinaryWriter().finish(value);
}

}  // namespace phonewire::plist
