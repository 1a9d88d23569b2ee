#pragma once
// The `usage` command: reads the stored weekly figures back from progress.db and prints the
// latest dates as columns of a comma-separated table of nine metrics.
// Log target: "varnelo::progress_output".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "state/parsed_args.hpp"
#include "platform/dirs.hpp"
#include "platform/sqlite_db.hpp"
#include "state/run_context.hpp"

namespace varnelo::progress_output {

struct AwsCostRow {
  std::string date;
  double avg_cost = 0;
  double total_cost = 0;
};

struct IssuesCountRow {
  std::string date;
  std::int32_t count = 0;
};

struct PostHogUsageRow {
  std::string date;
  std::string event;
  std::int32_t unique_users = 0;
  std::int32_t total_users = 0;
};

// The rows read back, newest date first (PostHog rows then by event ascending).
struct StoredReportRows {
  std::vector<AwsCostRow> aws;
  std::vector<IssuesCountRow> issues;
  std::vector<PostHogUsageRow> posthog;
};

// The three queries, run in this order.
inline constexpr const char* kSelectAws =
    "SELECT date, avg_cost, total_cost\n"
    "         FROM aws\n"
    "         ORDER BY date DESC\n"
    "         LIMIT 10";
inline constexpr const char* kSelectIssues =
    "SELECT date, count\n"
    "         FROM issues\n"
    "         ORDER BY date DESC\n"
    "         LIMIT 10";
inline constexpr const char* kSelectPosthog =
    "SELECT date, event, unique_users, total_users\n"
    "         FROM posthog\n"
    "         WHERE date IN (\n"
    "             SELECT DISTINCT date\n"
    "             FROM posthog\n"
    "             ORDER BY date DESC\n"
    "             LIMIT 10\n"
    "         )\n"
    "         ORDER BY date DESC, event ASC";

// The `usage` command: opens the database of the per-user data folder, reads the rows,
// closes it and prints the table on `stdout_fd`. Without per-user folders, when the database
// cannot be opened or read, or when the table could not be written whole, prints one line on
// standard error and ends the run with status 1.
void usage_run(const std::optional<platform::dirs::ProjectDirs>& project_dirs, int stdout_fd);

// `usage` as the command table runs it: usage_run on standard output.
int usage_command(const RunContext& context, const cli::CommandArgs& args);

// Reads the latest rows of aws, issues and posthog from the borrowed connection; the first
// error (preparing, stepping, or a column of the wrong type or out of range) ends the read.
platform::sqlite_db::Result<StoredReportRows> progress_output_read_rows(platform::sqlite_db::Connection& connection);

// Prints the table (header and nine metric lines, each with a line break) through an 8 KiB
// writer on `stdout_fd` and gives its text without the final line break. A failed write does
// not stop the printing; the errno of the first one goes to `write_error` (when given; else 0).
std::string progress_output_write_usage_table(StoredReportRows rows, int stdout_fd, int* write_error = nullptr);

}  // namespace varnelo::progress_output
