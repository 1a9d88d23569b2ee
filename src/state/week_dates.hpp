#pragma once
// Calendar weeks starting on Monday, on the local clock (the local zone and its daylight-saving
// rules decide which day it is). Each operation reads the clock itself; the `_at` forms take the
// instant instead, so tests can fix it.
// It writes no log records.

#include <chrono>
#include <ctime>
#include <string>

namespace varnelo::week_dates {

using Date = std::chrono::year_month_day;

// The Mondays of this, last and next week for the local day of `now`.
Date week_this_monday_at(std::time_t now);
Date week_last_monday_at(std::time_t now);
Date week_next_monday_at(std::time_t now);

// "%Y-%m-%d" (2025-03-03) and "%Y-%m-%d 00:00:00" of a date.
std::string date_text(const Date& date);
std::string date_start_text(const Date& date);

// The same on the current local clock.
Date week_this_monday();
Date week_last_monday();
Date week_next_monday();
std::string week_this_monday_text();
std::string week_last_monday_text();
std::string week_this_monday_start_text();
std::string week_last_monday_start_text();

}  // namespace varnelo::week_dates
