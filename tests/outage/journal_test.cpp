#include "outage/journal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace quillon::outage {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Delivery = morvel::Backlog::Delivery;
using Removal = morvel::Backlog::Removal;

enum class Looks { Healthy, Fault, Offline };

// A report whose body names its time, so that tests tell them apart by it.
morvel::DeviceStatus report(std::optional<health::Kind> kind, Looks looks, const std::string& time,
                            int lifeSign = 1) {
  morvel::Device device{"CCTV", looks != Looks::Offline, std::vector<morvel::DeviceProperty>{}};
  if (looks != Looks::Offline) {
    device.Properties->push_back({"ETH_CCTV_SystemLifeSign", true, std::to_string(lifeSign), time});
    device.Properties->push_back({"ETH_CCTV_DIAG_CAM_mBvk1_FCamCom_Fault", true,
                                  looks == Looks::Fault ? "true" : "false", time});
  }
  return {.Header = {"1234", time},
          .Device = std::vector<morvel::Device>{std::move(device)},
          .Kind = kind};
}

class JournalTest : public ::testing::Test {
 protected:
  std::unique_ptr<Journal> open(std::int64_t maxReports = 1000, std::int64_t maxAgeInHours = 24) {
    return Journal::Open({dir, maxAgeInHours, maxReports}, counters,
                         {[this] { return steady; }, [this] { return wall; }});
  }
  // Not accepted, and so kept when a change.
  void fail(Journal& journal, Looks looks, const std::string& time,
            health::Kind kind = health::Kind::Diag) {
    journal.Settled(report(kind, looks, time), Delivery::NotAccepted);
  }
  // The times of the held reports, oldest first; sends them all.
  static std::vector<std::string> drain(Journal& journal) {
    std::vector<std::string> times;
    while (const auto body = journal.Oldest()) {
      const auto at = body->find("\"timeOfGeneration\":\"") + 20;
      times.emplace_back(body->substr(at, body->find('"', at) - at));
      journal.RemoveOldest(Removal::Accepted);
    }
    return times;
  }
  std::string file() const { return dir + "/outage.journal"; }
  health::JournalCounts counts() const {
    return counters.Take().journal.value_or(health::JournalCounts{});
  }
  bool warned(const std::string& part) const {
    for (const auto& r : log.records())
      if (r.level == log::Level::Warning && r.message.find(part) != std::string::npos) return true;
    return false;
  }

  testing::TempDir tmp;
  std::string dir = (tmp / "journal").string();
  health::Counters counters;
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
  EXPECT_EQ(counts().oldest, steady);
  ASSERT_TRUE(journal->Oldest());
  EXPECT_THAT(std::string{*journal->Oldest()}, HasSubstr("\"timeOfGeneration\":\"a\""));
  // The body as it was made, byte for byte.
  EXPECT_EQ(*journal->Oldest(), morvel::ToJson(report(health::Kind::Diag, Looks::Fault, "a")));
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
    journal->RemoveOldest(Removal::Accepted);  // c is gone
  }
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  auto journal = open();
  EXPECT_EQ(counts().held, 2u);
  EXPECT_TRUE(log.waitForMessage("outage journal " + file() + ": 2 reports to send again", 0ms));
  // The newest kept of each kind is its last state: the same again is no change.
  fail(*journal, Looks::Healthy, "e2");
  fail(*journal, Looks::Healthy, "s2", health::Kind::Swv);
  fail(*journal, Looks::Fault, "f");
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
    out << std::string{"\x64\0\0\0\1\2\3\4", 8} << "0123456789";
  }
  open().reset();
  EXPECT_TRUE(warned("torn at byte " + std::to_string(whole)));
  EXPECT_EQ(counts().held, 3u);
  EXPECT_EQ(std::filesystem::file_size(file()), whole);  // rewritten without it
  // A flipped bit inside b's body.
  {
    std::string bytes = testing::ReadFile(file());
    const auto at = bytes.find("\"timeOfGeneration\":\"b\"");
    ASSERT_NE(at, std::string::npos);
    bytes[at + 20] = 'x';
    testing::WriteFile(file(), bytes);
  }
  log.clear();
  auto journal = open();
  EXPECT_TRUE(warned("1 damaged record dropped"));
  EXPECT_EQ(counts().dropped, 1u);
  EXPECT_EQ(drain(*journal), (std::vector<std::string>{"a", "c"}));
}

TEST_F(JournalTest, GarbageOrAnUnwritableFileIsWarnedAndTheJournalGoesOnInMemory) {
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
  testing::WriteFile(tmp / "file", "");
  dir = (tmp / "file" / "journal").string();
  EXPECT_EQ(open(), nullptr);
  EXPECT_TRUE(warned("cannot create the outage journal's directory " + dir));
}

TEST_F(JournalTest, HoldsAtMostMaxReportsTheOldestGoingFirst) {
  {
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
    ASSERT_TRUE(journal->Oldest());
    EXPECT_THAT(std::string{*journal->Oldest()}, HasSubstr("\"b\""));
    EXPECT_EQ(counts().oldest, steady - 21min);
    EXPECT_EQ(counts().dropped, 1u);
    EXPECT_EQ(counts().held, 1u);
    wall += 1h + 21min;
  }
  // b was made 21 min ago by the wall clock; the new run's monotonic clock starts elsewhere.
  steady = std::chrono::steady_clock::time_point{5h};
  {
    auto journal = open(1000, 1);
    EXPECT_EQ(counts().oldest, steady - 21min);
    steady += 38min;
    EXPECT_TRUE(journal->Oldest());
    steady += 2min;
    EXPECT_FALSE(journal->Oldest());
    EXPECT_EQ(counts().dropped, 2u);
    // b never reached the back end: the same state again is kept.
    fail(*journal, Looks::Healthy, "c");
    EXPECT_EQ(journal->Held(), 1u);
  }
  wall += 2h;
  auto journal = open(1000, 1);
  EXPECT_EQ(journal->Held(), 0u);
  EXPECT_EQ(counts().dropped, 3u);
}

}  // namespace
}  // namespace quillon::outage
