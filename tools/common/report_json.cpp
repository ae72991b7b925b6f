/*
 * Reads a JSON report body into a DeviceStatus and lays out JSON text for people to read. Reader
 * makes one pass over the body and builds a tree of Json values; the take and to functions then
 * copy the known members into the report types. Errors travel up as text in std::expected, and the
 * first one ends the parse. PrettyJson is separate: it works on characters and never builds a
 * tree.
 */
#include "common/report_json.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace quillon::tools {

namespace {

struct JsonMember;

// One parsed value; type says which of the other fields count. Numbers stay as source text, so
// nothing is rounded: 1.50 remains "1.50". A null has empty text.
struct Json {
  enum class Type { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::string text;  // a string's value, or a number's or literal's source text
  std::vector<Json> items;
  // Not pairs: a pair must not hold the type being defined.
  std::vector<JsonMember> members;

  const Json* member(std::string_view key) const;
};

struct JsonMember {
  std::string key;
  Json value;
};

// The first match wins: for {"a":1,"a":2} the key a gives 1. The result points into this object
// and lives no longer than it. Defined here because the loop needs JsonMember to be complete.
const Json* Json::member(std::string_view key) const {
  for (const auto& m : members)
    if (m.key == key) return &m.value;
  return nullptr;
}

// A bound on nesting, so that a hostile body cannot exhaust the stack.
constexpr int kMaxDepth = 32;

// Recursive descent over text_, with pos_ as the only state. The text must outlive the reader, but
// the values it returns own their strings. pos_ never passes text_.size(), which the substr calls
// rely on.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::expected<Json, std::string> document() {
    auto value = parseValue(0);
    if (!value) return value;
    skipBlanks();
    if (pos_ != text_.size()) return fail("text after the end of the document");
    return value;
  }

 private:
  // Positions are reported from 1, so a stray character at the very start is at byte 1. The
  // unexpected converts to whichever std::expected the caller returns.
  std::unexpected<std::string> fail(std::string_view what) const {
    return std::unexpected(fmt::format("{} at byte {}", what, pos_ + 1));
  }

  void skipBlanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }

  // Moves on only after a full match; on a mismatch pos_ stays, so callers can try one word after
  // another. Near the end substr gives a shorter piece, which simply does not match.
  bool consume(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  std::expected<Json, std::string> parseValue(int depth) {
    // The outermost value has depth 0, so 33 nested arrays pass and a value inside the 33rd fails.
    if (depth > kMaxDepth) return fail("nesting too deep");
    skipBlanks();
    if (pos_ >= text_.size()) return fail("unexpected end");
    const char c = text_[pos_];
    Json value;
    if (c == '{') return parseObject(depth);
    if (c == '[') return parseArray(depth);
    if (c == '"') {
      auto s = parseString();
      if (!s) return std::unexpected(s.error());
      value.type = Json::Type::String;
      value.text = std::move(*s);
      return value;
    }
    if (consume("null")) return value;
    for (const bool literal : {true, false}) {
      if (consume(literal ? "true" : "false")) {
        value.type = Json::Type::Bool;
        value.boolean = literal;
        // The text is filled too, so that toProperty can take any scalar from the same field.
        value.text = literal ? "true" : "false";
        return value;
      }
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t start = pos_;
      while (pos_ < text_.size() &&
             std::string_view{"+-.eE0123456789"}.find(text_[pos_]) != std::string_view::npos)
        ++pos_;
      value.type = Json::Type::Number;
      value.text = std::string{text_.substr(start, pos_ - start)};
      return value;
    }
    return fail("unexpected character");
  }

  std::expected<Json, std::string> parseObject(int depth) {
    Json value;
    value.type = Json::Type::Object;
    ++pos_;
    skipBlanks();
    if (consume("}")) return value;
    for (;;) {
      skipBlanks();
      // Also reached after a comma, so {"a":1,} fails here rather than ending the object.
      if (pos_ >= text_.size() || text_[pos_] != '"') return fail("expected a key");
      auto key = parseString();
      if (!key) return std::unexpected(key.error());
      skipBlanks();
      if (!consume(":")) return fail("expected ':'");
      auto member = parseValue(depth + 1);
      if (!member) return member;
      value.members.push_back(JsonMember{std::move(*key), std::move(*member)});
      skipBlanks();
      if (consume("}")) return value;
      if (!consume(",")) return fail("expected ',' or '}'");
    }
  }

  std::expected<Json, std::string> parseArray(int depth) {
    Json value;
    value.type = Json::Type::Array;
    ++pos_;
    skipBlanks();
    if (consume("]")) return value;
    for (;;) {
      // After a comma a value must follow: in [1,] the closing bracket is an unexpected character
      // to parseValue.
      auto item = parseValue(depth + 1);
      if (!item) return item;
      value.items.push_back(std::move(*item));
      skipBlanks();
      if (consume("]")) return value;
      if (!consume(",")) return fail("expected ',' or ']'");
    }
  }

  std::expected<unsigned, std::string> parseHex4() {
    // Checked once for all four digits, so the loop can index without looking at the end again.
    if (pos_ + 4 > text_.size()) return fail("short \\u escape");
    unsigned code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      // Each digit shifts the earlier ones up by four bits: 00e9 goes 0, 0, 0xe, 0xe9.
      code <<= 4;
      if (c >= '0' && c <= '9')
        code |= unsigned(c - '0');
      else if (c >= 'a' && c <= 'f')
        code |= unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        code |= unsigned(c - 'A' + 10);
      else
        return fail("bad \\u escape");
    }
    return code;
  }

  std::expected<std::string, std::string> parseString() {
    ++pos_;  // the opening quote
    std::string out;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return out;
      // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
      // refused as control characters.
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      // A backslash as the last byte leaves the loop and ends as an unterminated string.
      if (pos_ >= text_.size()) break;
      const char e = text_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto code = parseHex4();
          if (!code) return std::unexpected(code.error());
          unsigned cp = *code;
          if (cp >= 0xD800 && cp < 0xDC00 && consume("\\u")) {
            auto low = parseHex4();
            if (!low) return std::unexpected(low.error());
            if (*low >= 0xDC00 && *low < 0xE000)
              cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
            else
              cp = 0xFFFD;
          } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          util::AppendUtf8(out, cp);
          break;
        }
        default:
          return fail("bad escape");
      }
    }
    return fail("unterminated string");
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

using Type = Json::Type;

// An absent member leaves `to` as it was, so the report keeps its default. A null is not absent:
// it fails like any other type that is no string.
std::expected<void, std::string> takeText(const Json& object, std::string_view key,
                                          std::string& to) {
  const Json* v = object.member(key);
  if (!v) return {};
  if (v->type != Type::String) return std::unexpected(fmt::format("{} is no text", key));
  to = v->text;
  return {};
}

std::expected<void, std::string> takeBool(const Json& object, std::string_view key, bool& to) {
  const Json* v = object.member(key);
  if (!v) return {};
  if (v->type != Type::Bool) return std::unexpected(fmt::format("{} is no boolean", key));
  to = v->boolean;
  return {};
}

// A list member: absent and null leave nullopt; anything but an array of objects is an error.
std::expected<const std::vector<Json>*, std::string> takeObjects(const Json& object,
                                                                 std::string_view key) {
  const Json* v = object.member(key);
  if (!v || v->type == Type::Null) return nullptr;
  if (v->type != Type::Array) return std::unexpected(fmt::format("{} is no list", key));
  for (const Json& item : v->items)
    if (item.type != Type::Object)
      return std::unexpected(fmt::format("an element of {} is no object", key));
  // Points into `object`, so the parsed document must stay alive while the caller walks the list.
  return &v->items;
}

std::expected<morvel::DeviceProperty, std::string> toProperty(const Json& json) {
  morvel::DeviceProperty property;
  if (auto r = takeText(json, "propertyName", property.Name); !r) return std::unexpected(r.error());
  if (auto r = takeBool(json, "propertyIsAvailable", property.IsAvailable); !r)
    return std::unexpected(r.error());
  // Text, numbers and booleans all end up as text: 7 and "7" give the same Value. Absent and null
  // leave the default.
  if (const Json* v = json.member("propertyValue"); v && v->type != Type::Null) {
    if (v->type == Type::Array || v->type == Type::Object)
      return std::unexpected("propertyValue is a list or record");
    property.Value = v->text;
  }
  if (auto r = takeText(json, "timeOfMeasurement", property.TimeOfMeasurement); !r)
    return std::unexpected(r.error());
  return property;
}

std::expected<morvel::Device, std::string> toDevice(const Json& json) {
  morvel::Device device;
  if (auto r = takeText(json, "deviceIdentification", device.Identification); !r)
    return std::unexpected(r.error());
  if (auto r = takeBool(json, "deviceIsAvailable", device.IsAvailable); !r)
    return std::unexpected(r.error());
  auto list = takeObjects(json, "DeviceProperty");
  if (!list) return std::unexpected(list.error());
  if (*list) {
    // Done before the loop so that an empty array gives an empty list, distinct from the nullopt
    // of an absent one.
    device.Properties.emplace();
    for (const Json& item : **list) {
      auto property = toProperty(item);
      if (!property) return std::unexpected(property.error());
      device.Properties->push_back(std::move(*property));
    }
  }
  return device;
}

}  // namespace

// Members that are not asked for by name are ignored, wherever they stand. An absent or null
// ZKR-Header leaves the header's defaults, while one of another type is an error.
std::expected<morvel::DeviceStatus, std::string> ParseReport(std::string_view body) {
  auto json = Reader{body}.document();
  if (!json) return std::unexpected(json.error());
  if (json->type != Type::Object) return std::unexpected("the body is no JSON object");

  morvel::DeviceStatus status;
  if (const Json* header = json->member("ZKR-Header"); header && header->type != Type::Null) {
    if (header->type != Type::Object) return std::unexpected("ZKR-Header is no record");
    if (auto r = takeText(*header, "rollingStockNumber", status.Header.RollingStockNumber); !r)
      return std::unexpected(r.error());
    if (auto r = takeText(*header, "timeOfGeneration", status.Header.TimeOfGeneration); !r)
      return std::unexpected(r.error());
  }
  auto devices = takeObjects(*json, "Device");
  if (!devices) return std::unexpected(devices.error());
  if (*devices) {
    status.Device.emplace();
    for (const Json& item : **devices) {
      auto device = toDevice(item);
      if (!device) return std::unexpected(device.error());
      status.Device->push_back(std::move(*device));
    }
  }
  return status;
}

// Lays out JSON with two blanks per level; it expects well-formed input and checks nothing.
// {"a":[]} becomes three lines: the opening brace, "a": [] indented by two, and the closing brace.
std::string PrettyJson(std::string_view json) {
  std::string out;
  int depth = 0;
  bool inString = false;
  const auto newline = [&] {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (inString) {
      out += c;
      // The character after a backslash is copied along with it, so an escaped quote does not end
      // the string, while the quote after an escaped backslash does.
      if (c == '\\' && i + 1 < json.size())
        out += json[++i];
      else if (c == '"')
        inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        // An empty object or array stays on one line; its closing bracket is used up here, so
        // depth does not change.
        if (i + 1 < json.size() && (json[i + 1] == '}' || json[i + 1] == ']')) {
          out += json[++i];
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        // Lowered before the line break, so that the closing bracket lines up with the line that
        // opened it.
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      // Blanks outside strings are dropped, so input that is already indented is laid out afresh.
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace quillon::tools
