/*
 * Compares complete log lines byte for byte in their text, JSON and terminal forms, and checks the
 * timestamp they carry. The line tests build records by hand from a level, a message, an optional
 * error, a finished time string and the seconds since the start, so they need no clock. Text and
 * JSON lines print the time string, while terminal lines print the seconds. The timestamp tests
 * change the time zone of the whole process and put it back afterwards.
 */
#include "log/line_format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace quillon::log {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTime = "2024-03-05T14:07:09+01:00";

// The terminal table keeps its expected line in `text` and leaves `json` empty, as it doesn't
// compare that field.
struct LineCase {
  Record record;
  std::string text;
  std::string json;
};

TEST(LineFormatTest, TextAndJsonLines) {
  // Text lines run time, level, msg, error, while JSON keys are in alphabetical order. An absent
  // error leaves its field out in both forms, but an empty one is still printed. In text, a value
  // is quoted as soon as it holds a character outside the bare set: a space or an equals sign is
  // enough, so x=y becomes "x=y".
  const LineCase cases[] = {
      {{Level::Error, "Handler reported an error", "invalid message size", kTime, 0s},
       R"(time="2024-03-05T14:07:09+01:00" level=error msg="Handler reported an error" error="invalid message size")"
       "\n",
       R"({"error":"invalid message size","level":"error","msg":"Handler reported an error","time":"2024-03-05T14:07:09+01:00"})"
       "\n"},
      {{Level::Error, "Failed", "bind: address in use", kTime, 0s},
       R"(time="2024-03-05T14:07:09+01:00" level=error msg=Failed error="bind: address in use")"
       "\n",
       R"({"error":"bind: address in use","level":"error","msg":"Failed","time":"2024-03-05T14:07:09+01:00"})"
       "\n"},
      // Every level prints its name; warning in full.
      {{Level::Panic, "p", std::nullopt, kTime, 0s},
       R"(time="2024-03-05T14:07:09+01:00" level=panic msg=p)"
       "\n",
       R"({"level":"panic","msg":"p","time":"2024-03-05T14:07:09+01:00"})"
       "\n"},
      {{Level::Fatal, "no VARN_RSU_ZKR_TYPE defined", std::nullopt, kTime, 0s},
       R"(time="2024-03-05T14:07:09+01:00" level=fatal msg="no VARN_RSU_ZKR_TYPE defined")"
       "\n",
       R"({"level":"fatal","msg":"no VARN_RSU_ZKR_TYPE defined","time":"2024-03-05T14:07:09+01:00"})"
       "\n"},
      {{Level::Warning, "w", std::nullopt, kTime, 0s},
       R"(time="2024-03-05T14:07:09+01:00" level=warning msg=w)"
       "\n",
       R"({"level":"warning","msg":"w","time":"2024-03-05T14:07:09+01:00"})"
       "\n"},
      {{Level::Info, "Shutting down", std::nullopt, kTime, 0s},
       R"(time="2024-03-05T14:07:09+01:00" level=info msg="Shutting down")"
       "\n",
       R"({"level":"info","msg":"Shutting down","time":"2024-03-05T14:07:09+01:00"})"
       "\n"},
      {{Level::Debug, "d", std::nullopt, kTime, 0s},
       R"(time="2024-03-05T14:07:09+01:00" level=debug msg=d)"
       "\n",
       R"({"level":"debug","msg":"d","time":"2024-03-05T14:07:09+01:00"})"
       "\n"},
      {{Level::Trace, "t", std::nullopt, kTime, 0s},
       R"(time="2024-03-05T14:07:09+01:00" level=trace msg=t)"
       "\n",
       R"({"level":"trace","msg":"t","time":"2024-03-05T14:07:09+01:00"})"
       "\n"},
      // An empty message is left out of the text line, kept in JSON; an empty error is bare.
      {{Level::Error, "", "", kTime, 0s},
       R"(time="2024-03-05T14:07:09+01:00" level=error error=)"
       "\n",
       R"({"error":"","level":"error","msg":"","time":"2024-03-05T14:07:09+01:00"})"
       "\n"},
      // The characters a bare value may hold.
      {{Level::Info, "a-Z.0_9/@^+", "x=y", kTime, 0s},
       R"(time="2024-03-05T14:07:09+01:00" level=info msg=a-Z.0_9/@^+ error="x=y")"
       "\n",
       R"({"error":"x=y","level":"info","msg":"a-Z.0_9/@^+","time":"2024-03-05T14:07:09+01:00"})"
       "\n"},
      // < > & unchanged in text, escaped in JSON.
      {{Level::Error, "Failed", "a<b>&c", kTime, 0s},
       R"(time="2024-03-05T14:07:09+01:00" level=error msg=Failed error="a<b>&c")"
       "\n",
       R"({"error":"a\u003cb\u003e\u0026c","level":"error","msg":"Failed","time":"2024-03-05T14:07:09+01:00"})"
       "\n"},
      // Controls, DEL and bytes that are not UTF-8 in both escape tables.
      {{Level::Info, "l1\nl2\f\b\x7f", "bad \xff\xfe \"q\" \\", kTime, 0s},
       R"(time="2024-03-05T14:07:09+01:00" level=info msg="l1\nl2\f\b\x7f" error="bad \xff\xfe \"q\" \\")"
       "\n",
       "{\"error\":\"bad \\ufffd\\ufffd \\\"q\\\" \\\\\",\"level\":\"info\",\"msg\":"
       "\"l1\\nl2\\u000c\\u0008\x7f\",\"time\":\"2024-03-05T14:07:09+01:00\"}\n"},
      // A line separator is escaped in both forms.
      {{Level::Info, "a\xe2\x80\xa8z", std::nullopt, kTime, 0s},
       R"(time="2024-03-05T14:07:09+01:00" level=info msg="a\u2028z")"
       "\n",
       R"({"level":"info","msg":"a\u2028z","time":"2024-03-05T14:07:09+01:00"})"
       "\n"},
      // A zero offset shows as Z.
      {{Level::Info, "utc", std::nullopt, "2024-03-05T13:07:09Z", 0s},
       R"(time="2024-03-05T13:07:09Z" level=info msg=utc)"
       "\n",
       R"({"level":"info","msg":"utc","time":"2024-03-05T13:07:09Z"})"
       "\n"},
  };
  for (const auto& c : cases) {
    // The functions append to the string they are given, so each form starts from an empty one.
    std::string text;
    AppendTextLine(text, c.record);
    EXPECT_EQ(text, c.text);
    std::string json;
    AppendJsonLine(json, c.record);
    EXPECT_EQ(json, c.json);
    // Choosing the form by value has to give the same bytes as calling the JSON function directly.
    std::string viaForm;
    AppendLine(viaForm, LineForm::Json, c.record);
    EXPECT_EQ(viaForm, c.json);
  }
}

// The 50 letters exceed the 44 columns of padding, and the second line feed shows that only one is
// taken off.
const std::string kLongMessage = std::string(50, 'm') + "\n\n";

// The width is passed by hand because size() counts bytes: "café" has five bytes but four
// characters and so needs 40 spaces. `characters` must not exceed 44, or the unsigned subtraction
// wraps to a huge length.
std::string padded(std::string message, std::size_t characters) {
  return message + std::string(44 - characters, ' ');
}

TEST(LineFormatTest, TerminalLines) {
  // The level is cut to four letters and coloured: red for panic, fatal and error, yellow for
  // warning, cyan for info and white for debug and trace. Seconds are filled with zeros to four
  // digits, so 3 gives 0003, but 12345 is printed whole. The message is padded to 44 characters
  // and followed by a space, even when no error comes after it. With an error, only its key is
  // coloured.
  const LineCase cases[] = {
      {{Level::Info, "Started", std::nullopt, kTime, 3s},
       "\x1b[36mINFO\x1b[0m[0003] " + padded("Started", 7) + " \n",
       ""},
      {{Level::Error, "Failed", "invalid message size", kTime, 12345s},
       "\x1b[31mERRO\x1b[0m[12345] " + padded("Failed", 6) +
           "  \x1b[31merror\x1b[0m=\"invalid message size\"\n",
       ""},
      {{Level::Warning, "ends in a line feed\n", "bare", kTime, 0s},
       "\x1b[33mWARN\x1b[0m[0000] " + padded("ends in a line feed", 19) +
           "  \x1b[33merror\x1b[0m=bare\n",
       ""},
      {{Level::Panic, "p", std::nullopt, kTime, 0s},
       "\x1b[31mPANI\x1b[0m[0000] " + padded("p", 1) + " \n",
       ""},
      {{Level::Fatal, "f", std::nullopt, kTime, 0s},
       "\x1b[31mFATA\x1b[0m[0000] " + padded("f", 1) + " \n",
       ""},
      {{Level::Debug, "d", std::nullopt, kTime, 0s},
       "\x1b[37mDEBU\x1b[0m[0000] " + padded("d", 1) + " \n",
       ""},
      {{Level::Trace, "t", std::nullopt, kTime, 0s},
       "\x1b[37mTRAC\x1b[0m[0000] " + padded("t", 1) + " \n",
       ""},
      // Width counts characters, not bytes.
      {{Level::Info, "caf\xc3\xa9", std::nullopt, kTime, 0s},
       "\x1b[36mINFO\x1b[0m[0000] " + padded("caf\xc3\xa9", 4) + " \n",
       ""},
      // A longer message is not cut; only one trailing line feed goes.
      {{Level::Info, kLongMessage, std::nullopt, kTime, 0s},
       "\x1b[36mINFO\x1b[0m[0000] " + std::string(50, 'm') + "\n " + "\n",
       ""},
  };
  for (const auto& c : cases) {
    std::string line;
    AppendTerminalLine(line, c.record);
    EXPECT_EQ(line, c.text);
  }
}

// TZ belongs to the whole process, so a zone left behind would change the times seen by later
// tests.
class TimestampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A copy is kept because setenv may make the pointer from getenv invalid. No value means that
    // TZ was unset, which is not the same as empty.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Changing the variable alone is not enough: tzset makes the C library read it again, and
    // localtime_r need not do that by itself.
    tzset();
  }
  static void setZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(TimestampTest, LocalTimeWithOffset) {
  using namespace std::chrono;
  // 2024-03-05 13:07:09.999 UTC: the fraction is cut, never rounded.
  const auto instant = sys_days{2024y / March / 5} + 13h + 7min + 9s + 999ms;
  // The sign in a POSIX zone is the reverse of the printed one: UTC-1 lies an hour ahead and
  // prints +01:00. From 13:07:09 UTC, IST-5:30 gives 18:37:09, and UTC-11 passes midnight into 6
  // March.
  const struct {
    const char* zone;
    std::string expected;
  } cases[] = {
      {"UTC-1", "2024-03-05T14:07:09+01:00"},    {"UTC0", "2024-03-05T13:07:09Z"},
      {"UTC+5", "2024-03-05T08:07:09-05:00"},    {"IST-5:30", "2024-03-05T18:37:09+05:30"},
      {"NST+3:30", "2024-03-05T09:37:09-03:30"}, {"UTC-11", "2024-03-06T00:07:09+11:00"},
  };
  for (const auto& c : cases) {
    setZone(c.zone);
    EXPECT_EQ(FormatTimestamp(instant), c.expected) << c.zone;
  }
  // The loop leaves the zone at UTC-11, so it has to be set again. Half a second before the new
  // year, rounding up would change every field to 2000-01-01, and the second instant shows that
  // single digits get a leading zero.
  setZone("UTC0");
  EXPECT_EQ(FormatTimestamp(sys_days{1999y / December / 31} + 23h + 59min + 59s + 500ms),
            "1999-12-31T23:59:59Z");
  EXPECT_EQ(FormatTimestamp(sys_days{2024y / January / 2} + 3h + 4min + 5s),
            "2024-01-02T03:04:05Z");
}

}  // namespace
}  // namespace quillon::log
