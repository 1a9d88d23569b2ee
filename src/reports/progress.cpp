#include "reports/progress.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <sqlite3.h>

#include "github/issues.hpp"
#include "github/records.hpp"
#include "platform/console.hpp"
#include "platform/log.hpp"
#include "platform/progress_bars.hpp"
#include "platform/text.hpp"
#include "reports/posthog.hpp"
#include "reports/sqlite.hpp"
#include "state/week_dates.hpp"

namespace varnelo::progress {
namespace {

namespace bars = platform::progress_bars;
namespace sql = platform::sqlite_db;

auto logger() { return platform::log::get("varnelo::progress"); }

// One line on standard error, whatever the log filter: the step and why it failed. The line
// (without its line break) is the step's error.
platform::Error report_failure(std::string_view step, std::string_view reason) {
  platform::Error failure{fmt::format("{}: {}", step, platform::text::escape_controls(reason))};
  platform::console::print_error(failure.message + "\n");
  return failure;
}

// Every project's closed issues, in project order; an issue two projects list counts twice.
// The first project's failure when a search failed or its answer is unreadable (every one is
// reported): a count that leaves a project out is not the week's figure.
platform::Expected<std::size_t> count_closed_issues(const std::vector<std::string>& projects,
                                                    const settings::Settings& settings) {
  auto log = logger();
  std::size_t count = 0;
  std::optional<platform::Error> failure;
  for (const std::string& project : projects) {
    std::size_t items = 0;
    const github::issues::AnswerCheck read = [&](std::string_view text) -> platform::Status<> {
      auto counted = github::records::closed_issues_count_from_str(text);
      if (!counted) {
        log->info("Failed to parse project items JSON for milestone 11: {}", platform::log::lazy([&] { return counted.error().message; }));
        return platform::Error{"the answer is not a list of project items: " + counted.error().message};
      }
      // The filter maps a list to a list: null means the search gave something else.
      if (!counted.value()) return platform::Error{"the answer is null, not a list of project items"};
      items = *counted.value();
      return platform::Done{};
    };
    auto fetched = github::issues::github_issues_fetch_closed(project, settings, read);
    if (!fetched) {
      platform::Error reported = report_failure(
          fmt::format("Closed issues of project {}", platform::text::escape_controls(project)), fetched.error().message);
      if (!failure) failure = std::move(reported);
      continue;
    }
    count += items;
    log->info("Successfully fetched {} items from milestone 11", items);
  }
  if (failure) return *std::move(failure);
  return count;
}

// Bar 1's step once the searches begin: the count of every project's closed issues, stored
// under `report_date`. A failed search or upsert writes no row.
platform::Status<> record_closed_issues(sql::Connection& db, const std::string& report_date,
                                        const std::vector<std::string>& projects, bars::Bar& bar,
                                        const settings::Settings& settings) {
  auto log = logger();
  const platform::Expected<std::size_t> count = count_closed_issues(projects, settings);
  bar.set_message("Processing issues");
  if (!count) return count.error();
  log->info("{}: {}", report_date, *count);
  bar.set_message("Storing to database");
  auto stored = progress_store_issue_count(db, report_date, *count);
  if (!stored.ok()) {
    log->info("Failed to save to database: {}", stored.error().message);
    return report_failure("Closed issues", "the count could not be stored: " + stored.error().message);
  }
  log->info("Saved issues count to database: {} on {}", *count, report_date);
  return platform::Done{};
}

}  // namespace

platform::Status<> progress_record_aws_costs(sql::Connection& db, const std::string& report_date,
                                             const std::string& period_start, const std::string& period_end,
                                             bars::Bar& bar, const platform::http_limits::Limits& limits) {
  auto log = logger();
  aws_costs::FetchResult fetched = aws_costs::aws_costs_fetch_daily(period_start, period_end, limits);
  if (!fetched) {
    log->info("Failed to get AWS costs: {}", fetched.error().message);
    return report_failure("AWS costs", fetched.error().message);
  }
  log->info("AWS cost data retrieved successfully");
  bar.set_message("Processing costs");

  aws_costs::CostsResult grouped = aws_costs::aws_costs_usable_costs(*fetched, period_start, period_end);
  if (!grouped) {
    log->info("Failed to group AWS cost values: {}", grouped.error().message);
    return report_failure("AWS costs", grouped.error().message);
  }
  log->info("Grouped AWS costs by date:");
  for (const auto& [day, cost] : *grouped) log->info("  {}: ${:.2f}", day, cost);
  const CostSummary summary = progress_summarize_costs(*grouped);
  if (summary.days == 0) return platform::Done{};

  log->info("Average daily cost: ${:.2f}", summary.average);
  log->info("Total cost for period: ${:.2f}", summary.total);
  log->info("Number of days: {}", summary.days);
  bar.set_message("Storing costs to database");
  auto stored = progress_store_aws_costs(db, report_date, summary.average, summary.total);
  if (!stored.ok()) {
    log->info("Failed to save AWS cost to database: {}", stored.error().message);
    return report_failure("AWS costs", "could not be stored: " + stored.error().message);
  }
  log->info("Saved AWS costs to database: avg=${:.2f}, total=${:.2f} on {}", summary.average, summary.total,
            report_date);
  return platform::Done{};
}

std::vector<std::string> progress_split_projects(std::string_view value) {
  std::vector<std::string> projects;
  std::size_t from = 0;
  while (true) {
    std::size_t comma = value.find(',', from);
    projects.push_back(platform::text::trim(value.substr(from, comma == std::string_view::npos ? comma : comma - from)));
    if (comma == std::string_view::npos) return projects;
    from = comma + 1;
  }
}

std::string progress_number_text(double value) {
  // The longest shortest fixed form is that of the smallest subnormal: "-0.", 323 zeros, "5".
  char buffer[512];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (error != std::errc()) return fmt::format("{}", value);
  return std::string(buffer, end);
}

CostSummary progress_summarize_costs(const aws_costs::DailyCosts& costs) {
  CostSummary summary;
  for (const auto& [day, cost] : costs) summary.total += cost;
  summary.days = costs.size();
  if (summary.days > 0) summary.average = summary.total / static_cast<double>(summary.days);
  return summary;
}

sql::Result<int> progress_store_issue_count(sql::Connection& db, const std::string& date, std::size_t count) {
  return db.execute(kIssuesUpsert, {date, std::to_string(count)});
}

sql::Result<int> progress_store_aws_costs(sql::Connection& db, const std::string& date, double average,
                                          double total) {
  // "inf" or "nan" would be stored as text in a REAL column and break every later read.
  if (!std::isfinite(average) || !std::isfinite(total)) {
    return sql::Error{SQLITE_MISMATCH, fmt::format("the costs are not finite numbers (avg={}, total={})", average, total)};
  }
  return db.execute(kAwsUpsert, {date, progress_number_text(average), progress_number_text(total)});
}

int progress_run(const cli::ParsedArgs& args, sql::Connection& db, const std::string& posthog_api_key,
                 const std::string& posthog_project_id, const settings::Settings& settings) {
  bars::MultiProgress group;
  const bars::Style style = bars::step_bar_style();
  bars::Bar issues_bar = group.add(bars::Bar(5));
  issues_bar.set_style(style);

  const std::string report_date = week_dates::week_this_monday_text();
  issues_bar.set_message("Fetching projects");
  const std::vector<std::string> projects = progress_split_projects(cli::cli_value_of(args, "projects").value_or(""));
  const std::string period_end = week_dates::week_this_monday_text();

  issues_bar.inc(1);
  issues_bar.set_message("Fetching closed isues");
  const platform::Status<> issues = record_closed_issues(db, report_date, projects, issues_bar, settings);
  issues_bar.finish();

  bars::Bar aws_bar = group.add(bars::Bar(5));
  aws_bar.set_style(style);
  aws_bar.set_message("Getting costs from AWS");
  const platform::Status<> aws =
      progress_record_aws_costs(db, report_date, week_dates::week_last_monday_text(), period_end, aws_bar,
                                settings.limits);
  aws_bar.finish();

  const platform::Status<> usage = posthog::posthog_record_weekly_usage(posthog_api_key, posthog_project_id, db, group, settings);
  // Every failure was shown as it happened; any of them fails the command.
  return issues && aws && usage ? 0 : 1;
}

int progress_command(const RunContext& context, const cli::CommandArgs& args) {
  // The database is opened before the PostHog settings are required, so a run without them
  // still leaves progress.db behind; a run without a connection ends only after both checks.
  auto database = db::sqlite::sqlite_open_report_database(context.project_dirs);
  const auto api_key = cli::cli_value_of(args.top, "posthog_api_key");
  if (!api_key) {
    platform::console::print_error("PostHog API key is required\n");
    return 101;
  }
  const auto project_id = cli::cli_value_of(args.top, "posthog_project_id");
  if (!project_id) {
    platform::console::print_error("PostHog project ID is required\n");
    return 101;
  }
  // A PostHog setting that would be refused stops the run before any step sends or stores.
  posthog::posthog_require_settings(context.settings);
  if (!database) {
    platform::console::print_error(database.error().message + "\n");
    return 1;
  }
  return progress_run(args.own, database.value(), *api_key, *project_id, context.settings);
}

}  // namespace varnelo::progress
