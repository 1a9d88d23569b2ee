#include "platform/http_limits.hpp"

#include <gtest/gtest.h>

#include "test_util.hpp"

namespace limits = varnelo::platform::http_limits;
using varnelo::test::ScopedEnv;

// The time limits share one reading of their variables; the total limit stands for them all.
TEST(HttpLimits, TotalTimeOutIsAWholeNumberOfSecondsFrom1To3600ElseTheDefault) {
  struct Case {
    const char* value;
    long seconds;
  };
  const Case cases[] = {
      {"1", 1}, {"3600", 3600}, {"45", 45}, {"", 300}, {"0", 300}, {"-5", 300},
      {"3601", 300}, {"12s", 300}, {" 5", 300}, {"2.5", 300}, {"99999999999999999999", 300},
  };
  ScopedEnv env;
  for (const Case& c : cases) {
    env.set(limits::kHttpTotalTimeoutVar, c.value);
    EXPECT_EQ(limits::http_total_timeout_seconds(), c.seconds) << '"' << c.value << '"';
  }
  env.unset(limits::kHttpTotalTimeoutVar);
  EXPECT_EQ(limits::http_total_timeout_seconds(), 300);
}
