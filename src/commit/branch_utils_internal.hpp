#pragma once
// What the branch_utils files share among themselves: the log target, the compiled regular
// expressions' set-up and the splitting of git's listings. Not for use outside
// src/commit/{branch_names,commit_type,pull_requests,git_commit,push}.cpp.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "platform/console.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace varnelo::branch_utils::internal {

inline std::shared_ptr<spdlog::logger> logger() { return platform::log::get("varnelo::branch_utils"); }

// UNIX_LINES: only "\n" ends a line for ".", "^" and "$", so "\r" or U+2028 in a name are
// ordinary characters; "\w" is ICU's Unicode word class.
inline std::unique_ptr<icu::RegexPattern> compile_or_stop(const char* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error;
  std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(pattern), UREGEX_UNIX_LINES, parse_error, status));
  if (U_FAILURE(status) || !compiled) {
    platform::console::stop(fmt::format("Invalid regular expression {}", platform::text::debug_quote(pattern)), u_errorName(status));
  }
  return compiled;
}

// The pieces between the separators (one empty piece for an empty text).
inline std::vector<std::string> split_at(std::string_view s, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = s.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.emplace_back(s.substr(start));
      return pieces;
    }
    pieces.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace varnelo::branch_utils::internal
