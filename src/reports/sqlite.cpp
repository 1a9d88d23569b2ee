/*
 * Locates, creates and opens the report database. sqlite_open_report_database requires the
 * per-user folders and calls sqlite_init_database. That function makes sure the data folder
 * exists, derives the file path with sqlite_database_path, opens the file and runs the three
 * create-if-absent statements. Failures come back as error values, except a data folder that
 * cannot be created, which stops the run.
 */
#include "reports/sqlite.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/console.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace varnelo::db::sqlite {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLogTarget = "varnelo::db::sqlite";

std::string os_error_text(const std::error_code& error) {
  return fmt::format("{} (os error {})", error.message(), error.value());
}

// Creates the data folder unless something is already there; a file of that name is left
// for the open to fail on.
void ensure_data_dir(const std::string& data_dir) {
  struct stat info {};
  // A successful stat on anything, even a plain file, skips creation; the open later fails on a
  // file.
  if (::stat(data_dir.c_str(), &info) == 0) return;
  std::error_code error;
  fs::create_directories(data_dir, error);
  if (error) platform::console::stop("Failed to create data directory", os_error_text(error));
  platform::log::get(kLogTarget)->info("Created data directory: {}", platform::text::debug_quote(data_dir));
}

}  // namespace

std::string sqlite_database_path(const platform::dirs::ProjectDirs& project_dirs) {
  std::string path = (fs::path(project_dirs.data_dir) / "progress.db").string();
  // URI names are accepted on open, so a relative folder spelt "file:..." must stay a file name.
  if (path.rfind("file:", 0) == 0) path = "./" + path;
  return path;
}

platform::sqlite_db::Result<platform::sqlite_db::Connection> sqlite_init_database(
    const platform::dirs::ProjectDirs& project_dirs) {
  auto logger = platform::log::get(kLogTarget);
  ensure_data_dir(project_dirs.data_dir);
  const std::string path = sqlite_database_path(project_dirs);
  logger->info("Database path: {}", platform::log::lazy([&] { return platform::text::debug_quote(path); }));

  auto opened = platform::sqlite_db::Connection::open(path);
  if (!opened) return opened.error();
  platform::sqlite_db::Connection& connection = opened.value();
  for (const char* statement : {kCreateIssuesTable, kCreateAwsTable, kCreatePosthogTable}) {
    auto created = connection.exec(statement);
    if (!created) {
      // On a failed create, the connection is closed before the error is returned, so a
      // half-set-up connection never leaves this function.
      connection.close();
      return created.error();
    }
  }
  logger->info("Database initialized successfully");
  return std::move(connection);
}

platform::Expected<platform::sqlite_db::Connection> sqlite_open_report_database(
    const std::optional<platform::dirs::ProjectDirs>& project_dirs) {
  // These records go to the "varnelo" target, not to this file's own target.
  auto logger = platform::log::get("varnelo");
  if (!project_dirs) {
    logger->info("No project directories available");
    return platform::Error{"No per-user data directory is known, so the report database cannot be opened"};
  }
  auto opened = sqlite_init_database(*project_dirs);
  if (!opened) {
    logger->info("Failed to initialize database: {}", opened.error().message);
    return platform::Error{fmt::format("Failed to open the report database {}: {}",
                                       platform::text::debug_quote(sqlite_database_path(*project_dirs)),
                                       opened.error().message)};
  }
  return std::move(opened.value());
}

}  // namespace varnelo::db::sqlite
