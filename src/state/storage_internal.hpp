#pragma once
// What the storage files share among themselves: the log target and the file access with the
// savers' stops. Not for use outside src/state/storage*.cpp, first_run.cpp and
// show_pr_template.cpp.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "platform/console.hpp"
#include "platform/expected.hpp"
#include "platform/files.hpp"
#include "platform/log.hpp"
#include "platform/yaml.hpp"
#include "state/storage.hpp"

namespace varnelo::storage::internal {

inline std::shared_ptr<spdlog::logger> logger() { return platform::log::get("varnelo::storage"); }

// Whether a name exists at all (a dangling link included).
bool name_exists(const std::string& path);

// `.commit_message` may come with a cloned repository: as a symbolic link it would make every
// save write wherever the link points, so it is refused before anything is read or written.
void refuse_linked_state_folder(const std::string& base_directory);

// A failure of a save step as it is shown: "Failed to create file: \"<path>\": <why>".
platform::Error failure(std::string_view what, const std::string& path, std::string_view why);

// Ends the run with a save step's failure (status 101).
void or_stop(const platform::Status<>& status);

template <typename T>
T or_stop(platform::Expected<T> result) {
  if (!result) platform::console::stop(result.error().message);
  return std::move(result).value();
}

// Creates `.commit_message` (or `.config`) when its metadata cannot be read.
platform::Status<> ensure_directory(const std::string& folder, bool log_creation);

// Reads an existing file for an update; an error when it cannot be read or parsed, so the file
// stays as it was.
template <typename Record>
platform::Expected<Record> read_for_update(
    const std::string& path, const std::function<platform::yaml::Expected<Record>(std::string_view)>& from_yaml) {
  auto content = platform::files::read_regular_file(path, kStateFileLimit);
  if (!content) return failure("Failed to open file", path, content.error().message);
  auto record = from_yaml(*content);
  if (!record) return failure("Failed to parse YAML", path, record.error().message);
  return std::move(record.value());
}

// Writes a record's YAML text as the whole new file.
platform::Status<> write_yaml_file(const std::string& path, const platform::yaml::Expected<std::string>& yaml_text);

}  // namespace varnelo::storage::internal
