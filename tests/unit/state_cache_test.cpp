/*
 * Covers a file cache that keeps named texts in one folder: cache_write_in creates the folder and
 * replaces the file whole, and cache_read_in gives the text back only when the name is allowed,
 * the file is a regular file holding UTF-8, and its modification time is within the limit of the
 * given instant. Modification times are set with utimensat and the instant is passed in, so the
 * freshness boundaries are checked to the nanosecond without waiting. cache_read and cache_write
 * do the same in the user's cache folder, found through XDG_CACHE_HOME.
 */
#include "state/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_util.hpp"

namespace fs = std::filesystem;
namespace cache = varnelo::directories::cache;
using varnelo::test::ScopedEnv;
using varnelo::test::TempDir;

namespace {

// Sets a file's modification time.
void set_mtime(const fs::path& file, timespec when) {
  // Sets access and modification times alike; flag 0 follows a link to its target.
  const timespec times[2] = {when, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

timespec at(std::time_t seconds, long nanoseconds = 0) { return timespec{seconds, nanoseconds}; }

constexpr std::time_t kNow = 1'741'356'309;  // a fixed instant; the cache compares instants only

}  // namespace

// Now is kNow plus half a second. Exactly 15 minutes old is still fresh and one nanosecond more is
// not; a stamp up to 60 s ahead is accepted even with a limit of 0, but not one nanosecond beyond;
// with no limit any stamp passes; one nanosecond old with limit 0 and any age with a negative
// limit are misses.
TEST(Cache, FreshnessBoundary) {
  TempDir dir("cache_test.");
  const std::string folder = dir.path().string();
  ASSERT_TRUE(cache::cache_write_in(folder, "a.json", "{\"a\":1}").ok());
  const fs::path file = dir.path() / "a.json";
  const timespec now = at(kNow, 500'000'000);

  struct Case {
    timespec modified;
    std::optional<std::int16_t> max_age;
    bool fresh;
  };
  const Case cases[] = {
      {at(kNow - (14 * 60 + 59), 500'000'000), 15, true},   // 14:59 old
      {at(kNow - (15 * 60 + 1), 500'000'000), 15, false},   // 15:01 old
      {at(kNow - 15 * 60, 500'000'000), 15, true},          // exactly at the limit
      {at(kNow - 15 * 60, 499'999'999), 15, false},         // one nanosecond past it
      {at(kNow - 400 * 24 * 3600), std::nullopt, true},     // no limit: any age
      {at(kNow, 500'000'000), 0, true},                     // age zero
      {at(kNow + 60, 500'000'000), 0, true},                // a minute ahead: clock skew
      {at(kNow + 60, 500'000'001), 15, false},              // just past a minute ahead
      {at(kNow + 5 * 24 * 3600), 15, false},                // a clock that ran days ahead
      {at(kNow + 5 * 24 * 3600), std::nullopt, true},       // no limit: any stamp
      {at(kNow, 499'999'999), 0, false},
      {at(kNow - 60), -1, false},                           // a negative limit refuses the past
  };
  for (const Case& c : cases) {
    set_mtime(file, c.modified);
    const auto content = cache::cache_read_in(folder, "a.json", c.max_age, now);
    EXPECT_EQ(content.has_value(), c.fresh) << c.modified.tv_sec - kNow << "s " << c.modified.tv_nsec << "ns";
    if (content) {
      EXPECT_EQ(*content, "{\"a\":1}");
    }
  }
}

// A missing folder is a miss and is made by the first write; bytes that are not UTF-8 are a miss;
// empty, dot, parent and slash-holding names are refused both ways.
TEST(Cache, MissingNonUtf8AndRefusedNames) {
  TempDir dir("cache_test.");
  const std::string folder = (dir.path() / "not-yet").string();
  EXPECT_EQ(cache::cache_read_in(folder, "x.json", 15, at(kNow)), std::nullopt);
  ASSERT_TRUE(cache::cache_write_in(folder, "x.json", "text ü").ok());
  EXPECT_TRUE(fs::is_directory(folder));

  std::ofstream(dir.path() / "not-yet" / "bin.json", std::ios::binary) << "ok \xff\xfe";
  EXPECT_EQ(cache::cache_read_in(folder, "bin.json", std::nullopt, at(kNow)), std::nullopt);

  for (const char* name : {"", ".", "..", "../escape.json", "a/b.json"}) {
    EXPECT_FALSE(cache::cache_write_in(folder, name, "x").ok()) << name;
    EXPECT_EQ(cache::cache_read_in(folder, name, std::nullopt, at(kNow)), std::nullopt) << name;
  }
  // The refused "../escape.json" created nothing in the parent folder either.
  EXPECT_FALSE(fs::exists(dir.path() / "escape.json"));
}

TEST(Cache, PublicOperationsUseTheUserCacheFolderAndRewriteMakesFresh) {
  TempDir dir("cache_test.");
  ScopedEnv env;
  env.set("HOME", dir.path().string());
  env.set("XDG_CACHE_HOME", (dir.path() / "cache").string());
  const fs::path file = dir.path() / "cache" / "varnelo" / "7_open_issues.json";

  EXPECT_EQ(cache::cache_read("7_open_issues.json", cache::REPORT_CACHE_MAX_AGE_MINUTES), std::nullopt);
  ASSERT_TRUE(cache::cache_write("7_open_issues.json", "[1]").ok());
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(cache::cache_read("7_open_issues.json", 15), "[1]");

  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  set_mtime(file, at(now.tv_sec - 3600));
  EXPECT_EQ(cache::cache_read("7_open_issues.json", 15), std::nullopt);
  EXPECT_EQ(cache::cache_read("7_open_issues.json", std::nullopt), "[1]");

  ASSERT_TRUE(cache::cache_write("7_open_issues.json", "[2]").ok());
  EXPECT_EQ(cache::cache_read("7_open_issues.json", 15), "[2]");
  // The write replaced the file whole and left no temporary behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST(Cache, WriteErrorsAreReported) {
  TempDir dir("cache_test.");
  // The folder path names a regular file, so the folder cannot be made and the OS error is
  // reported.
  std::ofstream(dir.path() / "file") << "";
  const auto written = cache::cache_write_in((dir.path() / "file").string(), "x.json", "x");
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().message.find("os error"), std::string::npos) << written.error().message;
}

// A link to another file and a FIFO both read as misses, since only regular files are read.
TEST(Cache, OnlyRegularFilesAreReadALinkOrAFifoIsAMiss) {
  TempDir dir("cache_test.");
  const std::string folder = dir.str();
  std::ofstream(dir.path() / "secret.txt") << "[\"not the cache\"]";
  fs::create_symlink(dir.path() / "secret.txt", dir.path() / "link.json");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.json").c_str(), 0600), 0);
  // The FIFO has no writer: a blocking open would wait forever.
  EXPECT_EQ(cache::cache_read_in(folder, "fifo.json", std::nullopt, at(kNow)), std::nullopt);
  EXPECT_EQ(cache::cache_read_in(folder, "link.json", std::nullopt, at(kNow)), std::nullopt);
  // Writing replaces either with a regular file, which then reads.
  ASSERT_TRUE(cache::cache_write_in(folder, "fifo.json", "[]").ok());
  EXPECT_EQ(cache::cache_read_in(folder, "fifo.json", std::nullopt, at(kNow)), "[]");
  // The target reads fine by its own name, so the miss for link.json comes from the link itself.
  EXPECT_EQ(cache::cache_read_in(folder, "secret.txt", std::nullopt, at(kNow)), "[\"not the cache\"]");
}
