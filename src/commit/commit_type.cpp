// The commit type proposed from the staged files.
#include "commit/branch_utils.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "commit/branch_utils_internal.hpp"
#include "platform/console.hpp"
#include "platform/log.hpp"
#include "platform/prompt.hpp"
#include "platform/text.hpp"
#include "state/git.hpp"

namespace varnelo::branch_utils {
namespace {

namespace console = platform::console;
namespace text = platform::text;
using internal::compile_or_stop;
using internal::logger;
using internal::split_at;

// Matches a leading dot (dotfiles and dot folders), any Dockerfile, or anything under an iac
// directory. The function-local static compiles the pattern once, on first use.
const icu::RegexPattern& ci_files_regex() {
  static const auto compiled = compile_or_stop(R"(^\.|Dockerfile|/iac/)");
  return *compiled;
}

const icu::RegexPattern& test_files_regex() {
  // Unanchored, so "jest.config.js" counts as a test file through ".config.", as do config files
  // of any kind.
  static const auto compiled = compile_or_stop(R"(\.spec\.|\.test\.|\.jest\.|\.config\.|jest\.unit)");
  return *compiled;
}

const icu::RegexPattern& docs_files_regex() {
  static const auto compiled = compile_or_stop(R"(\.md$)");
  return *compiled;
}

const icu::RegexPattern& build_files_regex() {
  // Matches package.json anywhere in the path, or a path that ends in yarn.lock.
  static const auto compiled = compile_or_stop(R"(package.json|yarn.lock$)");
  return *compiled;
}

// True when the pattern is found anywhere in the text.
bool regex_search(const icu::RegexPattern& pattern, std::string_view subject) {
  // ICU matches on UTF-16, so the UTF-8 path is converted first. find() searches anywhere in the
  // text, so only the ^ and $ in the patterns anchor a match.
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(icu::StringPiece(subject.data(), static_cast<int32_t>(subject.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(input, status));
  // A matcher that cannot be built counts as no match, and the file falls through to the next
  // rule.
  if (U_FAILURE(status)) return false;
  const bool found = matcher->find(status);
  return U_SUCCESS(status) && found;
}

// ---- Type counting ----

std::vector<TypeCount> new_type_counts() {
  // The order of this list matters. stable_sort keeps it for equal counts, so among ties test
  // comes before docs, build, ci and feat.
  std::vector<TypeCount> counts;
  for (const char* name : {"test", "docs", "build", "ci", "code", "feat", "fix", "style", "refactor", "perf",
                           "chore", "revert"}) {
    counts.emplace_back(name, 0);
  }
  return counts;
}

void count_type(std::vector<TypeCount>& counts, std::string_view type) {
  // Matched by name, and each name appears once, so one call raises at most one counter. A type
  // not in the list is ignored.
  for (auto& [name, count] : counts) {
    if (name == type) ++count;
  }
}

// The type the first matching rule gives to one staged file.
std::string file_type(const std::string& name) {
  // Rules are tried in order and the first match wins. For example, ".github/x.test.yml" is ci,
  // not test, because the leading-dot rule comes first. A path that matches nothing is feat.
  if (regex_search(ci_files_regex(), name)) {
    logger()->info("Matches CI");
    return "ci";
  }
  if (regex_search(test_files_regex(), name)) {
    logger()->info("Matches test");
    return "test";
  }
  if (regex_search(docs_files_regex(), name)) {
    logger()->info("Matches docs");
    return "docs";
  }
  if (regex_search(build_files_regex(), name)) {
    logger()->info("Matches build");
    return "build";
  }
  logger()->info("No matches");
  return "feat";
}

std::string describe_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::debug_quote(names[i]);
  }
  return out + "]";
}

// Builds log text only, and only when the lazy log line is written. The map form and the list form
// below differ just in punctuation, so the log shows the counts before and after sorting.
std::string describe_count_map(const std::vector<TypeCount>& counts) {
  std::string out = "{";
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{}: {}", text::debug_quote(counts[i].first), counts[i].second);
  }
  return out + "}";
}

std::string describe_count_list(const std::vector<TypeCount>& counts) {
  std::string out = "[";
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("({}, {})", text::debug_quote(counts[i].first), counts[i].second);
  }
  return out + "]";
}

// Stops with 0 unless the user wants to go on without staged files; a failed question goes on.
void confirm_without_staged_files() {
  auto answer = platform::prompt::confirm(
      {.question = "No staged files were found, nothing will be added. Do you wish to continue?",
       .default_answer = false,
       .help = ""});
  // Only an explicit no ends the run. A yes or a failed question returns, and the proposal goes on
  // with no counts.
  if (answer && !*answer.value) console::exit_with(0);
}

}  // namespace

std::vector<std::string> commit_split_changed_files(const std::vector<std::string>& pieces) {
  std::vector<std::string> names;
  names.reserve(pieces.size());
  // Each NUL-separated piece is trimmed. Empty pieces are kept here and skipped when counting.
  for (const auto& piece : pieces) names.push_back(text::trim(piece));
  return names;
}

std::vector<TypeCount> commit_sort_type_counts(std::vector<TypeCount> counts) {
  // A descending comparison inside stable_sort keeps ties in the input order. For example, docs:2,
  // ci:2, feat:1 stays docs, ci, feat.
  std::stable_sort(counts.begin(), counts.end(),
                   [](const TypeCount& a, const TypeCount& b) { return a.second > b.second; });
  return counts;
}

CommitTypeProposal commit_propose_type(const std::string& base_directory, bool is_new) {
  auto counts = new_type_counts();

  const auto result = git::staged_names(base_directory);
  // A git that could not be started stops the run. A git that ran but failed is logged and ends
  // the run with 1 below.
  if (!result) console::stop("Failed to list the staged files", result.error().message);
  const auto& output = *result;
  if (!output.success()) {
    logger()->error("{}", text::decode_lossy(output.stderr_bytes));
    logger()->debug("Couldn't find changed files.");
    console::exit_with(1);
  }

  const auto names = commit_split_changed_files(split_at(text::decode_lossy(output.stdout_bytes), '\0'));
  // An empty output gives either no names or a single empty name. Both mean nothing is staged, and
  // the question may then end the run with 0.
  if (names.empty() || (names.size() == 1 && names.front().empty())) confirm_without_staged_files();
  logger()->info("Files changed: {}", platform::log::lazy([&] { return describe_names(names); }));

  for (const auto& name : names) {
    if (name.empty()) continue;
    count_type(counts, file_type(name));
  }
  // Counters at zero are removed, so the list's size is the number of distinct types seen.
  std::erase_if(counts, [](const TypeCount& entry) { return entry.second == 0; });
  logger()->info("Changed types: {}", platform::log::lazy([&] { return describe_count_map(counts); }));

  const auto sorted = commit_sort_type_counts(counts);
  logger()->info("Changed types: {}", platform::log::lazy([&] { return describe_count_list(sorted); }));

  logger()->info("Trying to suggest a PR type");
  CommitTypeProposal proposal;
  // used_types tells the caller how many types were seen. With none, type stays unset.
  proposal.used_types = sorted.size();
  if (sorted.size() == 1) {
    const std::string& only = sorted.front().first;
    logger()->info("Found only one type: {}", only);
    // A lone feat on an existing branch becomes refactor, and any other lone type is kept; for
    // example, only .md files give docs.
    proposal.type = (only == "feat" && !is_new) ? "refactor" : only;
  } else if (sorted.size() >= 2 && is_new) {
    logger()->info("New branch and more than one type: suggesting feature");
    proposal.type = "feat";
  } else if (sorted.size() >= 2 && sorted.front().first == "test") {
    logger()->info("Existing branch and more than one type but more used in test: suggesting test");
    proposal.type = "test";
  } else if (sorted.size() >= 2) {
    logger()->info("Existing branch and more than one type: suggesting refactor");
    proposal.type = "refactor";
  }
  logger()->info("Proposed type: {}", platform::log::lazy([&] { return text::debug_optional(proposal.type); }));
  return proposal;
}

}  // namespace varnelo::branch_utils
