// Branch-name rules: the issue id and message name a branch name tells, and the protected
// branches.
#include "commit/branch_utils.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "commit/branch_utils_internal.hpp"
#include "platform/console.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace varnelo::branch_utils {
namespace {

namespace console = platform::console;
namespace text = platform::text;
using internal::compile_or_stop;
using internal::logger;

const icu::RegexPattern& branch_name_regex() {
  static const auto compiled = compile_or_stop(R"(^(\w*)(?:-)?(.*)?$)");
  return *compiled;
}

std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// The groups of BRANCH_NAME_REGEX over a whole branch name; absent when it does not match.
// An absent group (it took part in no match) is absent here too.
std::optional<std::array<std::optional<std::string>, 3>> branch_name_groups(std::string_view branch) {
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(icu::StringPiece(branch.data(), static_cast<int32_t>(branch.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(branch_name_regex().matcher(input, status));
  if (U_FAILURE(status)) return std::nullopt;
  // The pattern is anchored at both ends: a whole-text match keeps "$" from matching before a
  // final line break.
  if (!matcher->matches(status) || U_FAILURE(status)) return std::nullopt;
  std::array<std::optional<std::string>, 3> groups;
  for (int32_t i = 0; i < 3; ++i) {
    UErrorCode group_status = U_ZERO_ERROR;
    if (matcher->start(i, group_status) < 0 || U_FAILURE(group_status)) continue;
    groups[static_cast<std::size_t>(i)] = to_utf8(matcher->group(i, group_status));
  }
  return groups;
}

std::string describe_groups(const std::array<std::optional<std::string>, 3>& groups) {
  std::string out = "Captures({";
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{}: {}", i, groups[i] ? text::debug_quote(*groups[i]) : "None");
  }
  return out + "})";
}

// Keeps each character whose first byte lies within the first `limit` bytes.
std::string cut_at_byte(std::string_view s, std::size_t limit) {
  std::size_t i = 0;
  while (i < s.size() && i < limit) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    i = std::min(s.size(), i + length);
  }
  return std::string(s.substr(0, i));
}

}  // namespace

std::string branch_issue_id(std::string_view branch) {
  logger()->debug("Git branch is {}", branch);
  const auto groups = branch_name_groups(branch);
  if (!groups) {
    logger()->info("Issue id not found in branch name. Returning empty string. Git branch: {}", branch);
    return "";
  }
  logger()->info("Captures: {}", platform::log::lazy([&] { return describe_groups(*groups); }));
  const std::string issue_id = (*groups)[1].value_or("");
  logger()->info("Captures entries{}", issue_id);
  if (issue_id.empty()) {
    logger()->info("No issue id found in branch name. Returning empty string. Git branch: {}", branch);
    return "";
  }
  return issue_id;
}

std::string branch_message_name(std::string_view branch) {
  logger()->debug("Git branch is {}", branch);
  const auto groups = branch_name_groups(branch);
  if (!groups) return "";
  std::string name = (*groups)[2].value_or("");
  logger()->info("Branch name captures: {}", name);
  std::replace(name.begin(), name.end(), '-', ' ');
  return cut_at_byte(text::trim(name), 55);
}

void branch_refuse_protected(std::string_view branch) {
  if (branch != "main" && branch != "production") return;
  console::BufferedWriter out;
  out.print("Branch is {}, refusing to continue.\n", branch);
  out.flush();
  console::exit_with(1);
}

}  // namespace varnelo::branch_utils
