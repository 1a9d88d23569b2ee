// `branch show-pr-template`.
#include "state/storage.hpp"

#include <fmt/format.h>

#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/text.hpp"
#include "state/storage_internal.hpp"

namespace varnelo::storage {
namespace {

namespace console = platform::console;
namespace files = platform::files;
namespace text = platform::text;
using namespace internal;

// A stored text made safe for the terminal line by line: a CR before a line feed ends the
// line (a template written on Windows) and stays as it is; every other control is escaped.
std::string escape_controls_keeping_crlf(std::string_view stored) {
  constexpr std::string_view kCrlf = "\r\n";
  std::string shown;
  std::size_t at = 0;
  while (true) {
    const std::size_t end = stored.find(kCrlf, at);
    shown += text::escape_controls(stored.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) return shown;
    shown += kCrlf;
    at = end + kCrlf.size();
  }
}

}  // namespace

int storage_show_pr_template(std::string_view branch, const std::string& base_directory) {
  console::BufferedWriter out;
  const auto finish = [&](std::string_view message) {
    out.write(message);
    out.flush();
    // What is shown is the command's product: a write that failed makes it fail.
    if (out.error() != 0) {
      console::print_error(fmt::format("Failed to write the PR template to standard output: {}\n",
                                       files::os_error_text(out.error())));
      return 1;
    }
    return 0;
  };
  refuse_linked_state_folder(base_directory);
  const std::string path = storage_branch_file_path(branch, base_directory);
  if (!name_exists(path)) return finish("No previous file found.\n");
  const BranchYamlConfig record = or_stop(read_for_update<BranchYamlConfig>(path, branch_config_from_yaml));
  if (!record.pr_template) return finish("No saved commit template found\n");
  // Templates come from other people's tools too: no control sequence reaches the terminal.
  return finish(escape_controls_keeping_crlf(*record.pr_template) + "\n");
}

}  // namespace varnelo::storage
