/*
 * Checks how the rolling stock's unit number and train type are read from two environment
 * variables, at every call rather than once. The tests set or clear the variable they need
 * themselves, and the fixture removes both afterwards so that no value leaks into the next test.
 */
#include "rs/rs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quillon::rs {
namespace {

class Environment : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("VARN_RSU_NR");
    ::unsetenv("VARN_RSU_ZKR_TYPE");
  }
};

TEST_F(Environment, TrainTypeIsUpperCasedAtEveryCall) {
  struct Case {
    const char* value;
    const char* expected;
  };
  // Non-ASCII letters are raised too, but "ß" stays and the stray byte 0xff passes through. That
  // literal is split because "\xffb" would be read as one longer hex escape.
  for (const Case& c :
       {Case{"KOLT48B", "KOLT48B"}, Case{"kolt48b", "KOLT48B"}, Case{"", ""},
        Case{" kolt48b ", " KOLT48B "}, Case{"költ", "KÖLT"}, Case{"straße", "STRAßE"},
        Case{"a\xff"
             "b",
             "A\xff"
             "B"}}) {
    ::setenv("VARN_RSU_ZKR_TYPE", c.value, 1);
    EXPECT_EQ(GetRollingStockTrainType(), c.expected) << c.value;
  }
}

TEST_F(Environment, UnitNumberIsTakenUnchangedAtEveryCall) {
  for (const char* value : {"9999", "", " 12a ", "x&y"}) {
    ::setenv("VARN_RSU_NR", value, 1);
    EXPECT_EQ(GetRollingStockNumber(), value);
    EXPECT_EQ(LookupRollingStockNumber(), value);
  }
  ::unsetenv("VARN_RSU_NR");
  EXPECT_EQ(LookupRollingStockNumber(), std::nullopt);
}

TEST_F(Environment, UndefinedUnitNumberStopsWithStatus2) {
  ::unsetenv("VARN_RSU_NR");
  // Runs in a child process, whose standard error must match the pattern.
  EXPECT_EXIT(GetRollingStockNumber(), ::testing::ExitedWithCode(2), "^No VARN_RSU_NR defined\n$");
}

TEST_F(Environment, UndefinedTrainTypeEndsWithStatus1) {
  ::unsetenv("VARN_RSU_ZKR_TYPE");
  EXPECT_EXIT(GetRollingStockTrainType(), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace quillon::rs
