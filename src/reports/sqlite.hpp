#pragma once
// The report database progress.db in the per-user data folder: the one place that opens it
// and defines its schema.
// Log target: "varnelo::db::sqlite".

#include <optional>
#include <string>

#include "platform/dirs.hpp"
#include "platform/sqlite_db.hpp"

namespace varnelo::db::sqlite {

// The schema, one statement per table, run in this order.
inline constexpr const char* kCreateIssuesTable =
    "CREATE TABLE IF NOT EXISTS issues (\n"
    "            date DATE NOT NULL UNIQUE,\n"
    "            count INTEGER NOT NULL\n"
    "        )";
inline constexpr const char* kCreateAwsTable =
    "CREATE TABLE IF NOT EXISTS aws (\n"
    "            date DATE NOT NULL UNIQUE,\n"
    "            avg_cost REAL NOT NULL,\n"
    "            total_cost REAL NOT NULL\n"
    "        )";
inline constexpr const char* kCreatePosthogTable =
    "CREATE TABLE IF NOT EXISTS posthog (\n"
    "            date DATE NOT NULL,\n"
    "            event TEXT NOT NULL,\n"
    "            unique_users INTEGER,\n"
    "            total_users INTEGER,\n"
    "            UNIQUE(date, event)\n"
    "        )";

// The database file: "progress.db" joined to the data folder.
std::string sqlite_database_path(const platform::dirs::ProjectDirs& project_dirs);

// Makes sure the data folder exists (creating it with its parents), opens progress.db
// (created when missing; read-write, URI names, no mutex, extended result codes, busy
// timeout 5000 ms) and creates the three tables when absent. Gives the open connection or
// the SQLite error, with the connection already closed. Stops the run (status 101,
// "Failed to create data directory") when the data folder cannot be created.
platform::sqlite_db::Result<platform::sqlite_db::Connection> sqlite_init_database(
    const platform::dirs::ProjectDirs& project_dirs);

// The report database as the `progress` and `usage` commands open it: the main task's log
// records ("No project directories available", "Failed to initialize database: {}") and, when
// there is no connection, the one line the command prints before it ends.
platform::Expected<platform::sqlite_db::Connection> sqlite_open_report_database(
    const std::optional<platform::dirs::ProjectDirs>& project_dirs);

}  // namespace varnelo::db::sqlite
