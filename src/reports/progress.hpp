#pragma once
// The `progress` command: this week's figures stored under this week's Monday — the issues
// of the listed GitHub projects closed since last week's Monday, last week's average daily and
// total AWS cost, and (through posthog) the PostHog user counts.
// Log target: "varnelo::progress".

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reports/aws_costs.hpp"
#include "state/parsed_args.hpp"
#include "platform/expected.hpp"
#include "platform/progress_bars.hpp"
#include "platform/sqlite_db.hpp"
#include "state/run_context.hpp"
#include "state/settings.hpp"

namespace varnelo::progress {

// The two rows of a run, each replacing that Monday's row.
inline constexpr const char* kIssuesUpsert =
    "INSERT INTO issues (date, count) VALUES (?1, ?2)\n"
    "             ON CONFLICT(date) DO UPDATE SET count = ?2";
inline constexpr const char* kAwsUpsert =
    "INSERT INTO aws (date, avg_cost, total_cost) VALUES (?1, ?2, ?3)\n"
    "                                 ON CONFLICT(date) DO UPDATE SET avg_cost = ?2, total_cost = ?3";

// The value of `projects` cut at every ",", each piece trimmed of Unicode white space; empty
// pieces are kept ("1,2," gives "1", "2" and "").
std::vector<std::string> progress_split_projects(std::string_view value);

// The shortest decimal text that reads back as the same double, never with an exponent and
// without a point when whole: 15.25, 100, 0.30000000000000004, 10000000000000000000000.
std::string progress_number_text(double value);

// A week's costs: the sum of the days in the map's order, their number and the average.
struct CostSummary {
  double total = 0.0;
  std::size_t days = 0;
  double average = 0.0;  // total / days; 0 when there are no days
};
CostSummary progress_summarize_costs(const aws_costs::DailyCosts& costs);

// The issues row: the count in decimal digits under `date`.
platform::sqlite_db::Result<int> progress_store_issue_count(platform::sqlite_db::Connection& db, const std::string& date,
                                                         std::size_t count);

// The aws row: average and total as progress_number_text under `date`. Costs that are not
// finite numbers are refused without touching the table.
platform::sqlite_db::Result<int> progress_store_aws_costs(platform::sqlite_db::Connection& db, const std::string& date,
                                                       double average, double total);

// Bar 2's step: the cost document of [period_start, period_end), its per-day sums logged and,
// when it has days, their average and total stored under `report_date`. Every failure (no
// credentials, a service error, a text that is not JSON, an amount that is not a number, a day
// outside the period, a failing upsert) is logged, printed as one line "AWS costs: {reason}" on
// standard error and writes no row; that line is the error then. `bar` shows the step's messages.
platform::Status<> progress_record_aws_costs(platform::sqlite_db::Connection& db, const std::string& report_date,
                                             const std::string& period_start, const std::string& period_end,
                                             platform::progress_bars::Bar& bar,
                                             const platform::http_limits::Limits& limits);

// The command: bar 1 (closed issues of every project of `projects`, counted together and
// stored), bar 2 (last week's AWS costs, stored when there are days), then the PostHog step
// with the key and the project id. A step that fails writes no row (a project whose search
// failed or whose answer is unreadable means no issues row), prints one line on standard error
// ("Closed issues of project 2: gh search failed: HTTP 502") and the other steps still run.
// Gives the exit status: 1 when any step failed, else 0. Ends the process only where gh cannot
// be started or a PostHog setting is unusable.
int progress_run(const cli::ParsedArgs& args, platform::sqlite_db::Connection& db, const std::string& posthog_api_key,
                  const std::string& posthog_project_id, const settings::Settings& settings);

// `progress` as the command table runs it: opens the report database of the per-user data
// folder, then requires the PostHog key and project id of the top level (absent: a stop with
// 101 naming the one missing) and usable PostHog settings, and only then ends with 1 when the
// database could not be opened; else progress_run with the command's own arguments.
int progress_command(const RunContext& context, const cli::CommandArgs& args);

}  // namespace varnelo::progress
