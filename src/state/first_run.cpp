// First-run set-up of the global settings file.
#include "state/storage.hpp"

#include <filesystem>

#include "platform/console.hpp"
#include "platform/dirs.hpp"
#include "platform/files.hpp"
#include "state/storage_internal.hpp"

namespace varnelo::storage {
namespace {

namespace console = platform::console;
namespace files = platform::files;
using internal::logger;
using internal::or_stop;

}  // namespace

// The settings file sits at "<root>/.config/quillkit.yaml", where root is config_directory or,
// when that is empty, the home folder.
void storage_init_global_config(const std::string& config_directory, const std::function<void()>& check_editor) {
  std::string root = config_directory;
  if (root.empty()) {
    auto home = platform::dirs::home_dir();
    if (!home) console::stop("User's $HOME should be set");
    root = *home;
  }
  std::error_code error;
  // The error_code overload makes a failed check return false instead of throwing, and a false
  // result stops the run.
  if (!std::filesystem::is_directory(root, error)) {
    console::stop(
        "User home directory not found. Please set the environment variable HOME or run the command in a "
        "directory with a HOME environment variable set.");
  }
  logger()->info("User home directory: {}", root);
  const std::string config_folder = files::join(root, ".config");
  or_stop(internal::ensure_directory(config_folder, false));
  const std::string path = files::join(config_folder, "quillkit.yaml");
  logger()->info("Config path is: {}", path);
  // An existing file returns before check_editor, so the editor check and the write happen only on
  // a first run.
  if (files::exists(path)) {
    logger()->info("Config path exists");
    return;
  }
  logger()->info("Config path does not exist");
  check_editor();
  // The found editor is not stored; the empty text marks the check as done.
  or_stop(internal::write_yaml_file(path, global_config_to_yaml(GlobalYamlConfig{std::string()})));
}

}  // namespace varnelo::storage
