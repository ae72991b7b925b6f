/*
 * Checks that log lines start with a priority such as <3> when they go to the stream that
 * JOURNAL_STREAM names, and are unchanged otherwise. The tests put the device and inode of a
 * chosen output into the variable and then call testing::Reset with the descriptors to log to.
 * After that they write records and compare what arrived. Keep this order, with the variable set
 * before the reset. Both the variable and the logger are shared by the whole process, so they are
 * put back afterwards.
 */
#include "log/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>

#include "log/log.hpp"
#include "log/setup.hpp"
#include "log/sink.hpp"
#include "log/testing.hpp"
#include "support/output_file.hpp"
#include "support/temp_dir.hpp"

namespace quillon::log {
namespace {

using quillon::testing::kAllLevels;
using quillon::testing::OutputFile;

// "<device>:<inode>" of `fd`, as the service manager writes JOURNAL_STREAM.
std::string streamId(int fd, int inodeOffset = 0) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return fmt::format("{}:{}", st.st_dev, st.st_ino + static_cast<ino_t>(inodeOffset));
}

// Sets JOURNAL_STREAM (or unsets it, for nullopt) for one scope.
class JournalStream {
 public:
  explicit JournalStream(const std::optional<std::string>& value) {
    // The old value is copied into a string, because the pointer from getenv may not stay valid
    // once setenv has run.
    if (const char* old = std::getenv("JOURNAL_STREAM")) old_ = old;
    if (value) {
      ::setenv("JOURNAL_STREAM", value->c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
  }
  // An old value that was empty is set again as empty, and only a variable that was unset before
  // is removed.
  ~JournalStream() {
    if (old_) {
      ::setenv("JOURNAL_STREAM", old_->c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
  }

 private:
  std::optional<std::string> old_;
};

// The time is the one part of a line a test cannot fix.
std::string withoutTime(const std::string& text) {
  static const std::regex time{R"(time="[^"]*")"};
  return std::regex_replace(text, time, "time=T");
}

class Journal : public ::testing::Test {
 protected:
  // The reset comes before the fixture's members are destroyed, so the logger has let go of the
  // test's descriptors by the time the output files go away.
  void TearDown() override { testing::Reset(); }

  quillon::testing::TempDir dir_;
  OutputFile out_{dir_ / "stdout"};
  OutputFile err_{dir_ / "stderr"};
};

TEST_F(Journal, StreamIsNamedByDeviceAndInodeInDecimal) {
  const std::string id = streamId(out_.fd());
  const auto colon = id.find(':');
  const std::string device = id.substr(0, colon);
  const std::string inode = id.substr(colon + 1);
  // Only the exact text matches. A neighbouring inode or device, another open file, a missing
  // part, a sign, a space or anything after the number makes it false, and so do an empty and an
  // unset variable.
  const struct {
    std::optional<std::string> value;
    bool journal;
  } cases[] = {
      {id, true},
      {std::nullopt, false},
      {"", false},
      {streamId(out_.fd(), 1), false},
      {streamId(err_.fd()), false},
      {fmt::format("{}:{}", std::stoull(device) + 1, inode), false},
      {id + ":", false},
      {id + "x", false},
      {" " + id, false},
      {device + ":", false},
      {":" + inode, false},
      {device + inode, false},
      {"-" + id, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    EXPECT_EQ(IsJournalStream(out_.fd(), c.value ? c.value->c_str() : nullptr), c.journal);
  }
  // A descriptor that isn't open can't be the journal, even when the name itself is well formed.
  EXPECT_FALSE(IsJournalStream(-1, id.c_str()));
}

TEST_F(Journal, EachLineToTheJournalStartsWithItsPriorityAndIsOtherwiseUnchanged) {
  // The levels map onto syslog priorities, where a smaller number is more urgent. Debug and trace
  // share 7, the lowest one there is.
  const struct {
    Level level;
    std::string_view prefix;
  } priorities[] = {
      {Level::Panic, "<0>"}, {Level::Fatal, "<2>"}, {Level::Error, "<3>"}, {Level::Warning, "<4>"},
      {Level::Info, "<6>"},  {Level::Debug, "<7>"}, {Level::Trace, "<7>"},
  };
  // A level added to kAllLevels but not to this table fails here instead of going untested.
  ASSERT_EQ(std::size(priorities), std::size(kAllLevels));
  // Writing to a descriptor opened for reading fails with EBADF, which gives the broken sink below
  // a failure that can be repeated.
  const int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);

  enum class Names { Stdout, Stderr, Other, Unset };
  // The prefix is decided for each output by itself, so naming one must leave the other bare.
  // Other names an open file that neither output uses, so no line gets a prefix.
  for (const Names names : {Names::Stdout, Names::Stderr, Names::Other, Names::Unset}) {
    SCOPED_TRACE(static_cast<int>(names));
    OutputFile out{dir_ / "out"};
    OutputFile err{dir_ / "err"};
    const std::optional<std::string> value =
        names == Names::Stdout   ? std::optional{streamId(out.fd())}
        : names == Names::Stderr ? std::optional{streamId(err.fd())}
        : names == Names::Other  ? std::optional{streamId(out_.fd())}
                                 : std::nullopt;
    const JournalStream journal{value};
    testing::Reset(out.fd(), err.fd());
    SetLevel(Level::Trace);
    // Standard output's sink, and the primary output on standard error as
    // before the set-up: every record reaches both.
    AttachSink(MakeStdoutSink(Level::Trace));
    for (const auto& p : priorities)
      Emit(p.level, "record", std::nullopt);
    WarnOnStandardError("warned");
    WriteStandardError(Level::Warning,
                       "log file app.log: lines dropped: no space left on device\n");
    WriteStandardError(Level::Info, "log file app.log: writing again\n");
    // The broken sink is attached after the other records, so just the last one fails. Its failure
    // line comes before that record on standard error, because the sinks run before the primary
    // output.
    AttachSink(Sink::ToDescriptor(Level::Trace, readOnly, "broken"));
    ErrorWith("invalid message size", "Handler reported an error");

    const auto prefixed = [](bool journal, std::string_view prefix) {
      return journal ? std::string{prefix} : std::string{};
    };
    const bool toOut = names == Names::Stdout;
    const bool toErr = names == Names::Stderr;
    std::string wantOut;
    std::string wantErr;
    for (const auto& p : priorities) {
      const std::string line = fmt::format("time=T level={} msg=record\n", LevelName(p.level));
      wantOut += prefixed(toOut, p.prefix) + line;
      wantErr += prefixed(toErr, p.prefix) + line;
    }
    wantErr += prefixed(toErr, "<4>") + "time=T level=warning msg=warned\n" +
               prefixed(toErr, "<4>") +
               "log file app.log: lines dropped: no space left on device\n" +
               prefixed(toErr, "<6>") + "log file app.log: writing again\n";
    const std::string error =
        "time=T level=error msg=\"Handler reported an error\" error=\"invalid message size\"\n";
    wantOut += prefixed(toOut, "<3>") + error;
    wantErr += prefixed(toErr, "<3>") + "Failed to fire hook: write broken: bad file descriptor\n" +
               prefixed(toErr, "<3>") + error;
    EXPECT_EQ(withoutTime(out.read()), wantOut);
    EXPECT_EQ(withoutTime(err.read()), wantErr);
  }
  ::close(readOnly);
}

TEST(JournalDeathTest, StopTextIsAnError) {
  // The threadsafe style starts the test program again for the child. The stream name is worked
  // out inside the statement, because the child's own standard error is the one that has to match.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("JOURNAL_STREAM", streamId(STDERR_FILENO).c_str(), 1);
        testing::Reset();
        Stop("unable to read configuration file");
      },
      ::testing::ExitedWithCode(2), "^<3>unable to read configuration file\n$");
}

}  // namespace
}  // namespace quillon::log
