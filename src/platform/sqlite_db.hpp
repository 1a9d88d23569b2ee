#pragma once
// A thin RAII layer over the SQLite C API: one connection, prepared statements with
// positional text parameters, row stepping and typed column readers. Failures are values
// carrying SQLite's own message; nothing here throws or ends the run.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/expected.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace varnelo::platform::sqlite_db {

// A failure: SQLite's extended result code and its message ("file is not a database"); its own
// type because the code is shown in the diagnostic form.
// Errors made by this layer itself (a column of the wrong type, a statement that returned
// rows where none were expected) carry SQLITE_MISMATCH or SQLITE_MISUSE.
struct Error {
  int code = 0;
  std::string message;
};

// The multi-line diagnostic form: Error {\n    code: 26,\n    message: "file is not a database",\n}.
std::string pretty(const Error& error);

// Either a value or the error that stopped the operation.
template <typename T>
using Result = Expected<T, Error>;

// The outcome of an operation without a value: nothing on success, else the error.
using Status = platform::Status<Error>;

// The storage class of a column value in the current row.
enum class ColumnType { integer, real, text, blob, null };

// The type's name as the error texts show it: "Integer", "Real", "Text", "Blob", "Null".
std::string_view type_name(ColumnType type);

class Connection;

// One prepared statement; finalized when dropped.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds a text to the positional parameter ?index (1-based).
  Status bind_text(int index, std::string_view value);

  // Runs to the next row: true when a row is ready to be read, false at the end.
  Result<bool> step();

  // Steps once to the end and gives the number of rows changed; a statement that yields a
  // row is an error (it was meant to be a query).
  Result<int> execute();

  // Typed readers of the current row's columns (0-based). A text column must hold text,
  // a double column a real or an integer (widened), an int column an integer within the
  // 32-bit signed range; anything else, NULL included, is an error naming the column.
  Result<std::string> column_text(int index) const;
  Result<double> column_double(int index) const;
  Result<std::int32_t> column_int(int index) const;

  ColumnType column_type(int index) const;
  std::string column_name(int index) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Error last_error(int code) const;
  Error column_error(int index, std::string_view wanted) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// How a connection is opened.
struct OpenOptions {
  bool create = true;          // create the file when missing
  bool read_only = false;      // else read and write
  bool uri = true;             // accept "file:" URI names
  bool no_mutex = true;        // one thread per connection: no SQLite mutex
  // Wait this long for another process's lock; once a statement has waited it out in vain,
  // the connection's later statements no longer wait.
  int busy_timeout_ms = 5000;
};

// One open database; closed when dropped (statements still alive are finalized first
// by SQLite when they go, the handle lingers until then).
class Connection {
 public:
  // Opens the database file with extended result codes on.
  static Result<Connection> open(const std::string& path, const OpenOptions& options = {});

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Prepares exactly one statement; text after it (other than blanks) is an error.
  Result<Statement> prepare(std::string_view sql);

  // Prepares the statement, binds `params` as texts to ?1, ?2, ..., steps it once to its
  // end and finalizes it; gives the number of rows changed. Yielding a row is an error.
  Result<int> execute(std::string_view sql, const std::vector<std::string>& params = {});

  // execute() without parameters.
  Result<int> exec(std::string_view sql) { return execute(sql); }

  // Closes now (also done when dropped).
  void close();

  bool is_open() const { return db_ != nullptr; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

}  // namespace varnelo::platform::sqlite_db
