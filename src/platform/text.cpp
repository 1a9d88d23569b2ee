/*
 * Provides UTF-8 text helpers built on ICU's UTF-8 macros, character properties and case mapping.
 * debug_quote, escape_controls and trim first pass input through decode_lossy, which substitutes
 * each malformed sequence, so their decoding loops see only valid code points. is_valid_utf8 skips
 * ASCII runs with ascii_prefix, which tests 64, 16 or 8 bytes at a time before falling back to
 * single bytes. Further helpers quote and escape controls for diagnostics, count and truncate by
 * code point, lowercase, and lay out the indented records and lists that pretty() in sqlite_db
 * builds on.
 */
#include "platform/text.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace varnelo::platform::text {
namespace {

// Decodes one code point at `i`; gives a negative value for a malformed sequence and
// advances `i` past what was read.
UChar32 next_code_point(std::string_view s, int32_t& i) {
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return c;
}


bool needs_unicode_escape(UChar32 c) {
  // Control and format characters that would disturb a log line are written as \u{..}.
  return u_iscntrl(c) || c == 0x2028 || c == 0x2029 || c == 0xFEFF;
}

// The embeddings, overrides and isolates that reorder the text after them on the screen.
bool is_bidi_control(UChar32 c) { return (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069); }

// The characters escape_controls writes as escapes: C0 but line feed and tab, DEL, C1 and the
// bidirectional controls.
bool is_terminal_control(UChar32 c) {
  // Examples: ESC (0x1b), U+009B and U+202E are escaped, while line feed, tab and printable text
  // pass through.
  return (c < 0x20 && c != '\n' && c != '\t') || c == 0x7f || (c >= 0x80 && c <= 0x9f) || is_bidi_control(c);
}

// How escape_controls shows such a character: "\x1b" below 0x80, "\u{9b}" above.
std::string control_escape(UChar32 c) {
  if (c < 0x80) return fmt::format("\\x{:02x}", static_cast<uint32_t>(c));
  return fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
}

}  // namespace

void append_utf8(std::string& out, char32_t c) {
  char buf[4];
  int32_t len = 0;
  UBool error = false;
  // A surrogate or a value above 0x10FFFF sets error, and then nothing is appended.
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, static_cast<UChar32>(c), error);
  if (!error) out.append(buf, static_cast<std::size_t>(len));
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  // Decoding first means every malformed input byte already shows as the substitute, and
  // next_code_point never returns a negative value here.
  const std::string decoded = decode_lossy(s);
  int32_t i = 0;
  const auto size = static_cast<int32_t>(decoded.size());
  while (i < size) {
    UChar32 c = next_code_point(decoded, i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (needs_unicode_escape(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
        } else {
          append_utf8(out, c);
        }
    }
  }
  out += '"';
  return out;
}

std::string escape_controls(std::string_view s) {
  const std::string decoded = decode_lossy(s);
  std::string out;
  out.reserve(decoded.size());
  int32_t i = 0;
  const auto size = static_cast<int32_t>(decoded.size());
  while (i < size) {
    const int32_t start = i;
    const UChar32 c = next_code_point(decoded, i);
    if (is_terminal_control(c)) {
      out += control_escape(c);
    } else {
      // Kept characters are copied as their original bytes rather than re-encoded.
      out.append(decoded, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

std::optional<std::string> first_control(std::string_view s, bool line_feed_and_tab_too) {
  int32_t i = 0;
  const auto size = static_cast<int32_t>(s.size());
  while (i < size) {
    const UChar32 c = next_code_point(s, i);
    // Without lossy decoding, a malformed sequence is skipped instead of stopping the scan.
    if (c < 0) continue;
    // For example, "a\x1bb" gives "\x1b". With the flag set, a line feed gives "\x0a".
    if (is_terminal_control(c) || (line_feed_and_tab_too && (c == '\n' || c == '\t'))) return control_escape(c);
  }
  return std::nullopt;
}

std::string debug_optional(const std::optional<std::string>& value) {
  if (!value) return "None";
  return "Some(" + debug_quote(*value) + ")";
}

std::string debug_optional(const std::optional<int>& value) {
  return value ? fmt::format("Some({})", *value) : "None";
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  // Only A to Z are folded, so bytes of non-ASCII characters must match exactly.
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::size_t ascii_prefix(std::string_view bytes) {
  // Eight bytes at a time: answers of tens of megabytes are nearly all plain ASCII.
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  const char* data = bytes.data();
  const std::size_t size = bytes.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixty-four bytes a step, their top bits tested together.
  for (; i + 64 <= size; i += 64) {
    const auto block = [&](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at)); };
    const __m128i any = _mm_or_si128(_mm_or_si128(block(i), block(i + 16)), _mm_or_si128(block(i + 32), block(i + 48)));
    // On a hit, the loop stops and leaves the exact position to the 16-byte loop.
    if (_mm_movemask_epi8(any) != 0) break;
  }
  for (; i + 16 <= size; i += 16) {
    const int mask = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)));
    // Bit n of the mask is the top bit of byte n, so the lowest set bit locates the first
    // non-ASCII byte. For example, mask 0b1000 gives i + 3.
    if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
  }
#endif
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    // After a hit, the byte-by-byte loop below finds the exact offset.
    if ((word & kHighBits) != 0) break;
  }
  while (i < size && static_cast<unsigned char>(data[i]) < 0x80) ++i;
  return i;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    i += ascii_prefix(bytes.substr(i));
    if (i == bytes.size()) break;
    // One sequence (at most four bytes) beyond the ASCII run.
    const std::string_view rest = bytes.substr(i, 4);
    int32_t length = 0;
    // A sequence cut short by the end of the input is malformed as well.
    if (next_code_point(rest, length) < 0) return false;
    i += static_cast<std::size_t>(length);
  }
  return true;
}

std::string decode_lossy_owned(std::string&& bytes) {
  // Valid input is moved out without copying.
  if (is_valid_utf8(bytes)) return std::move(bytes);
  return decode_lossy(bytes);
}

std::string decode_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  int32_t i = 0;
  const auto size = static_cast<int32_t>(bytes.size());
  while (i < size) {
    int32_t start = i;
    UChar32 c = next_code_point(bytes, i);
    if (c < 0) {
      // Each malformed stretch, as U8_NEXT delimits it, becomes one three-byte substitute.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

std::string trim(std::string_view s) {
  const std::string decoded = decode_lossy(s);
  int32_t i = 0;
  const auto size = static_cast<int32_t>(decoded.size());
  // first starts at size and last at 0, so input made only of white space gives first >= last and
  // an empty result. For example, "  ab " gives first = 2 and last = 4, so the result is "ab".
  int32_t first = size;
  int32_t last = 0;
  while (i < size) {
    int32_t start = i;
    UChar32 c = next_code_point(decoded, i);
    if (!u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      if (first == size) first = start;
      last = i;
    }
  }
  if (first >= last) return {};
  return decoded.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first));
}

std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  for (unsigned char c : s) {
    // Every byte that is not a 10xxxxxx continuation byte starts a code point, so "é" (two bytes)
    // counts 1. The count is of code points, not display columns.
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::string take_chars(std::string_view s, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // The cut falls just before the start byte of code point count + 1. For example, "héllo"
      // with count 2 gives "hé".
      if (seen == count) return std::string(s.substr(0, i));
      ++seen;
    }
  }
  return std::string(s);
}

std::string excerpt(std::string_view s, std::size_t max_chars) {
  if (char_count(s) <= max_chars) return std::string(s);
  // The result holds max_chars code points plus three dots.
  return take_chars(s, max_chars) + "...";
}

std::string to_lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale applies no language-specific case rules.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string indent_continuation(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out += c;
    // Four spaces after each line feed keep a multi-line value indented under its field.
    if (c == '\n') out += "    ";
  }
  return out;
}

std::string pretty_record(std::string_view name,
                          const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out(name);
  // A record with no fields is shown as its bare name, without braces.
  if (fields.empty()) return out;
  out += " {\n";
  for (const auto& [field, value] : fields) {
    out += "    " + field + ": " + indent_continuation(value) + ",\n";
  }
  out += "}";
  return out;
}

std::string pretty_list(const std::vector<std::string>& items) {
  // An empty list is written as "[]" on one line.
  if (items.empty()) return "[]";
  std::string out = "[\n";
  for (const auto& item : items) out += "    " + indent_continuation(item) + ",\n";
  out += "]";
  return out;
}

}  // namespace varnelo::platform::text
