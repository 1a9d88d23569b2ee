#include "state/cache.hpp"

#include <sys/stat.h>

#include "platform/dirs.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace varnelo::directories::cache {
namespace {

namespace files = platform::files;

// Far above any answer cached here (closed-issue lists run to tens of megabytes).
constexpr std::size_t kMaxCacheFileSize = std::size_t{512} << 20;

std::shared_ptr<spdlog::logger> logger() { return platform::log::get("varnelo::directories::cache"); }

std::optional<std::string> cache_directory() {
  auto dirs = platform::dirs::project_dirs_new("eu", "ferrow_lab", "varnelo");
  if (!dirs) return std::nullopt;
  return dirs->cache_dir;
}

// The callers pass plain names; one that would leave the cache directory is refused.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

using files::join;

}  // namespace

bool cache_is_expired(const timespec& modified, const timespec& now, std::int16_t max_age_minutes) {
  const __int128 age_ns = static_cast<__int128>(now.tv_sec - modified.tv_sec) * 1'000'000'000 +
                          (now.tv_nsec - modified.tv_nsec);
  const __int128 limit_ns = static_cast<__int128>(std::int64_t{max_age_minutes} * 60) * 1'000'000'000;
  // A stamp far ahead (a clock that was fast, a restored backup) says nothing about the file's
  // age; a little ahead is the skew between the file system's clock and ours.
  const __int128 skew_ns = static_cast<__int128>(kFutureSkewSeconds) * 1'000'000'000;
  return age_ns > limit_ns || age_ns < -skew_ns;
}

std::optional<std::string> cache_read_in(const std::string& cache_directory, std::string_view file_name,
                                         std::optional<std::int16_t> max_age_minutes, const timespec& now) {
  if (!is_plain_name(file_name)) return std::nullopt;
  const std::string path = files::join(cache_directory, file_name);
  logger()->debug("{}", path);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    logger()->debug("cache file path does not exist");
    return std::nullopt;
  }
  logger()->debug("cache file path does exist");
  if (max_age_minutes && cache_is_expired(info.st_mtim, now, *max_age_minutes)) return std::nullopt;
  // Only a regular file, opened without following a link and without blocking: a FIFO or a
  // device at the name must not hang the run, and a link must not show another file's text.
  auto content = files::read_regular_file(path, kMaxCacheFileSize);
  if (!content) {
    logger()->debug("cache file not read: {}", content.error().message);
    return std::nullopt;
  }
  if (!platform::text::is_valid_utf8(*content)) return std::nullopt;
  return std::move(*content);
}

platform::Status<> cache_write_in(const std::string& cache_directory, std::string_view file_name,
                                  std::string_view content) {
  if (!is_plain_name(file_name)) {
    return platform::Error{"Invalid cache file name " + platform::text::debug_quote(file_name)};
  }
  VARNELO_TRY(files::create_directories(cache_directory));
  // Not synced: a cache lost in a crash is fetched again, and a sync per write is most of its cost.
  if (auto written = files::write_file_unsynced(files::join(cache_directory, file_name), content); !written) {
    return platform::Error{written.error().message};
  }
  return platform::Done{};
}

std::optional<std::string> cache_read(std::string file_name, std::optional<std::int16_t> max_age_minutes) {
  auto directory = cache_directory();
  if (!directory) return std::nullopt;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return cache_read_in(*directory, file_name, max_age_minutes, now);
}

platform::Status<> cache_write(std::string_view file_name, std::string_view content) {
  auto directory = cache_directory();
  if (!directory) return platform::Error{"Could not find project directory"};
  return cache_write_in(*directory, file_name, content);
}

}  // namespace varnelo::directories::cache
