/*
 * Reads the stored report rows back from the SQLite database and prints them as a comma-separated
 * table, with one column per date and one line per metric. progress_output_read_rows runs the
 * three queries through read_all, each with its own row reader. fill_table folds the rows into a
 * map from date to metric name to cell text. progress_output_write_usage_table walks that map to
 * build the header and the nine metric lines, writing them through a buffered writer and returning
 * the same text. usage_run ties the steps together (open, read, close, print) and turns any
 * failure into one line on standard error with status 1.
 */
#include "reports/progress_output.hpp"

#include <array>
#include <map>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "reports/sqlite.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace varnelo::progress_output {
namespace {

namespace sql = platform::sqlite_db;
namespace text = platform::text;

constexpr const char* kLogTarget = "varnelo::progress_output";

// The printed lines, in order.
constexpr std::array<std::string_view, 9> kMetricNames = {
    "issues_closed",
    "aws_total_cost",
    "aws_avg_cost",
    "posthog_quenby_app_external_unique_users",
    "posthog_quenby_app_external_total_users",
    "posthog_zev_services_unique_users",
    "posthog_zev_services_total_users",
    "posthog_kolt_app_internal_unique_users",
    "posthog_kolt_app_internal_total_users",
};

// date -> metric name -> cell text
using Table = std::map<std::string, std::map<std::string, std::string>>;

// fmt rounds from the exact binary value, ties to even: 0.125 -> 0.12, 2.675 -> 2.67.
std::string format_cost(double value) { return fmt::format("{:.2f}", value); }

// Runs one query to its last row, turning each row into a record; the first error wins.
template <typename Row, typename ReadRow>
sql::Result<std::vector<Row>> read_all(sql::Connection& connection, const char* query, ReadRow read_row) {
  auto prepared = connection.prepare(query);
  if (!prepared) return prepared.error();
  sql::Statement& statement = prepared.value();
  std::vector<Row> rows;
  // The statement is prepared once and stepped until it reports no more rows. An error from
  // stepping or from a row reader returns at once, and the rows already collected are dropped.
  while (true) {
    auto stepped = statement.step();
    if (!stepped) return stepped.error();
    if (!stepped.value()) break;
    sql::Result<Row> row = read_row(statement);
    if (!row) return row.error();
    rows.push_back(std::move(row.value()));
  }
  return rows;
}

// Columns are read by position, so they must follow the SELECT order of kSelectAws: date,
// avg_cost, total_cost. A column that cannot be read as the asked type ends the whole read with
// its error.
sql::Result<AwsCostRow> read_aws_row(const sql::Statement& statement) {
  auto date = statement.column_text(0);
  if (!date) return date.error();
  auto avg_cost = statement.column_double(1);
  if (!avg_cost) return avg_cost.error();
  auto total_cost = statement.column_double(2);
  if (!total_cost) return total_cost.error();
  return AwsCostRow{std::move(date.value()), avg_cost.value(), total_cost.value()};
}

// Positions follow kSelectIssues: date at 0, count at 1.
sql::Result<IssuesCountRow> read_issues_row(const sql::Statement& statement) {
  auto date = statement.column_text(0);
  if (!date) return date.error();
  auto count = statement.column_int(1);
  if (!count) return count.error();
  return IssuesCountRow{std::move(date.value()), count.value()};
}

// Positions follow kSelectPosthog. The event text read here later becomes part of the metric name
// in fill_table.
sql::Result<PostHogUsageRow> read_posthog_row(const sql::Statement& statement) {
  auto date = statement.column_text(0);
  if (!date) return date.error();
  auto event = statement.column_text(1);
  if (!event) return event.error();
  auto unique_users = statement.column_int(2);
  if (!unique_users) return unique_users.error();
  auto total_users = statement.column_int(3);
  if (!total_users) return total_users.error();
  return PostHogUsageRow{std::move(date.value()), std::move(event.value()), unique_users.value(),
                         total_users.value()};
}

// Every row lands under its own date, so a date found in only one table still gets a column, and
// its other metrics are simply absent from its cell map. A later row for the same date and metric
// overwrites an earlier one.
Table fill_table(const StoredReportRows& rows) {
  Table table;
  for (const auto& row : rows.aws) {
    auto& cells = table[row.date];
    cells["aws_total_cost"] = format_cost(row.total_cost);
    cells["aws_avg_cost"] = format_cost(row.avg_cost);
  }
  for (const auto& row : rows.issues) table[row.date]["issues_closed"] = std::to_string(row.count);
  for (const auto& row : rows.posthog) {
    auto& cells = table[row.date];
    // The name is built from the event text: event "x" gives "posthog_x_unique_users". Only names
    // that appear in kMetricNames are printed; cells for other events show only in the logged
    // table.
    cells["posthog_" + row.event + "_unique_users"] = std::to_string(row.unique_users);
    cells["posthog_" + row.event + "_total_users"] = std::to_string(row.total_users);
  }
  return table;
}

// {\n    "key": value,\n} with values already in their diagnostic form; "{}" when empty.
std::string pretty_map(const std::vector<std::pair<std::string, std::string>>& entries) {
  if (entries.empty()) return "{}";
  std::string out = "{\n";
  for (const auto& [key, value] : entries) {
    out += "    " + text::debug_quote(key) + ": " + text::indent_continuation(value) + ",\n";
  }
  out += "}";
  return out;
}

// Two levels: each date's cells are rendered as a map of quoted texts, and that rendered text
// becomes the value under the date in the outer map.
std::string pretty_table(const Table& table) {
  std::vector<std::pair<std::string, std::string>> dates;
  for (const auto& [date, cells] : table) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& [name, cell] : cells) entries.emplace_back(name, text::debug_quote(cell));
    dates.emplace_back(date, pretty_map(entries));
  }
  return pretty_map(dates);
}

// One clear line on standard error, then the failure status.
[[noreturn]] void fail(const std::string& line) {
  // Throws rather than exiting, so destructors of live objects, such as the buffered writer, run
  // as the stack unwinds.
  throw platform::console::Stop{.status = 1, .text = line + "\n", .fd = 2};
}

}  // namespace

// The queries run in a fixed order (aws, issues, posthog). The first failure returns its error and
// discards whatever was read before it.
sql::Result<StoredReportRows> progress_output_read_rows(sql::Connection& connection) {
  auto logger = platform::log::get(kLogTarget);
  StoredReportRows rows;

  auto aws = read_all<AwsCostRow>(connection, kSelectAws, read_aws_row);
  if (!aws) return aws.error();
  rows.aws = std::move(aws.value());
  logger->info("Retrieved {} AWS rows", rows.aws.size());

  auto issues = read_all<IssuesCountRow>(connection, kSelectIssues, read_issues_row);
  if (!issues) return issues.error();
  rows.issues = std::move(issues.value());
  logger->info("Retrieved {} issue rows", rows.issues.size());

  auto posthog = read_all<PostHogUsageRow>(connection, kSelectPosthog, read_posthog_row);
  if (!posthog) return posthog.error();
  rows.posthog = std::move(posthog.value());
  // The PostHog query limits distinct dates, not rows, so this count can exceed ten: one row per
  // event per date.
  logger->info("Retrieved {} PostHog rows across last 10 dates", rows.posthog.size());

  return rows;
}

std::string progress_output_write_usage_table(StoredReportRows rows, int stdout_fd, int* write_error) {
  auto logger = platform::log::get(kLogTarget);
  // Output is buffered in 8192 bytes and sent on flush or when the buffer fills.
  platform::console::BufferedWriter writer(stdout_fd, 8192);

  const Table table = fill_table(rows);
  logger->info("table, {}", platform::log::lazy([&] { return pretty_table(table); }));

  std::vector<std::string> dates;
  // The columns follow the map's key order, not the newest-first order in which the queries return
  // rows.
  for (const auto& entry : table) dates.push_back(entry.first);  // std::map: ascending byte order
  logger->info("dates: {}", platform::log::lazy([&] {
    std::vector<std::string> quoted_dates;
    for (const auto& date : dates) quoted_dates.push_back(text::debug_quote(date));
    return text::pretty_list(quoted_dates);
  }));

  // The header starts with a lone comma, so the first column, which holds the metric names, has an
  // empty heading. Two dates A and B give ",A,B".
  std::string header = ",";
  for (std::size_t i = 0; i < dates.size(); ++i) {
    if (i > 0) header += ",";
    header += dates[i];
  }
  writer.write(header);
  writer.write("\n");
  // result mirrors the printed text without the final line break: each later line is preceded by
  // "\n" instead of followed by it.
  std::string result = header;

  for (std::string_view name : kMetricNames) {
    logger->info("Working with {}", name);
    std::string line(name);
    for (const auto& date : dates) {
      // at() cannot throw here, because every entry of dates was taken from the table's own keys.
      const auto& cells = table.at(date);
      const auto found = cells.find(std::string(name));
      // A missing metric leaves an empty cell, so every line keeps one comma per date. With two
      // dates and only the second filled, the line reads "issues_closed,,3".
      const std::string cell = found != cells.end() ? found->second : std::string();
      line += ",";
      line += cell;
      logger->info("{}, {}", date, cell);
    }
    writer.write(line);
    writer.write("\n");
    result += "\n";
    result += line;
  }

  logger->info("{}", result);
  // The flush comes before the error is read, so failures while writing the buffered tail are
  // reported too.
  writer.flush();
  if (write_error != nullptr) *write_error = writer.error();
  return result;
}

void usage_run(const std::optional<platform::dirs::ProjectDirs>& project_dirs, int stdout_fd) {
  auto database = db::sqlite::sqlite_open_report_database(project_dirs);
  if (!database) fail(database.error().message);
  // Dereferencing project_dirs is reached only after a successful open, and
  // sqlite_open_report_database fails when project_dirs is empty.
  const std::string path = db::sqlite::sqlite_database_path(*project_dirs);
  auto& connection = database.value();

  auto read = progress_output_read_rows(connection);
  // The connection is closed before anything is printed.
  connection.close();
  if (!read) {
    fail(fmt::format("Failed to read the report database {}: {}", text::debug_quote(path), read.error().message));
  }

  // The table is the command's product: one that did not reach its reader is a failure.
  int write_error = 0;
  // The returned text is not needed here; the table has already gone to stdout_fd.
  progress_output_write_usage_table(std::move(read.value()), stdout_fd, &write_error);
  if (write_error != 0) {
    fail(fmt::format("Failed to write the usage table to standard output: {}",
                     platform::files::os_error_text(write_error)));
  }
}

int usage_command(const RunContext& context, const cli::CommandArgs& /*args*/) {
  // Always returns 0; every failure leaves through fail's throw instead.
  usage_run(context.project_dirs, platform::console::kStandardOutput);
  return 0;
}

}  // namespace varnelo::progress_output
