/*
 * Turns an instant into its local calendar day, finds that week's Monday by counting back the
 * day's distance from it, and moves by whole weeks with day arithmetic on sys_days. Dates print
 * zero-padded as year-month-day, optionally followed by a midnight time. A local time that cannot
 * be read, or a date that leaves the valid range, ends the run through console::stop.
 */
#include "state/week_dates.hpp"

#include <fmt/format.h>

#include "platform/console.hpp"

namespace varnelo::week_dates {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

// Today on the local clock and its distance from Monday (Monday 0 ... Sunday 6).
std::pair<Date, int> local_today(std::time_t now) {
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) platform::console::stop("Failed to read the local date");
  const Date today{std::chrono::year{local.tm_year + 1900}, std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                   std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
  if (!today.ok()) platform::console::stop("Failed to read the local date");
  // tm_wday counts from Sunday as 0, so adding 6 mod 7 gives Monday 0 and Sunday 6: a Wednesday
  // (3) is 2 days from Monday.
  return {today, (local.tm_wday + 6) % 7};
}

Date shift(const Date& date, int day_count) {
  // Counting in sys_days crosses month and year ends, so going back 7 days from the 3rd lands in
  // the previous month.
  const Date result{sys_days{date} + days{day_count}};
  if (!result.ok()) platform::console::stop("Date out of range");
  return result;
}

}  // namespace

Date week_this_monday_at(std::time_t now) {
  const auto [today, distance] = local_today(now);
  return shift(today, -distance);
}

Date week_last_monday_at(std::time_t now) { return shift(week_this_monday_at(now), -7); }

Date week_next_monday_at(std::time_t now) { return shift(week_this_monday_at(now), 7); }

std::string date_text(const Date& date) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

std::string date_start_text(const Date& date) { return date_text(date) + " 00:00:00"; }

Date week_this_monday() { return week_this_monday_at(std::time(nullptr)); }
Date week_last_monday() { return week_last_monday_at(std::time(nullptr)); }
Date week_next_monday() { return week_next_monday_at(std::time(nullptr)); }
std::string week_this_monday_text() { return date_text(week_this_monday()); }
std::string week_last_monday_text() { return date_text(week_last_monday()); }
std::string week_this_monday_start_text() { return date_start_text(week_this_monday()); }
std::string week_last_monday_start_text() { return date_start_text(week_last_monday()); }

}  // namespace varnelo::week_dates
