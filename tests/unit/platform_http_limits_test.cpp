/*
 * Checks read_limits, which builds the connect, stall, total and credential-process time limits
 * from an env::Lookup. lookup_of turns a fixed map into such a lookup, so each case sets exactly
 * the variables it names and no others.
 */
#include "platform/http_limits.hpp"

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace limits = varnelo::platform::http_limits;

namespace {

varnelo::platform::env::Lookup lookup_of(std::map<std::string, std::string> values) {
  // The map is moved into the lambda, so the Lookup owns its values and stays valid after the
  // caller's argument is gone.
  return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// The time limits share one reading of their variables; the total limit stands for them all.
TEST(HttpLimits, TotalTimeOutIsAWholeNumberOfSecondsFrom1To3600ElseTheDefault) {
  struct Case {
    const char* value;
    long seconds;
  };
  // Only plain decimal digits from 1 to 3600 are taken. Everything else falls back to 300: empty,
  // zero, a sign, 3601, a unit suffix, a leading space, a fraction, and a number too large for
  // long.
  const Case cases[] = {
      {"1", 1}, {"3600", 3600}, {"45", 45}, {"", 300}, {"0", 300}, {"-5", 300},
      {"3601", 300}, {"12s", 300}, {" 5", 300}, {"2.5", 300}, {"99999999999999999999", 300},
  };
  for (const Case& c : cases) {
    const limits::Limits read = limits::read_limits(lookup_of({{limits::kHttpTotalTimeoutVar, c.value}}));
    EXPECT_EQ(read.total_timeout_seconds, c.seconds) << '"' << c.value << '"';
  }
  EXPECT_EQ(limits::read_limits(lookup_of({})).total_timeout_seconds, 300);
}

TEST(HttpLimits, EachVariableSetsItsOwnLimitAndUnsetOnesKeepTheDefaults) {
  const limits::Limits defaults = limits::read_limits(lookup_of({}));
  EXPECT_EQ(defaults.connect_timeout_seconds, 30);
  EXPECT_EQ(defaults.stall_timeout_seconds, 60);
  EXPECT_EQ(defaults.total_timeout_seconds, 300);
  EXPECT_EQ(defaults.credential_process_timeout_seconds, 60);

  const limits::Limits read = limits::read_limits(lookup_of({{limits::kHttpConnectTimeoutVar, "1"},
                                                             {limits::kHttpStallTimeoutVar, "2"},
                                                             {limits::kCredentialProcessTimeoutVar, "4"}}));
  EXPECT_EQ(read.connect_timeout_seconds, 1);
  EXPECT_EQ(read.stall_timeout_seconds, 2);
  // The total limit's variable is not in this map, so it keeps its default while the three others
  // change.
  EXPECT_EQ(read.total_timeout_seconds, 300);
  EXPECT_EQ(read.credential_process_timeout_seconds, 4);
}

}  // namespace
