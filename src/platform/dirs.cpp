/*
 * Finds the per-user folders. The home folder comes from a non-empty $HOME, else from the
 * password-database entry of the real user id. The cache and data folders are built on it, and XDG
 * variables are used only when they hold absolute paths. pretty gives the optional folders in a
 * debug form.
 */
#include "platform/dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/env.hpp"
#include "platform/text.hpp"

namespace varnelo::platform::dirs {
namespace {

std::optional<std::string> env_absolute_path(const char* name) {
  std::optional<std::string> value = env::process_lookup(name);
  // An empty or relative XDG value counts as unset, so the caller falls back to the folder under
  // home.
  if (!value || value->empty() || value->front() != '/') return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> home_dir() {
  if (auto home = env::non_empty(env::process_lookup, "HOME")) return home;
  // If the entry needs more than this fixed buffer, getpwuid_r fails and the result is absent.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<ProjectDirs> project_dirs_new(const std::string& qualifier, const std::string& organization,
                                            const std::string& application) {
  auto home = home_dir();
  if (!home) return std::nullopt;
#if defined(__APPLE__)
  // With "com", "Org" and "App", the bundle id is "com.Org.App".
  const std::string bundle = qualifier + "." + organization + "." + application;
  return ProjectDirs{*home + "/Library/Caches/" + bundle, *home + "/Library/Application Support/" + bundle};
#else
  (void)qualifier;
  (void)organization;
  // With XDG_CACHE_HOME unset, HOME=/home/u and application "app", this gives /home/u/.cache/app.
  const std::string cache_root = env_absolute_path("XDG_CACHE_HOME").value_or(*home + "/.cache");
  const std::string data_root = env_absolute_path("XDG_DATA_HOME").value_or(*home + "/.local/share");
  return ProjectDirs{cache_root + "/" + application, data_root + "/" + application};
#endif
}

std::string pretty(const std::optional<ProjectDirs>& dirs) {
  if (!dirs) return "None";
  // The record is wrapped in "Some(" with its continuation lines indented and closed by ",\n)". An
  // absent value gives "None".
  return "Some(\n    " +
         text::indent_continuation(text::pretty_record(
             "ProjectDirs", {{"cache_dir", text::debug_quote(dirs->cache_dir)},
                             {"data_dir", text::debug_quote(dirs->data_dir)}})) +
         ",\n)";
}

std::string temp_dir() {
  // An empty TMPDIR counts as unset.
  return env::non_empty(env::process_lookup, "TMPDIR").value_or("/tmp");
}

}  // namespace varnelo::platform::dirs
