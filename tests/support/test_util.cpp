/*
 * Test helpers that undo what they change. LogCapture redirects named loggers into one in-memory
 * sink and restores them, TempDir makes and removes a private folder, and ScopedEnv restores
 * process environment variables. The free functions build expected values: a Monday date text, a
 * camel-case row name, a check of a console Stop, and a stored branch record in YAML.
 */
#include "test_util.hpp"

#include <stdlib.h>

#include <cerrno>
#include <ctime>
#include <regex>
#include <system_error>
#include <utility>

#include "platform/log.hpp"
#include "state/storage.hpp"

namespace varnelo::test {

namespace fs = std::filesystem;

LogCapture::LogCapture(std::vector<std::string> targets, std::string pattern) {
  // One shared sink over stream_ collects every target, so text() sees their messages interleaved
  // in one buffer.
  sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
  sink_->set_pattern(pattern);
  for (const auto& target : targets) {
    auto logger = varnelo::platform::log::get(target);
    // Saves each logger's sinks and level before changing them. After the swap the logger writes
    // only to this sink, and level trace lets every message through.
    saved_.push_back({logger, logger->sinks(), logger->level()});
    logger->sinks() = {sink_};
    logger->set_level(spdlog::level::trace);
  }
}

LogCapture::~LogCapture() {
  // In reverse, so a target named twice ends with what it had before.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    it->logger->sinks() = std::move(it->sinks);
    it->logger->set_level(it->level);
  }
}

std::string LogCapture::text() const { return stream_.str(); }

// Only empties the buffer; the loggers stay redirected until destruction.
void LogCapture::clear() { stream_.str(""); }

TempDir::TempDir(std::string prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  // mkdtemp rewrites the X's in place, so on success pattern holds the created folder's path. On
  // failure, errno goes into the thrown error.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  // Tests take permissions away from folders; give them back so everything can go.
  std::error_code ignored;
  // The root is opened first so the walk can enter it. Every error goes into ignored, so the
  // destructor does not throw. Symlinked folders are skipped so that their targets keep their
  // permissions.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(path_, ignored);
}

ScopedEnv::~ScopedEnv() {
  // Restores every remembered name to its state before the first change, unsetting names that did
  // not exist then.
  for (const auto& [name, value] : saved_) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

void ScopedEnv::remember(const std::string& name) {
  // Records only the first change of a name: set HOME to a, then to b, and the destructor brings
  // back the value from before a.
  if (saved_.count(name)) return;
  const char* old = ::getenv(name.c_str());
  saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
}

std::string local_monday_text(int weeks_back) {
  const std::time_t now = std::time(nullptr);
  std::tm day{};
  localtime_r(&now, &day);
  // Noon keeps a daylight-saving change from moving the normalised date.
  day.tm_mday -= (day.tm_wday + 6) % 7 + 7 * weeks_back;
  day.tm_hour = 12;
  day.tm_min = 0;
  day.tm_sec = 0;
  // -1 lets mktime choose daylight saving for the moved date rather than keep today's.
  day.tm_isdst = -1;
  std::mktime(&day);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &day);
  return text;
}

std::string row_name(std::string_view prose) {
  std::string name;
  bool word_start = true;
  for (const char c : prose) {
    // Keeps only ASCII letters and digits; any other byte, non-ASCII ones included, ends a word
    // and is dropped.
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) {
      word_start = true;
      continue;
    }
    // Upper-cases a word's first character when it is a lower-case letter and keeps all others:
    // "fix the login-page" gives "FixTheLoginPage" and "2nd step" gives "2ndStep".
    name += word_start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    word_start = false;
  }
  return name;
}

::testing::AssertionResult stops_with(const std::optional<platform::console::Stop>& stop, int status,
                                      const std::string& pattern) {
  // Checks in order that a stop happened, then its status, then regex_search on the text, so the
  // pattern may match any part of it.
  if (!stop) return ::testing::AssertionFailure() << "the call returned instead of stopping";
  if (stop->status != status) {
    return ::testing::AssertionFailure() << "stopped with " << stop->status << " (wanted " << status
                                         << "), text: " << stop->text;
  }
  if (!std::regex_search(stop->text, std::regex(pattern))) {
    return ::testing::AssertionFailure() << "the text " << ::testing::PrintToString(stop->text) << " does not match "
                                         << pattern;
  }
  return ::testing::AssertionSuccess();
}

std::string template_record(std::string_view branch, const std::string& pr_template) {
  varnelo::storage::BranchYamlConfig record;
  record.branch_name = std::string(branch);
  // A fixed created_at keeps the YAML identical on every run.
  record.created_at = "2024-01-01 00:00:00";
  record.pr_template = pr_template;
  auto yaml = varnelo::storage::branch_config_to_yaml(record);
  // When conversion fails, the failure is recorded and "" is returned, so the test goes on.
  EXPECT_TRUE(yaml);
  return yaml ? yaml.value() : std::string();
}

}  // namespace varnelo::test
