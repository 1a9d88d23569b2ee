#include "state/week_dates.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "test_util.hpp"

namespace week = varnelo::week_dates;
using varnelo::test::ScopedEnv;

namespace {

// Puts the process on a time zone for the test and restores the previous one after it.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace();
    use_zone("Europe/Berlin");
  }
  void TearDown() override {
    env_.reset();
    ::tzset();
  }
  void use_zone(const char* zone) {
    env_->set("TZ", zone);
    ::tzset();
  }
  // The instant of a local wall-clock time in the current zone.
  static std::time_t local(int year, int month, int day, int hour, int minute, int second) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
  }

 private:
  // Emptied before the zone is read again, so the restored TZ takes effect.
  std::optional<ScopedEnv> env_;
};

std::string text(const week::Date& date) { return week::date_text(date); }

}  // namespace

TEST_F(ZoneTest, MondaysOnFixedClocks) {
  struct Case {
    std::time_t now;
    const char* this_monday;
    const char* last_monday;
    const char* next_monday;
  };
  const Case cases[] = {
      // Monday just after midnight
      {local(2025, 3, 3, 0, 0, 1), "2025-03-03", "2025-02-24", "2025-03-10"},
      // Sunday just before midnight, and the Monday a second later
      {local(2025, 3, 9, 23, 59, 59), "2025-03-03", "2025-02-24", "2025-03-10"},
      {local(2025, 3, 10, 0, 0, 0), "2025-03-10", "2025-03-03", "2025-03-17"},
      // across a year end
      {local(2026, 1, 1, 12, 0, 0), "2025-12-29", "2025-12-22", "2026-01-05"},
      // daylight saving starts on Sunday 2025-03-30 (02:00 -> 03:00)
      {local(2025, 3, 30, 23, 30, 0), "2025-03-24", "2025-03-17", "2025-03-31"},
      {local(2025, 3, 31, 0, 30, 0), "2025-03-31", "2025-03-24", "2025-04-07"},
      // and ends on Sunday 2025-10-26 (03:00 -> 02:00)
      {local(2025, 10, 27, 0, 0, 0), "2025-10-27", "2025-10-20", "2025-11-03"},
      {local(2025, 10, 26, 23, 59, 59), "2025-10-20", "2025-10-13", "2025-10-27"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(week::week_this_monday_at(c.now)), c.this_monday) << c.now;
    EXPECT_EQ(text(week::week_last_monday_at(c.now)), c.last_monday) << c.now;
    EXPECT_EQ(text(week::week_next_monday_at(c.now)), c.next_monday) << c.now;
  }
  const week::Date monday = week::week_last_monday_at(local(2025, 3, 31, 0, 30, 0));
  EXPECT_EQ(week::date_start_text(monday), "2025-03-24 00:00:00");
}

TEST_F(ZoneTest, TheLocalZoneDecidesTheDay) {
  // 2025-03-02 23:30 UTC is Sunday in London and already Monday in Berlin.
  const std::time_t instant = 1'740'958'200;
  use_zone("Europe/Berlin");
  EXPECT_EQ(text(week::week_this_monday_at(instant)), "2025-03-03");
  use_zone("Europe/London");
  EXPECT_EQ(text(week::week_this_monday_at(instant)), "2025-02-24");
}

TEST_F(ZoneTest, ClockFormsAgreeWithTheCurrentTime) {
  const std::time_t before = std::time(nullptr);
  const std::string this_monday = week::week_this_monday_text();
  const std::time_t after = std::time(nullptr);
  // Unless the run straddled a week change, the clock forms are the fixed-clock forms of now.
  if (text(week::week_this_monday_at(before)) == text(week::week_this_monday_at(after))) {
    EXPECT_EQ(this_monday, text(week::week_this_monday_at(before)));
    EXPECT_EQ(week::week_last_monday_text(), text(week::week_last_monday_at(before)));
    EXPECT_EQ(week::week_this_monday_start_text(), this_monday + " 00:00:00");
    EXPECT_EQ(week::week_last_monday_start_text(), week::week_last_monday_text() + " 00:00:00");
    EXPECT_EQ(week::week_next_monday(), week::week_next_monday_at(before));
  }
  EXPECT_EQ(std::chrono::weekday(std::chrono::sys_days(week::week_this_monday())), std::chrono::Monday);
}
