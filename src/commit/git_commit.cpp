// The commit itself: git commit, then the attempt saved in the branch's state file.
#include "commit/branch_utils.hpp"

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "commit/branch_utils_internal.hpp"
#include "platform/console.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "state/git.hpp"
#include "state/storage.hpp"

namespace varnelo::branch_utils {
namespace {

namespace console = platform::console;
namespace text = platform::text;
using internal::logger;

// Ends the run once the commit's attempt could not be saved, saying whether the commit exists.
[[noreturn]] void stop_unsaved(const std::string& base_directory, const std::optional<int>& exit_code,
                               const std::string& why) {
  if (exit_code != 0) console::stop("The commit failed, and its attempt could not be saved", why);
  std::string id;
  if (const auto head = git::short_head(base_directory); head && head->success()) {
    id = text::trim(text::decode_lossy(head->stdout_bytes)) + " ";
  }
  console::stop(fmt::format("The commit {}was made, but its state could not be saved and the branch was not pushed", id),
                why);
}

}  // namespace

std::optional<int> git_commit(const std::string& base_directory, const std::string& commit_message,
                              const std::vector<std::string>& extra_lines, const std::string& current_branch,
                              bool no_verify) {
  // A commit whose attempt could not be recorded is not made.
  storage::storage_check_state_folder(base_directory);
  console::BufferedWriter out;
  out.write("Running git commit. This might take some time depending on the pre-commit hooks.\n");
  out.flush();

  // git and its hooks talk to the user directly while they run (a hook's question, a gpg
  // pinentry): the line above stays as it is, no spinner draws over them.
  const auto result = git::commit(base_directory, commit_message, extra_lines, no_verify);
  if (!result) console::stop("Failed to run  process", result.error().message);

  const auto& output = *result;
  logger()->debug("Commit message result is {}", platform::log::lazy([&] { return text::debug_optional(output.exit_code); }));
  // A commit ended by a signal is stored as failed, so the next run offers it again.
  const std::int32_t stored_code = output.exit_code ? *output.exit_code : 128 + output.signal.value_or(0);
  const auto saved = storage::storage_try_save_branch_config(current_branch, base_directory,
                                                           {.commit_message = commit_message,
                                                            .additional_message = extra_lines,
                                                            .last_commit_exit_code = stored_code});
  if (!saved) stop_unsaved(base_directory, output.exit_code, saved.error().message);
  logger()->debug("Save config result is Ok(())");
  return output.exit_code;
}

}  // namespace varnelo::branch_utils
