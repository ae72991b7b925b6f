#include "health/health.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quillon::health {
namespace {

using namespace std::chrono_literals;

TEST(Health, AnswersAreSortedAndTheLastOneKept) {
  Counters counters;
  const Clock::time_point t0{};
  struct Step {
    std::optional<long> answer;
    Clock::time_point at;
    std::string text;  // the status at t0 + 10 s after this answer
  };
  const Step steps[] = {
      {204, t0 + 1s,
       "delivered 1, refused 0, failed 0 since start; last delivery 9 s ago; last answer 204"},
      {200, t0 + 4s,
       "delivered 2, refused 0, failed 0 since start; last delivery 6 s ago; last answer 200"},
      {500, t0 + 5s,
       "delivered 2, refused 1, failed 0 since start; last delivery 6 s ago; last answer 500"},
      {201, t0 + 6s,
       "delivered 2, refused 2, failed 0 since start; last delivery 6 s ago; last answer 201"},
      {std::nullopt, t0 + 7s,
       "delivered 2, refused 2, failed 1 since start; last delivery 6 s ago; last answer none (no "
       "response)"},
  };
  EXPECT_EQ(StatusText(counters.Take(), t0),
            "delivered 0, refused 0, failed 0 since start; no delivery yet; no report sent yet");
  for (const Step& step : steps) {
    counters.RecordAnswer(step.answer, step.at);
    EXPECT_EQ(StatusText(counters.Take(), t0 + 10s), step.text);
  }
}

TEST(Health, FailuresOnlyMeanNoDeliveryYet) {
  Counters counters;
  counters.RecordAnswer(std::nullopt);
  EXPECT_EQ(StatusText(counters.Take(), Clock::now()),
            "delivered 0, refused 0, failed 1 since start; no delivery yet; last answer none (no "
            "response)");
}

TEST(Health, CountsFromManyThreadsAddUp) {
  Counters counters;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&counters, t] {
        for (int i = 0; i < 1000; ++i)
          counters.RecordAnswer(t == 0 ? std::nullopt : std::optional<long>{t == 1 ? 204 : 404});
      });
  }
  const Snapshot s = counters.Take();
  EXPECT_EQ(s.failed, 1000u);
  EXPECT_EQ(s.delivered, 1000u);
  EXPECT_EQ(s.refused, 2000u);
}

}  // namespace
}  // namespace quillon::health
