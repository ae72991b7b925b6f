// The three line forms of a log record with arbitrary message and error
// bytes: the text and JSON forms stay one line and read back to the record.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.hpp"
#include "log/line_format.hpp"

using namespace quillon;
using fuzz::Check;

namespace {

constexpr std::string_view kTime = "2024-03-05T14:07:09+01:00";

// One value of a text line at `line`, bare or quoted; moves `line` past it.
std::optional<std::string> takeValue(std::string_view& line) {
  if (!line.starts_with('"')) {
    const std::size_t end = std::min(line.find(' '), line.size());
    std::string value{line.substr(0, end)};
    line.remove_prefix(end);
    return value;
  }
  // The closing quote is the first one no backslash escapes.
  for (std::size_t i = 1; i < line.size(); ++i) {
    if (line[i] == '\\') {
      ++i;
    } else if (line[i] == '"') {
      auto value = fuzz::Unquote(line.substr(0, i + 1));
      line.remove_prefix(i + 1);
      return value;
    }
  }
  return std::nullopt;
}

bool takeKey(std::string_view& line, std::string_view key) {
  if (!line.starts_with(key)) return false;
  line.remove_prefix(key.size());
  return true;
}

void checkTextLine(const std::string& line, const log::Record& record) {
  Check(line.ends_with('\n') && line.find('\n') == line.size() - 1, "text form is one line", line);
  Check(fuzz::ValidUtf8(line), "text form is valid UTF-8", line);
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    const auto b = static_cast<unsigned char>(line[i]);
    Check(b >= 0x20 && b != 0x7f, "no control character in a text line", line);
  }
  std::string_view rest = std::string_view{line}.substr(0, line.size() - 1);
  Check(takeKey(rest, "time=") && takeValue(rest) == kTime, "time field", line);
  Check(takeKey(rest, " level=") && takeValue(rest) == log::LevelName(record.level), "level field",
        line);
  if (!record.message.empty()) {
    Check(takeKey(rest, " msg=") && takeValue(rest) == record.message, "msg field", line);
  }
  if (record.error) {
    Check(takeKey(rest, " error=") && takeValue(rest) == *record.error, "error field", line);
  }
  Check(rest.empty(), "nothing after the fields", line);
}

std::u32string asRead(std::string_view text) {
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto cp = fuzz::ReadUtf8(text, pos);
    out += cp ? cp->code : U'\uFFFD';
    pos += cp ? cp->size : 1;
  }
  return out;
}

void checkJsonLine(const std::string& line, const log::Record& record) {
  Check(line.ends_with('\n') && line.find('\n') == line.size() - 1, "JSON form is one line", line);
  const std::string_view json = std::string_view{line}.substr(0, line.size() - 1);
  Check(fuzz::ValidJson(json), "JSON form is JSON", line);
  fuzz::JsonReader reader{json};
  const auto member = [&](std::u32string_view key) {
    Check(reader.String() == key && reader.eat(':'), "member in order", line);
    return reader.String();
  };
  reader.eat('{');
  if (record.error) {
    Check(member(U"error") == asRead(*record.error) && reader.eat(','), "error member", line);
  }
  Check(member(U"level") == asRead(log::LevelName(record.level)) && reader.eat(','), "level member",
        line);
  Check(member(U"msg") == asRead(record.message) && reader.eat(','), "msg member", line);
  Check(member(U"time") == asRead(kTime) && reader.eat('}'), "time member", line);
}

}  // namespace

// The first byte picks the level and whether there is an error, the next two
// the message's length; the rest of the input is the error.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const auto level = static_cast<log::Level>(data[0] % 7);
  const bool hasError = (data[0] & 0x80) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 3), size - 3);
  const std::size_t split = std::min<std::size_t>(data[1] << 8 | data[2], rest.size());

  const log::Record record{
      .level = level,
      .message = rest.substr(0, split),
      .error = hasError ? std::optional{rest.substr(split)} : std::nullopt,
      .time = kTime,
      .uptime = std::chrono::seconds{static_cast<long>(size) * 1000},
  };

  std::string text;
  log::AppendLine(text, log::LineForm::Text, record);
  checkTextLine(text, record);

  std::string json;
  log::AppendLine(json, log::LineForm::Json, record);
  checkJsonLine(json, record);

  // Written raw to a terminal only; it must merely end its line.
  std::string terminal;
  log::AppendLine(terminal, log::LineForm::Terminal, record);
  Check(terminal.ends_with('\n'), "terminal form ends its line", terminal);
  return 0;
}
