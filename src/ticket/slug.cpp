/*
 * Builds a slug by appending at most limit kept characters of UTF-8 text to out, sorting
 * characters with ICU's classes.
 */
#include "ticket/ticket.hpp"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace varnelo::ticket {

void slug_append(std::string_view text, std::size_t limit, const SlugRules& rules, std::string& out) {
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t next = 0;
  std::size_t appended = 0;
  // Whitespace becomes '-', and ASCII capitals are lowered when lower_ascii is set. Letters,
  // numbers and a kept '-' are copied as their bytes. For example, "Fix Bug!" with limit 5 and
  // lower_ascii gives "fix-b".
  while (appended < limit && next < length) {
    const std::int32_t start = next;
    UChar32 c = 0;
    U8_NEXT(text.data(), next, length, c);
    if (c < 0) continue;  // malformed bytes carry no character
    const std::int8_t type = u_charType(c);
    const bool numeric = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    if (u_isUWhiteSpace(c)) {
      out += '-';
    } else if (rules.lower_ascii && c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((rules.keep_hyphen && c == '-') || u_isUAlphabetic(c) || numeric) {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(next - start)));
    } else {
      continue;  // dropped characters are not counted
    }
    ++appended;
  }
}

}  // namespace varnelo::ticket
