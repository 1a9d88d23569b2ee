/*
 * Wraps the SQLite C API so that failures come back as Error values, mostly built from the
 * connection's extended code and message. Connection::open turns OpenOptions into open flags, then
 * switches on extended codes and the busy timeout. prepare accepts exactly one statement and
 * returns a Statement holding the connection's raw handle alongside its own. execute binds texts,
 * steps once and reports sqlite3_changes. Each column reader checks the index and storage class
 * before reading, so a NULL or mistyped value becomes an error rather than a default. After a busy
 * failure, the connection's busy timeout is set to zero for its later calls.
 */
#include "platform/sqlite_db.hpp"

#include <sqlite3.h>

#include <limits>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace varnelo::platform::sqlite_db {
namespace {

// With no handle, only the passed code's generic text is available. With a handle, its extended
// code and specific message replace the passed code.
Error connection_error(sqlite3* db, int code) {
  if (db == nullptr) return Error{code, sqlite3_errstr(code)};
  return Error{sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
}

// A lock still held after the whole wait is taken as held for the rest of the connection's
// life: later statements try once instead of each waiting the time-out out again (a run that
// writes five rows into a locked database would otherwise stand still for half a minute).
void stop_waiting_after_busy(sqlite3* db, int code) {
  // Masking with 0xff reduces an extended code such as a BUSY subtype to the primary SQLITE_BUSY,
  // so every busy variant switches waiting off.
  if (db != nullptr && (code & 0xff) == SQLITE_BUSY) sqlite3_busy_timeout(db, 0);
}

Error closed_error() { return Error{SQLITE_MISUSE, "the database connection is closed"}; }

// Only blanks and empty statements may follow the one statement that was prepared.
bool only_blanks(const char* tail, const char* end) {
  // A comment written after the statement is neither blank nor ';', so it is rejected like a
  // second statement.
  for (const char* p = tail; p < end; ++p) {
    const char c = *p;
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v' && c != ';') return false;
  }
  return true;
}

// SQLITE_NULL and any unrecognised code both land in the default branch.
ColumnType to_column_type(int type) {
  switch (type) {
    case SQLITE_INTEGER: return ColumnType::integer;
    case SQLITE_FLOAT: return ColumnType::real;
    case SQLITE_TEXT: return ColumnType::text;
    case SQLITE_BLOB: return ColumnType::blob;
    default: return ColumnType::null;
  }
}

}  // namespace

std::string pretty(const Error& error) {
  return text::pretty_record("Error", {{"code", std::to_string(error.code)},
                                       {"message", text::debug_quote(error.message)}});
}

std::string_view type_name(ColumnType type) {
  switch (type) {
    case ColumnType::integer: return "Integer";
    case ColumnType::real: return "Real";
    case ColumnType::text: return "Text";
    case ColumnType::blob: return "Blob";
    case ColumnType::null: return "Null";
  }
  // This is reached only for a value outside the listed enumerators.
  return "Null";
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

// The old statement is finalized before taking over; db_ is not owned, so it is only replaced.
Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Error Statement::last_error(int code) const {
  stop_waiting_after_busy(db_, code);
  return connection_error(db_, code);
}

Status Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT has SQLite copy the bytes, so the view's storage need not outlive this call.
  const int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return last_error(rc);
  return Done{};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Step errors go through last_error, which may switch off the connection's busy waiting.
  return last_error(rc);
}

Result<int> Statement::execute() {
  auto stepped = step();
  if (!stepped) return stepped.error();
  // A row here means the SQL was a query. The statement stays mid-result until it is finalized
  // when dropped.
  if (stepped.value()) return Error{SQLITE_MISUSE, "the statement returned rows where none were expected"};
  // sqlite3_changes counts the rows of the connection's most recent INSERT, UPDATE or DELETE, so a
  // statement of another kind reports an earlier count.
  return sqlite3_changes(db_);
}

ColumnType Statement::column_type(int index) const {
  return to_column_type(sqlite3_column_type(stmt_, index));
}

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? std::string(name) : std::string();
}

Error Statement::column_error(int index, std::string_view wanted) const {
  // The range is checked first, so column_type and column_name are only asked about real columns.
  // For example, with 3 columns, index 3 gives SQLITE_RANGE with "Invalid column index: 3".
  if (index < 0 || index >= sqlite3_column_count(stmt_)) {
    return Error{SQLITE_RANGE, fmt::format("Invalid column index: {}", index)};
  }
  return Error{SQLITE_MISMATCH, fmt::format("Invalid column type {} at index: {}, name: {} (expected {})",
                                            type_name(column_type(index)), index, column_name(index), wanted)};
}

Result<std::string> Statement::column_text(int index) const {
  if (index < 0 || index >= sqlite3_column_count(stmt_) || column_type(index) != ColumnType::text) {
    return column_error(index, "Text");
  }
  // The text pointer is fetched before the byte count, so the count refers to that text. A null
  // pointer becomes an empty string.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // The length comes from sqlite3_column_bytes, so embedded NUL bytes are kept.
  std::string value(bytes != nullptr ? bytes : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
  // Invalid UTF-8 is reported as an error instead of being replaced.
  if (!text::is_valid_utf8(value)) {
    return Error{SQLITE_MISMATCH, fmt::format("Invalid UTF-8 text at index: {}, name: {}", index, column_name(index))};
  }
  return value;
}

Result<double> Statement::column_double(int index) const {
  if (index >= 0 && index < sqlite3_column_count(stmt_)) {
    const ColumnType type = column_type(index);
    if (type == ColumnType::real) return sqlite3_column_double(stmt_, index);
    // An integer beyond 2^53 may lose precision when widened.
    if (type == ColumnType::integer) return static_cast<double>(sqlite3_column_int64(stmt_, index));
  }
  return column_error(index, "Real");
}

Result<std::int32_t> Statement::column_int(int index) const {
  if (index < 0 || index >= sqlite3_column_count(stmt_) || column_type(index) != ColumnType::integer) {
    return column_error(index, "Integer");
  }
  const sqlite3_int64 value = sqlite3_column_int64(stmt_, index);
  // For example, 3000000000 exceeds 2147483647 and gives SQLITE_MISMATCH instead of a wrapped
  // value.
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return Error{SQLITE_MISMATCH,
                 fmt::format("Integer {} out of range at index: {}, name: {}", value, index, column_name(index))};
  }
  return static_cast<std::int32_t>(value);
}

// ---- Connection ----

Result<Connection> Connection::open(const std::string& path, const OpenOptions& options) {
  // c_str() would silently cut the name at the NUL and open a different file.
  if (path.find('\0') != std::string::npos) {
    return Error{SQLITE_CANTOPEN, "the database path holds a NUL byte"};
  }
  int flags = options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  // create is dropped for a read-only open, since creating a file needs write access.
  if (options.create && !options.read_only) flags |= SQLITE_OPEN_CREATE;
  if (options.uri) flags |= SQLITE_OPEN_URI;
  if (options.no_mutex) flags |= SQLITE_OPEN_NOMUTEX;
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error error = connection_error(db, rc);
    // A handle may exist even when opening failed, so it is closed here. The error text is read
    // from it first.
    sqlite3_close_v2(db);
    return error;
  }
  sqlite3_extended_result_codes(db, 1);
  // A value of zero or below turns waiting off from the start.
  sqlite3_busy_timeout(db, options.busy_timeout_ms);
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // The current handle is closed before taking the other one's.
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // close_v2 defers the real close until statements still alive are finalized.
  if (db_ != nullptr) sqlite3_close_v2(std::exchange(db_, nullptr));
}

Result<Statement> Connection::prepare(std::string_view sql) {
  if (db_ == nullptr) return closed_error();
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  // The length is passed explicitly, so sql need not be NUL-terminated.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    stop_waiting_after_busy(db_, rc);
    Error error = connection_error(db_, rc);
    // On failure stmt is normally null, and finalizing null does nothing.
    sqlite3_finalize(stmt);
    return error;
  }
  // Text that is empty or holds only blanks or comments prepares successfully but yields no
  // statement.
  if (stmt == nullptr) return Error{SQLITE_MISUSE, "the SQL text holds no statement"};
  // The statement is wrapped before the tail check, so its destructor finalizes it when the
  // multi-statement error returns.
  Statement statement(db_, stmt);
  if (tail != nullptr && !only_blanks(tail, sql.data() + sql.size())) {
    return Error{SQLITE_MISUSE, "the SQL text holds more than one statement"};
  }
  return statement;
}

Result<int> Connection::execute(std::string_view sql, const std::vector<std::string>& params) {
  auto prepared = prepare(sql);
  if (!prepared) return prepared.error();
  Statement& statement = prepared.value();
  for (std::size_t i = 0; i < params.size(); ++i) {
    // params[0] binds to ?1, params[1] to ?2, and so on. On a bind failure the early return drops
    // `prepared`, which finalizes the statement.
    if (auto bound = statement.bind_text(static_cast<int>(i + 1), params[i]); !bound) return bound.error();
  }
  return statement.execute();
}

}  // namespace varnelo::platform::sqlite_db
