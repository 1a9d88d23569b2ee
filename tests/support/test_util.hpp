#pragma once
// Small helpers many unit tests share.
//
//   varnelo::test::LogCapture logs({"varnelo::platform::http"});   // "%v": one text a line
//   ... run the code under test ...
//   EXPECT_NE(logs.text().find("GET"), std::string::npos);
//
//   varnelo::test::TempDir dir("cache_test.");                     // $TMPDIR/cache_test.XXXXXX
//   std::ofstream(dir.path() / "file") << "x";
//
//   varnelo::test::ScopedEnv env;                                   // this process's environment
//   env.set("TZ", "UTC");                                           // until env goes
//
//   const auto stop = varnelo::test::stop_of([&] { run_the_flow(); });  // absent: it returned
//   EXPECT_EQ(stop->status, 101);
//
//   INSTANTIATE_TEST_SUITE_P(Row, Suite, testing::ValuesIn(rows()),            // one ctest test a row
//                            [](const auto& row) { return varnelo::test::row_name(row.param.name); });

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/console.hpp"

namespace varnelo::test {

// Records what the given log targets write, at every level, while it lives. Their own sinks
// are swapped out meanwhile (trace records would otherwise flood standard error); sinks and
// levels are given back on destruction. `pattern` is spdlog's, "%+" being its full default.
class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string> targets, std::string pattern = "%v");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const;
  // Forgets what was recorded so far.
  void clear();

 private:
  struct Saved {
    std::shared_ptr<spdlog::logger> logger;
    std::vector<spdlog::sink_ptr> sinks;
    spdlog::level::level_enum level;
  };
  std::ostringstream stream_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::vector<Saved> saved_;
};

// A fresh folder under the system's temp folder (TMPDIR), named `prefix` plus six random
// characters, removed with everything in it on destruction, read-only subfolders included.
class TempDir {
 public:
  explicit TempDir(std::string prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Sets and unsets variables of this process's environment for its own lifetime; on destruction
// every variable it touched gets back the value it had before the first change (or is unset
// again), so one test's settings never leak into the next.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// The date ("YYYY-MM-DD") of the Monday `weeks_back` weeks before this week's, on the local
// clock, worked out with the C library alone.
std::string local_monday_text(int weeks_back = 0);

// The stop a call ends its run with, or nothing when it returns.
template <typename Call>
std::optional<platform::console::Stop> stop_of(Call&& call) {
  try {
    std::forward<Call>(call)();
  } catch (const platform::console::Stop& stop) {
    return stop;
  }
  return std::nullopt;
}

// A row's prose name as a gtest name: its words capitalized and joined, every character that is
// not a letter or a digit dropped ("a read-only database" gives "AReadOnlyDatabase").
std::string row_name(std::string_view prose);

// The YAML of the record of `branch` holding only a PR template (made with the product's writer).
std::string template_record(std::string_view branch, const std::string& pr_template);

// Passes when `stop` is there with `status` and a text in which the regular expression
// `pattern` (ECMAScript) is found.
::testing::AssertionResult stops_with(const std::optional<platform::console::Stop>& stop, int status,
                                      const std::string& pattern = "");

}  // namespace varnelo::test
