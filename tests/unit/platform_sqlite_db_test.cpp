#include "platform/sqlite_db.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace sql = varnelo::platform::sqlite_db;
using Clock = std::chrono::steady_clock;

// A writer that waited out its time-out on another connection's lock tries its later
// statements once, without waiting again, and writes again as soon as the lock is gone.
TEST(SqliteDb, OnlyTheFirstStatementWaitsOutALockThatIsNotReleased) {
  const std::string path = ::testing::TempDir() + "sqlite_busy_" + std::to_string(::getpid()) + ".db";
  std::filesystem::remove(path);
  auto holder = sql::Connection::open(path);
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE(holder.value().exec("CREATE TABLE t (x TEXT)").ok());
  auto writer = sql::Connection::open(path, {.busy_timeout_ms = 300});
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(holder.value().exec("BEGIN IMMEDIATE").ok());

  auto started = Clock::now();
  auto first = writer.value().exec("INSERT INTO t VALUES ('a')");
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message, "database is locked");
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(250));

  started = Clock::now();
  auto second = writer.value().exec("INSERT INTO t VALUES ('b')");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, "database is locked");
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(250));

  ASSERT_TRUE(holder.value().exec("COMMIT").ok());
  EXPECT_TRUE(writer.value().exec("INSERT INTO t VALUES ('c')").ok());
  std::filesystem::remove(path);
}
