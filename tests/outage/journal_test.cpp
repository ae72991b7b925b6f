/*
 * Drives the outage journal through its public calls, with clocks the tests set by hand, and
 * checks which reports it holds, in what order they come out and what it counts, warns of and
 * leaves on disk. Reports go in through Settled and come out through Oldest and RemoveOldest. A
 * restart is played by destroying one Journal and opening another on the same directory, while
 * counters, clocks and log capture live on in the fixture, so counts add up over the restarts
 * within a test. Damage is done to the file between two such runs.
 */
#include "outage/journal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "outage/state.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quillon::outage {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Delivery = morvel::Backlog::Delivery;
using Removal = morvel::Backlog::Removal;

// Healthy and Fault differ in the value of a single flag. Offline means an unavailable device with
// an empty property list.
enum class Looks { Healthy, Fault, Offline };
// What spoilFrame does with the frame's head. Kept leaves length and CRC as they were, so the CRC
// exposes the change. Matched recomputes both, so that the damage can only be found by unpacking.
enum class Checksum { Kept, Matched };

// Least significant byte first, as the journal's file stores its lengths and checksums: 100 gives
// the bytes 64 00 00 00 in hex. Bits above the 32nd are lost.
std::string littleEndian32(std::size_t value) {
  std::string out;
  for (int shift = 0; shift < 32; shift += 8)
    out += static_cast<char>((value >> shift) & 0xff);
  return out;
}

// A report whose body names its time, so that tests tell them apart by it.
morvel::DeviceStatus report(std::optional<health::Kind> kind, Looks looks, const std::string& time,
                            int lifeSign = 1) {
  // Offline too has a property vector, an empty one and not a null one, so a caller may push into
  // it.
  morvel::Device device{"CCTV", looks != Looks::Offline, std::vector<morvel::DeviceProperty>{}};
  if (looks != Looks::Offline) {
    // The life sign is put in so that tests can change it alone: it differs between reports that
    // must still count as the same state.
    device.Properties->push_back({"ETH_CCTV_SystemLifeSign", true, std::to_string(lifeSign), time});
    device.Properties->push_back({"ETH_CCTV_DIAG_CAM_mBvk1_FCamCom_Fault", true,
                                  looks == Looks::Fault ? "true" : "false", time});
  }
  return {.Header = {"1234", time},
          .Device = std::vector<morvel::Device>{std::move(device)},
          .Kind = kind};
}

// Journals are locals of the test bodies and so die before the fixture, which they need: their
// clock callbacks read its members through `this`.
class JournalTest : public ::testing::Test {
 protected:
  // The parameters stand in the other order than in the options: open(3) limits the reports to 3,
  // open(1000, 1) their age to one hour. The clock callbacks read `steady` and `wall` at the time
  // of the call, so a test moves an open journal's time by assigning to them.
  std::unique_ptr<Journal> open(std::int64_t maxReports = 1000, std::int64_t maxAgeInHours = 24) {
    return Journal::Open({dir, maxAgeInHours, maxReports}, counters,
                         {[this] { return steady; }, [this] { return wall; }});
  }
  // Not accepted, and so kept when a change.
  void fail(Journal& journal, Looks looks, const std::string& time,
            health::Kind kind = health::Kind::Diag) {
    // A report that looks like the last one of its kind is not kept, so callers that want several
    // held alternate between Fault and Healthy.
    journal.Settled(report(kind, looks, time), Delivery::NotAccepted);
  }
  // The times of the held reports, oldest first; sends them all.
  static std::vector<std::string> drain(Journal& journal) {
    std::vector<std::string> times;
    while (const auto body = journal.Oldest()) {
      // 20 is the length of the searched text, quotes and colon included, so `at` is the first
      // character of the time itself.
      const auto at = body->find("\"timeOfGeneration\":\"") + 20;
      times.emplace_back(body->substr(at, body->find('"', at) - at));
      journal.RemoveOldest(Removal::Accepted);
    }
    return times;
  }
  // Follows `dir`, and so a test that points `dir` elsewhere.
  std::string file() const { return dir + "/outage.journal"; }
  // Changes the payload of the file's frame `n` (0 the first); with
  // Checksum::Matched its head is made to fit the change.
  void spoilFrame(std::size_t n, const std::function<void(std::string&)>& change,
                  Checksum checksum) const {
    // Works on a copy of the whole file, which is written back at the end. The callers have closed
    // their journal by then and open a new one to read the result.
    std::string bytes = testing::ReadFile(file());
    std::size_t at = std::string_view{"quillon outage journal 1\n"}.size();
    // A frame is 4 bytes of length, 4 bytes of CRC-32 and then the payload, the length counting
    // the payload alone.
    const auto sizeAt = [&](std::size_t offset) {
      std::size_t size = 0;
      // Goes from the last byte to the first, as the lowest comes first in the file. The cast to
      // unsigned char keeps bytes from 0x80 up from being sign-extended into the result.
      for (std::size_t i = 4; i-- > 0;)
        size = (size << 8) | static_cast<unsigned char>(bytes[offset + i]);
      return size;
    };
    // Skips the n frames before the wanted one, each by its 8 bytes of head and its stated length.
    for (std::size_t i = 0; i < n; ++i)
      at += 8 + sizeAt(at);
    // A fatal failure leaves this function only. The caller goes on unless it wraps the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_LT(at + 8, bytes.size());
    std::string payload = bytes.substr(at + 8, sizeAt(at));
    std::string head = bytes.substr(at, 8);
    change(payload);
    if (checksum == Checksum::Matched)
      head = littleEndian32(payload.size()) +
             littleEndian32(::crc32(0L, reinterpret_cast<const Bytef*>(payload.data()),
                                    static_cast<uInt>(payload.size())));
    // sizeAt still reads the old length here, as `bytes` is not changed yet, so the whole old
    // frame is replaced even when the new payload is longer or shorter. The frames after it move
    // along unharmed.
    bytes.replace(at, 8 + sizeAt(at), head + payload);
    testing::WriteFile(file(), bytes);
  }
  // All zero when no journal counts are there. Reading does not reset them: tests read the same
  // total repeatedly.
  health::JournalCounts counts() const {
    return counters.Take().journal.value_or(health::JournalCounts{});
  }
  // Searches all that was captured since the last clear(), so a test that reopens a journal clears
  // the log first, lest an earlier warning answer for a later one.
  bool warned(const std::string& part) const {
    for (const auto& r : log.records())
      if (r.level == log::Level::Warning && r.message.find(part) != std::string::npos) return true;
    return false;
  }

  // Must stay declared before `dir`, which is initialised from it.
  testing::TempDir tmp;
  std::string dir = (tmp / "journal").string();
  health::Counters counters;
  // Both clocks stand still until a test moves them, and apart from each other, so that it shows
  // which one an age is taken from.
  std::chrono::steady_clock::time_point steady{100h};
  std::chrono::system_clock::time_point wall{
      std::chrono::sys_days{std::chrono::January / 3 / 2027}};
  testing::LogCapture log{log::Level::Info};
};

TEST_F(JournalTest, KeepsEachChangeOfItsKindSinceTheLastAcceptedOrKept) {
  const auto journal = open();
  ASSERT_NE(journal, nullptr);
  const auto diag = health::Kind::Diag;
  const auto swv = health::Kind::Swv;
  // The steps build on each other: whether one is kept depends on the last state of its kind that
  // earlier steps left. Kept in the end are t2, t4, t6 and t7.
  const struct {
    std::optional<health::Kind> kind;
    Looks looks;
    int lifeSign;
    Delivery delivery;
    bool kept;
  } steps[] = {
      {diag, Looks::Healthy, 1, Delivery::Accepted, false},
      {diag, Looks::Healthy, 2, Delivery::NotAccepted, false},  // as accepted, life sign aside
      {diag, Looks::Fault, 3, Delivery::NotAccepted, true},     // one flag
      {diag, Looks::Fault, 4, Delivery::NotAccepted, false},    // as kept
      {swv, Looks::Healthy, 1, Delivery::NotAccepted, true},    // its first state not known
      {swv, Looks::Healthy, 1, Delivery::NotAccepted, false},
      {diag, Looks::Healthy, 5, Delivery::NotAccepted, true},  // the other kind's aside
      {diag, Looks::Offline, 0, Delivery::NotAccepted, true},  // availability
      {swv, Looks::Offline, 0, Delivery::Accepted, false},
      {swv, Looks::Offline, 0, Delivery::NotAccepted, false},
      {std::nullopt, Looks::Fault, 6, Delivery::NotAccepted, false},  // of no kind
  };
  std::vector<std::string> kept;
  int step = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(step);
    const std::string time = "t" + std::to_string(step++);
    journal->Settled(report(s.kind, s.looks, time, s.lifeSign), s.delivery);
    if (s.kept) kept.push_back(time);
    // Checked after every step, so that a report wrongly kept or left out is found at its own step
    // and not only in the final drain.
    EXPECT_EQ(journal->Held(), kept.size());
  }
  EXPECT_EQ(drain(*journal), kept);
  EXPECT_EQ(counts().held, 0u);
}

TEST_F(JournalTest, ReplaysOldestFirstAndCountsWhatIsRefused) {
  auto journal = open();
  fail(*journal, Looks::Fault, "a");
  fail(*journal, Looks::Healthy, "b");
  fail(*journal, Looks::Fault, "c");
  EXPECT_EQ(counts().held, 3u);
  // The clock has not moved since "a" was made, so its time is still now.
  EXPECT_EQ(counts().oldest, steady);
  ASSERT_TRUE(journal->Oldest());
  EXPECT_THAT(std::string{*journal->Oldest()}, HasSubstr("\"timeOfGeneration\":\"a\""));
  // The body as it was made, byte for byte.
  EXPECT_EQ(*journal->Oldest(), morvel::ToJson(report(health::Kind::Diag, Looks::Fault, "a")));
  // A refused report leaves the journal as an accepted one does, but is counted as rejected, and
  // not as dropped.
  journal->RemoveOldest(Removal::Refused);
  EXPECT_EQ(counts().rejected, 1u);
  EXPECT_EQ(drain(*journal), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(counts().held, 0u);
  EXPECT_EQ(counts().rejected, 1u);
  EXPECT_EQ(counts().dropped, 0u);
  // Emptied, the file is rewritten down to its first bytes.
  EXPECT_EQ(std::filesystem::file_size(file()),
            std::string_view{"quillon outage journal 1\n"}.size());
}

TEST_F(JournalTest, SurvivesARestartWithTheLastStateOfEachKind) {
  {
    auto journal = open();
    fail(*journal, Looks::Fault, "c");
    fail(*journal, Looks::Healthy, "e");
    fail(*journal, Looks::Healthy, "s", health::Kind::Swv);
    // The removal has to reach the file as well: the next run finds 2 reports, not 3.
    journal->RemoveOldest(Removal::Accepted);  // c is gone
  }
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  auto journal = open();
  EXPECT_EQ(counts().held, 2u);
  // With no time to wait, the message must have been logged by the time Open returned.
  EXPECT_TRUE(log.waitForMessage("outage journal " + file() + ": 2 reports to send again", 0ms));
  // The newest kept of each kind is its last state: the same again is no change.
  fail(*journal, Looks::Healthy, "e2");
  fail(*journal, Looks::Healthy, "s2", health::Kind::Swv);
  fail(*journal, Looks::Fault, "f");
  // Closes the first journal before the second opens the file. Assigning alone would run open()
  // while the old one was still alive.
  journal.reset();
  journal = open();
  EXPECT_EQ(drain(*journal), (std::vector<std::string>{"e", "s", "f"}));
}

TEST_F(JournalTest, DropsATornTailAndNeverGivesADamagedRecord) {
  {
    auto journal = open();
    fail(*journal, Looks::Fault, "a");
    fail(*journal, Looks::Healthy, "b");
    fail(*journal, Looks::Fault, "c");
  }
  const auto whole = std::filesystem::file_size(file());
  // Power lost in the middle of an append: a frame head for 100 bytes, 10 of them there.
  {
    std::ofstream out{file(), std::ios::app | std::ios::binary};
    // The explicit length 8 is needed, since the literal holds zero bytes and would otherwise end
    // at the first. Its first four bytes state 100.
    out << std::string{"\x64\0\0\0\1\2\3\4", 8} << "0123456789";
  }
  // Opening alone must find the torn tail and rewrite the file; no report is settled in between.
  open().reset();
  EXPECT_TRUE(warned("torn at byte " + std::to_string(whole)));
  EXPECT_EQ(counts().held, 3u);
  EXPECT_EQ(std::filesystem::file_size(file()), whole);  // rewritten without it
  // A flipped bit inside b's packed bytes.
  spoilFrame(
      1, [](std::string& payload) { payload[payload.size() / 2] ^= 0x08; }, Checksum::Kept);
  log.clear();
  auto journal = open();
  EXPECT_TRUE(warned("1 damaged record dropped"));
  // Only the damaged record counts as dropped; the torn tail before it added nothing.
  EXPECT_EQ(counts().dropped, 1u);
  EXPECT_EQ(drain(*journal), (std::vector<std::string>{"a", "c"}));
}

// Bytes that pass the checksum but do not unpack to the report they say are
// no report either: written wrong, or by an earlier form of the journal.
TEST_F(JournalTest, ACheckedRecordThatDoesNotUnpackIsDamagedAndNeverSent) {
  // A report's payload: type, sequence, kind, time made, unpacked length, packed bytes.
  constexpr std::size_t kLengthAt = 1 + 8 + 1 + 8;
  // The length sits at byte 18 of the payload and the packed bytes start at 22.
  constexpr std::size_t kPackedAt = kLengthAt + 4;
  const auto statedLength = [](std::string& payload, int by) {
    std::size_t length = 0;
    for (std::size_t i = 4; i-- > 0;)
      length = (length << 8) | static_cast<unsigned char>(payload[kLengthAt + i]);
    payload.replace(kLengthAt, 4, littleEndian32(length + by));
  };
  const auto b = report(health::Kind::Diag, Looks::Healthy, "b");
  const struct {
    const char* name;
    std::function<void(std::string&)> change;
  } cases[] = {
      {"a packed byte altered",
       [](std::string& p) { p[kPackedAt + (p.size() - kPackedAt) / 2] ^= 0x01; }},
      {"the packed bytes cut short", [](std::string& p) { p.resize(p.size() - 1); }},
      {"packed bytes appended", [](std::string& p) { p += p.substr(kPackedAt); }},
      {"a longer length stated", [&](std::string& p) { statedLength(p, 1); }},
      {"a shorter length stated", [&](std::string& p) { statedLength(p, -1); }},
      {"the unpacked form",
       [&](std::string& p) {
         // Keeps sequence, kind and time, bytes 1 to 17, but puts the state's length, the state
         // and the JSON as plain text where the unpacked length and packed bytes stood.
         const std::string state = StateOf(b);
         p = 'R' + p.substr(1, kLengthAt - 1) + littleEndian32(state.size()) + state +
             morvel::ToJson(b);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    {
      auto journal = open();
      fail(*journal, Looks::Fault, "a");
      journal->Settled(b, Delivery::NotAccepted);
      fail(*journal, Looks::Fault, "c");
    }
    ASSERT_NO_FATAL_FAILURE(spoilFrame(1, c.change, Checksum::Matched));
    log.clear();
    // The counters outlive the cases, so each one checks the increase over what the cases before
    // it left.
    const auto dropped = counts().dropped;
    auto journal = open();
    EXPECT_TRUE(warned("1 damaged record dropped"));
    EXPECT_EQ(counts().dropped, dropped + 1);
    EXPECT_EQ(drain(*journal), (std::vector<std::string>{"a", "c"}));
  }
}

// What can be kept does not depend on how well it compresses.
TEST_F(JournalTest, BoundsARecordByItsUnpackedSize) {
  // A run of one letter packs to very little, so a limit on the packed size would let both
  // through. Unpacked, the values alone take 51200 and 81920 bytes.
  const struct {
    std::size_t valueSize;  // counted twice unpacked, in the state and in the body
    bool kept;
  } cases[] = {{25 * 1024, true}, {40 * 1024, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.valueSize);
    std::filesystem::remove_all(dir);
    log.clear();
    auto made = report(health::Kind::Diag, Looks::Fault, "a");
    made.Device->front().Properties->push_back(
        {"ETH_CCTV_Note", true, std::string(c.valueSize, 'x'), "a"});
    auto journal = open();
    journal->Settled(made, Delivery::NotAccepted);
    EXPECT_EQ(warned("the report made at a is too long to keep"), !c.kept);
    // Reopened so that the report is read back from the file, not from the first journal's memory.
    journal.reset();
    journal = open();
    ASSERT_EQ(journal->Held(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(journal->Oldest(), morvel::ToJson(made));
    }
  }
}

TEST_F(JournalTest, GarbageOrAnUnwritableFileIsWarnedAndTheJournalGoesOnInMemory) {
  // 64 bytes of 0xff state a frame length of 4294967295, right after the 25 bytes of a valid file
  // start. The directory stands at the file's own path, so the file cannot be opened for writing.
  const struct {
    const char* name;
    std::function<void()> spoil;
    const char* warning;
  } cases[] = {
      {"garbage", [&] { testing::WriteFile(file(), std::string(5000, '\x7f')); },
       "it is no outage journal: dropped whole"},
      {"a frame longer than any",
       [&] { testing::WriteFile(file(), "quillon outage journal 1\n" + std::string(64, '\xff')); },
       "garbled from byte 25"},
      {"no file but a directory", [&] { std::filesystem::create_directories(file()); },
       "reports are held in memory until it can be written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    c.spoil();
    log.clear();
    auto journal = open();
    ASSERT_NE(journal, nullptr);
    EXPECT_TRUE(warned(c.warning));
    EXPECT_EQ(journal->Held(), 0u);
    fail(*journal, Looks::Fault, "a");
    fail(*journal, Looks::Healthy, "b");
    EXPECT_EQ(drain(*journal), (std::vector<std::string>{"a", "b"}));
  }
}

TEST_F(JournalTest, WithoutItsDirectoryThereIsNoJournal) {
  // A plain file stands where the parent directory should be, so creating the directory fails
  // whatever rights the tests run with.
  testing::WriteFile(tmp / "file", "");
  dir = (tmp / "file" / "journal").string();
  EXPECT_EQ(open(), nullptr);
  EXPECT_TRUE(warned("cannot create the outage journal's directory " + dir));
}

TEST_F(JournalTest, HoldsAtMostMaxReportsTheOldestGoingFirst) {
  {
    // The looks alternate, so all five count as changes. Holding 3 drops 1 and 2, and the
    // reopening with 2 drops 3 as well, which makes the total 3.
    auto journal = open(3);
    for (const char* time : {"1", "2", "3", "4", "5"})
      fail(*journal,
           std::string{time} == "2" || std::string{time} == "4" ? Looks::Healthy : Looks::Fault,
           time);
    EXPECT_EQ(counts().dropped, 2u);
    EXPECT_EQ(counts().held, 3u);
  }
  // Fewer allowed at the next start: the oldest go there too.
  auto journal = open(2);
  EXPECT_EQ(counts().dropped, 3u);
  EXPECT_EQ(drain(*journal), (std::vector<std::string>{"4", "5"}));
}

TEST_F(JournalTest, AgesByTheMonotonicClockAndAcrossARestartByTheWallClock) {
  {
    auto journal = open(1000, 1);
    fail(*journal, Looks::Fault, "a");
    steady += 40min;
    wall += 40min;
    fail(*journal, Looks::Healthy, "b");
    // The wall clock steps back an hour: ages within a run do not care.
    wall -= 1h;
    steady += 21min;
    // This call is what drops "a", by now 61 minutes old and over the hour; "b" is 21 minutes old.
    // The counts below are right only after it.
    ASSERT_TRUE(journal->Oldest());
    EXPECT_THAT(std::string{*journal->Oldest()}, HasSubstr("\"b\""));
    EXPECT_EQ(counts().oldest, steady - 21min);
    EXPECT_EQ(counts().dropped, 1u);
    EXPECT_EQ(counts().held, 1u);
    // Makes up for the step back and adds the 21 minutes, so that the wall clock too puts "b" 21
    // minutes in the past.
    wall += 1h + 21min;
  }
  // b was made 21 min ago by the wall clock; the new run's monotonic clock starts elsewhere.
  steady = std::chrono::steady_clock::time_point{5h};
  {
    auto journal = open(1000, 1);
    EXPECT_EQ(counts().oldest, steady - 21min);
    // 21 and 38 make 59 minutes, still within the hour; the 2 more below make 61.
    steady += 38min;
    EXPECT_TRUE(journal->Oldest());
    steady += 2min;
    EXPECT_FALSE(journal->Oldest());
    EXPECT_EQ(counts().dropped, 2u);
    // b never reached the back end: the same state again is kept.
    fail(*journal, Looks::Healthy, "c");
    EXPECT_EQ(journal->Held(), 1u);
  }
  // "c" is now two hours old by the wall clock alone, and is gone as soon as the journal opens.
  wall += 2h;
  auto journal = open(1000, 1);
  EXPECT_EQ(journal->Held(), 0u);
  EXPECT_EQ(counts().dropped, 3u);
}

}  // namespace
}  // namespace quillon::outage
