/*
 * Renders a log record as a text, terminal or JSON line, appended to the caller's string, and
 * formats the timestamp that records carry. AppendLine picks the form. The text and terminal forms
 * share one quoting rule for field values, while JSON quotes every value. The time arrives already
 * formatted, so one record can be rendered several times with the same stamp.
 */
#include "log/line_format.hpp"

#include <ctime>

#include "util/json_string.hpp"
#include "util/quote.hpp"
#include "util/utf8.hpp"

namespace quillon::log {

namespace {

using util::AppendJsonString;
using util::AppendQuoted;
using util::DecodeUtf8;

constexpr std::size_t kTerminalMessageWidth = 44;

int colourOf(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal:
    case Level::Error:
      return 31;
    case Level::Warning:
      return 33;
    case Level::Info:
      return 36;
    case Level::Debug:
    case Level::Trace:
      return 37;
  }
  return 37;
}

// Collects digits from the last to the first, pads with zeros up to `width`, then writes them in
// reverse: 7 at width 2 gives "07", while 12345 at width 4 stays whole. The do loop makes zero one
// digit. `value` must not be negative, as its remainders would give characters below '0'.
void appendDigits(std::string& out, long value, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = n; i < width; ++i)
    out += '0';
  while (n > 0)
    out += buf[--n];
}

bool isBareChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// One character outside the bare set puts the whole value in quotes, so a space cannot be taken
// for the start of the next field. A timestamp is always quoted because of its colons.
void appendValue(std::string& out, std::string_view value) {
  for (const char c : value) {
    if (!isBareChar(c)) {
      AppendQuoted(out, value);
      return;
    }
  }
  out += value;
}

// Width in characters; each byte that is not valid UTF-8 counts as one.
std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    const auto c = static_cast<unsigned char>(text[pos]);
    pos += c < 0x80 ? 1 : DecodeUtf8(text, pos).size;
  }
  return count;
}

}  // namespace

std::string FormatTimestamp(std::chrono::system_clock::time_point time) {
  // Rounded down first, so that to_time_t has no fraction left to round.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm local{};
  // localtime_r fails when the year does not fit; the time is then given in UTC, with a zero
  // offset so that it ends in "Z".
  if (::localtime_r(&t, &local) == nullptr) {
    ::gmtime_r(&t, &local);
    local.tm_gmtoff = 0;
  }
  std::string out;
  out.reserve(25);
  appendDigits(out, local.tm_year + 1900L, 4);
  out += '-';
  appendDigits(out, local.tm_mon + 1, 2);
  out += '-';
  appendDigits(out, local.tm_mday, 2);
  out += 'T';
  appendDigits(out, local.tm_hour, 2);
  out += ':';
  appendDigits(out, local.tm_min, 2);
  out += ':';
  appendDigits(out, local.tm_sec, 2);
  // Offsets are shown to the minute; historical ones with seconds are cut.
  const long offsetMinutes = local.tm_gmtoff / 60;
  if (offsetMinutes == 0) {
    out += 'Z';
  } else {
    out += offsetMinutes < 0 ? '-' : '+';
    // The sign is already written and appendDigits takes no negatives: -12600 seconds is -210
    // minutes, shown as "-03:30".
    const long magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    appendDigits(out, magnitude / 60, 2);
    out += ':';
    appendDigits(out, magnitude % 60, 2);
  }
  return out;
}

void AppendTextLine(std::string& out, const Record& record) {
  out += "time=";
  appendValue(out, record.time);
  out += " level=";
  appendValue(out, LevelName(record.level));
  if (!record.message.empty()) {
    out += " msg=";
    appendValue(out, record.message);
  }
  if (record.error) {
    out += " error=";
    appendValue(out, *record.error);
  }
  out += '\n';
}

void AppendTerminalLine(std::string& out, const Record& record) {
  const int colour = colourOf(record.level);
  const auto appendColour = [&] {
    out += "\x1b[";
    appendDigits(out, colour, 1);
    out += 'm';
  };
  appendColour();
  std::string_view name = LevelName(record.level);
  // The shift to upper case holds only for a to z, which is all LevelName returns: "warning"
  // becomes "WARN".
  for (const char c : name.substr(0, 4))
    out += static_cast<char>(c - 'a' + 'A');
  out += "\x1b[0m[";
  appendDigits(out, static_cast<long>(record.uptime.count()), 4);
  out += "] ";
  std::string_view message = record.message;
  // A line feed left here would push the padding and the error field onto a line of their own.
  if (message.ends_with('\n')) message.remove_suffix(1);
  out += message;
  // Lines up the error fields of short messages: "ready" gets 39 spaces. A longer message is not
  // cut.
  for (std::size_t n = characterCount(message); n < kTerminalMessageWidth; ++n)
    out += ' ';
  out += ' ';
  if (record.error) {
    out += ' ';
    appendColour();
    out += "error\x1b[0m=";
    appendValue(out, *record.error);
  }
  out += '\n';
}

void AppendJsonLine(std::string& out, const Record& record) {
  out += '{';
  // The optional field goes first, so its comma is always followed by "level".
  if (record.error) {
    out += "\"error\":";
    AppendJsonString(out, *record.error);
    out += ',';
  }
  out += "\"level\":";
  AppendJsonString(out, LevelName(record.level));
  out += ",\"msg\":";
  AppendJsonString(out, record.message);
  out += ",\"time\":";
  AppendJsonString(out, record.time);
  out += "}\n";
}

void AppendLine(std::string& out, LineForm form, const Record& record) {
  switch (form) {
    case LineForm::Text:
      AppendTextLine(out, record);
      break;
    case LineForm::Terminal:
      AppendTerminalLine(out, record);
      break;
    case LineForm::Json:
      AppendJsonLine(out, record);
      break;
  }
}

}  // namespace quillon::log
