// XML property lists: read through pugixml, written by hand in the exact layout
// Python's plistlib produces so request bytes are predictable.

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <pugixml.hpp>
#include <regex>

#include "codec.hpp"
#include "phonewire/plist.hpp"
#include "plist_detail.hpp"

namespace phonewire::plist {

namespace {

constexpr double seconds_2001_since_1970 = 978307200.0;

using detail::as_value;
using detail::fail;

// Accepts an optional sign, then decimal or 0x-prefixed hex digits, from -2^63 to 2^64 - 1. For
// example, "-0x10" loses its sign, then its prefix, and 10 in base 16 gives -16.
Result<Integer> parse_integer(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // from_chars does not take a 0x prefix itself, so it is cut off here. A bare "0x" keeps base 10
  // and fails at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  // The end check rejects trailing characters, including spaces; ec catches overflow past 64 bits.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return fail("bad integer");
  }
  if (!negative) return Integer::from_unsigned(magnitude);
  // The negative range reaches one further than the positive one, so a magnitude of exactly 2^63
  // is allowed. Subtracting in unsigned arithmetic avoids the overflow that negating the signed
  // value would cause.
  constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
  if (magnitude > min_magnitude) return fail("integer out of range");
  return Integer(static_cast<std::int64_t>(0 - magnitude));
}

// The whole text must be consumed. from_chars also reads "nan", "inf" and "-inf", the spellings
// python_float_repr writes, but takes no leading plus sign.
Result<double> parse_real(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    return fail("bad real");
  return value;
}

// YYYY[-MM[-DD[THH[:MM[:SS]]]]]Z, UTC.
Result<Date> parse_date(const std::string& text) {
  static const std::regex pattern(
      R"((\d{4})(?:-(\d{2})(?:-(\d{2})(?:T(\d{2})(?::(\d{2})(?::(\d{2}))?)?)?)?)?Z)");
  std::smatch match;
  if (!std::regex_match(text, match, pattern)) return fail("bad date");
  // Groups that did not take part in the match get the fallback: 1 for month and day, 0 for the
  // time parts. So "2001Z" means midnight on 1 January 2001, which is day 11323 since 1970; 11323
  // * 86400 equals the epoch offset, and the result is 0.
  auto field = [&](int index, int fallback) {
    return match[index].matched ? std::stoi(match[index].str()) : fallback;
  };
  const int month = field(2, 1), day = field(3, 1);
  if (month < 1 || month > 12 || day < 1 || day > 31) return fail("bad date");
  const std::int64_t days = phonewire::detail::days_from_civil(
      field(1, 1), static_cast<unsigned>(month), static_cast<unsigned>(day));
  const double seconds =
      static_cast<double>(days) * 86400.0 + field(4, 0) * 3600.0 + field(5, 0) * 60.0 + field(6, 0);
  return Date{seconds - seconds_2001_since_1970};
}

bool is_blank(const char* text) {
  for (; *text; ++text) {
    if (!std::strchr(" \t\r\n", *text)) return false;
  }
  return true;
}

// Element children of a container; text between them must be white space.
Result<std::vector<pugi::xml_node>> element_children(pugi::xml_node node) {
  // The nodes are handles into the parsed document, so the list is usable only while that document
  // lives.
  std::vector<pugi::xml_node> children;
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_element) {
      children.push_back(child);
    } else if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      // White space nodes do turn up here because read_xml asks the parser to keep them.
      if (!is_blank(child.value())) return fail("text inside a container");
    }
  }
  return children;
}

// Joins all text and CDATA pieces, since one scalar may be split over several nodes. An element
// with no children gives an empty string.
Result<std::string> text_of(pugi::xml_node node) {
  std::string text;
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
    } else if (child.type() == pugi::node_element) {
      return fail("element inside a scalar");
    }
  }
  if (!is_valid_utf8(text)) return std::unexpected(Error{"text is not valid UTF-8", true});
  return text;
}

// Turns one element into a Value, recursing through containers. Depth counts from 1 at the top
// value, and the limit bounds the recursion on hostile or broken input.
Result<Value> read_node(pugi::xml_node node, int depth) {
  if (depth > max_nesting_depth) return fail("nesting too deep");
  const std::string_view name = node.name();
  if (name == "dict") {
    auto children = element_children(node);
    if (!children) return std::unexpected(children.error());
    // Keys and values alternate as siblings, so an odd count means a key at the end has no
    // partner; the check also keeps the i + 1 access below in range.
    if (children->size() % 2 != 0) return fail("dict key without value");
    Dict dict;
    for (std::size_t i = 0; i < children->size(); i += 2) {
      if (std::string_view((*children)[i].name()) != "key") return fail("dict entry without key");
      auto key = text_of((*children)[i]);
      if (!key) return std::unexpected(key.error());
      auto value = read_node((*children)[i + 1], depth + 1);
      if (!value) return value;
      // A repeated key is not an error: the later value replaces the earlier one, which keeps its
      // place in the order.
      dict.set(std::move(*key), std::move(*value));
    }
    return dict;
  }
  if (name == "array") {
    auto children = element_children(node);
    if (!children) return std::unexpected(children.error());
    Array array;
    array.reserve(children->size());
    for (pugi::xml_node child : *children) {
      auto value = read_node(child, depth + 1);
      if (!value) return value;
      array.push_back(std::move(*value));
    }
    return array;
  }
  if (name == "true" || name == "false") {
    // Even white space between the tags counts as content here, because the parser keeps it as a
    // child node.
    if (node.first_child()) return fail("boolean with content");
    return name == "true";
  }
  // Every remaining element is read as a scalar, so an unknown element that contains child
  // elements fails in text_of before its name is reported.
  auto text = text_of(node);
  if (!text) return std::unexpected(text.error());
  if (name == "string") return std::move(*text);
  if (name == "integer") return as_value(parse_integer(*text), [](Integer i) { return Value(i); });
  if (name == "real") return as_value(parse_real(*text), [](double d) { return Value(d); });
  if (name == "date") return as_value(parse_date(*text), [](Date d) { return Value(d); });
  if (name == "data") {
    auto bytes = phonewire::detail::base64_decode(*text);
    if (!bytes) return fail("bad base64 data");
    return Data{std::move(*bytes)};
  }
  return fail("unknown element " + std::string(name));
}

// Python's repr of a float: the shortest round-trip digits, positional for
// exponents -4 to 15, scientific otherwise, always with a "." or an exponent.
std::string python_float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // to_chars without a precision yields the shortest digits that read back to the same double,
  // with one digit before the point. The code then splits that into sign, bare digits and
  // exponent: 1234.5 arrives as 1.2345e+03 and becomes digits 12345 with exponent 3.
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string scientific(buffer, result.ptr);
  const auto e = scientific.find('e');
  std::string mantissa = scientific.substr(0, e);
  const int exponent = std::stoi(scientific.substr(e + 1));
  std::string sign;
  if (mantissa[0] == '-') {
    sign = "-";
    mantissa.erase(0, 1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // The exponent gets a sign and at least two digits, so 0.00001 gives "1e-05" and 1e16 gives
  // "1e+16".
  if (exponent < -4 || exponent >= 16) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp_text[16];
    std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+',
                  std::abs(exponent));
    return out + exp_text;
  }
  // Exponent -4 with digits 12 puts three zeros after the point: 0.00012.
  if (exponent < 0)
    return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  // With exponent 3 the first four digits are the integer part, so 12345 becomes 1234.5. When
  // there are fewer digits, zeros fill the gap and ".0" is added: digit 5 with exponent 2 gives
  // 500.0.
  const auto integer_digits = static_cast<std::size_t>(exponent + 1);
  if (digits.size() <= integer_digits) {
    return sign + digits + std::string(integer_digits - digits.size(), '0') + ".0";
  }
  return sign + digits.substr(0, integer_digits) + "." + digits.substr(integer_digits);
}

// The XML form has four-digit years, as the dates of the platform's own plist tools do:
// a date outside the years 1 to 9999 (a binary plist may carry any double) has no text.
std::optional<std::string> date_text(Date date) {
  static const double earliest =
      static_cast<double>(phonewire::detail::days_from_civil(1, 1, 1)) * 86400.0;
  static const double after_latest =
      static_cast<double>(phonewire::detail::days_from_civil(10000, 1, 1)) * 86400.0;
  // The text has no fractions of a second, so they are rounded down, also before 1970.
  const double since_1970 = std::floor(date.seconds_since_2001 + seconds_2001_since_1970);
  // Written as a negated conjunction so that NaN, which fails both comparisons, is rejected too.
  // This must precede the cast below, which is undefined for a double outside the integer's range.
  if (!(since_1970 >= earliest && since_1970 < after_latest)) return std::nullopt;
  const auto seconds = static_cast<std::int64_t>(since_1970);
  // Division truncates toward zero, so negative seconds are rounded down by hand to keep in_day
  // between 0 and 86399. For -1 this gives day -1 and in_day 86399, which is 23:59:59 on 31
  // December 1969.
  const std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
  const std::int64_t in_day = seconds - days * 86400;
  const auto civil = phonewire::detail::civil_from_days(days);
  char out[80];
  std::snprintf(out, sizeof out, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ",
                static_cast<long long>(civil.year), civil.month, civil.day,
                static_cast<long long>(in_day / 3600), static_cast<long long>(in_day / 60 % 60),
                static_cast<long long>(in_day % 60));
  return out;
}

// Builds the document in out_ by walking the value tree: write() dispatches on the stored type,
// and everything it emits goes through line(). An error at any depth travels straight up to
// finish(), which then returns the error instead of the partial text.
class XmlWriter {
 public:
  Result<std::string> finish(const Value& value) {
    out_ =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    if (auto done = write(value, 0); !done) return std::unexpected(done.error());
    out_ += "</plist>\n";
    return std::move(out_);
  }

 private:
  void line(int level, std::string_view text) {
    out_.append(static_cast<std::size_t>(level), '\t');
    out_ += text;
    out_ += '\n';
  }

  // Writes an element on one line. Strings, keys, numbers and dates all pass through here, so
  // escaping and character checks happen in one place.
  Result<void> simple(int level, std::string_view element, std::string_view text) {
    if (!is_valid_utf8(text)) return std::unexpected(Error{"text is not valid UTF-8", true});
    std::string escaped;
    for (const char c : text) {
      // Where char is signed, the bytes of multi-byte UTF-8 characters are negative and would
      // compare below 0x20; the cast keeps them from being taken for control characters. XML 1.0
      // cannot carry those characters even as references, so they are an error.
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') {
        return fail("text holds a control character");
      }
      switch (c) {
        case '&':
          escaped += "&amp;";
          break;
        case '<':
          escaped += "&lt;";
          break;
        case '>':
          escaped += "&gt;";
          break;
        // A bare carriage return would come back as a line feed.
        case '\r':
          escaped += "&#13;";
          break;
        default:
          escaped += c;
      }
    }
    line(level, "<" + std::string(element) + ">" + escaped + "</" + std::string(element) + ">");
    return {};
  }

  // `level` is the indentation; the top value sits at level 0 and depth 1.
  Result<void> write(const Value& value, int level) {
    // Matches the count in read_node, so writer and reader accept the same nesting depth.
    if (level + 1 > max_nesting_depth) return fail("nesting too deep");
    struct Visitor {
      XmlWriter& w;
      int level;
      Result<void> operator()(bool b) {
        w.line(level, b ? "<true/>" : "<false/>");
        return {};
      }
      Result<void> operator()(const Integer& i) { return w.simple(level, "integer", i.decimal()); }
      Result<void> operator()(double d) { return w.simple(level, "real", python_float_repr(d)); }
      Result<void> operator()(const std::string& s) { return w.simple(level, "string", s); }
      Result<void> operator()(const Date& d) {
        const auto text = date_text(d);
        if (!text) return fail("date outside the years 1 to 9999");
        return w.simple(level, "date", *text);
      }
      Result<void> operator()(const Data& d) {
        w.line(level, "<data>");
        // Lines get shorter as the indentation grows, counting a tab as eight columns, but never
        // below 16 characters. Level 0 gives 76 characters from 57 bytes, level 1 gives 68 from
        // 51. The chunk is a multiple of three bytes, so padding can occur only on the last line.
        const int max_line = std::max(16, 76 - 8 * level);
        const std::size_t chunk = static_cast<std::size_t>(max_line / 4 * 3);
        for (std::size_t i = 0; i < d.bytes.size(); i += chunk) {
          const auto piece = std::span(d.bytes).subspan(i, std::min(chunk, d.bytes.size() - i));
          w.line(level, phonewire::detail::base64_encode(piece));
        }
        w.line(level, "</data>");
        return {};
      }
      // Items are indented one level deeper than the array's own tags.
      Result<void> operator()(const Array& a) {
        if (a.empty()) {
          w.line(level, "<array/>");
          return {};
        }
        w.line(level, "<array>");
        for (const Value& item : a) {
          if (auto done = w.write(item, level + 1); !done) return done;
        }
        w.line(level, "</array>");
        return {};
      }
      Result<void> operator()(const Dict& d) {
        if (d.empty()) {
          w.line(level, "<dict/>");
          return {};
        }
        w.line(level, "<dict>");
        for (const auto& [key, item] : d.entries()) {
          // A key and its value share the same indentation, and pairs come out in the dict's own
          // order.
          if (auto done = w.simple(level + 1, "key", key); !done) return done;
          if (auto done = w.write(item, level + 1); !done) return done;
        }
        w.line(level, "</dict>");
        return {};
      }
    };
    return std::visit(Visitor{*this, level}, value.storage);
  }

  std::string out_;
};

}  // namespace

Result<Value> read_xml(std::span<const std::uint8_t> bytes) {
  // parse_ws_pcdata keeps text made only of white space; without it a string holding a single
  // space would read as empty. The encoding is fixed as UTF-8 rather than detected.
  pugi::xml_document document;
  // No DTD processing happens in pugixml, so declared entities are never
  // expanded; only the predefined ones and character references are.
  const auto parsed = document.load_buffer(
      bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
  if (!parsed) return fail(std::string("XML: ") + parsed.description());
  const pugi::xml_node root = document.document_element();
  if (std::string_view(root.name()) != "plist") return fail("root element is not plist");
  auto children = element_children(root);
  if (!children) return std::unexpected(children.error());
  // An empty plist element and one with several values are both refused, so front() below has an
  // element.
  if (children->size() != 1) return fail("plist must hold exactly one value");
  return read_node(children->front(), 1);
}

Result<std::string> write_xml(const Value& value) { return XmlWriter().finish(value); }

}  // namespace phonewire::plist
