#include "platform/json_reader.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <unicode/utf8.h>

#include "platform/text.hpp"

namespace varnelo::platform::json {

namespace {

constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

bool is_whitespace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An error whose position the enclosing read fills in.
Error unplaced(std::string message) { return Error{std::move(message), 0, 0}; }

Error invalid_type(std::string_view found, std::string_view expected) {
  return unplaced(fmt::format("invalid type: {}, expected {}", found, expected));
}

Error invalid_value(std::string_view found, std::string_view expected) {
  return unplaced(fmt::format("invalid value: {}, expected {}", found, expected));
}

// A float in plain decimal notation with the shortest digits that read back the same, and
// always with a decimal point ("1.0", "-0.0", "1000000000000000000000.0", "0.0000001").
std::string float_text(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view s(buffer, static_cast<std::size_t>(end - buffer));
  std::string sign;
  if (!s.empty() && s.front() == '-') {
    sign = "-";
    s.remove_prefix(1);
  }
  const auto e = s.find('e');
  const int exponent = std::atoi(std::string(s.substr(e + 1)).c_str());
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  std::string out;
  const int point = exponent + 1;
  if (digits == "0") {
    out = "0";
  } else if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  if (out.find('.') == std::string::npos) out += ".0";
  return sign + out;
}


int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A number as read: unsigned when it is a non-negative integer that fits 64 bits, signed when
// it is a negative one that fits, floating otherwise (fraction, exponent, too large, -0).
struct Reader::Number {
  enum class Kind { unsigned_integer, signed_integer, floating };
  Kind kind = Kind::unsigned_integer;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  std::string describe() const {
    switch (kind) {
      case Kind::unsigned_integer: return fmt::format("integer `{}`", u);
      case Kind::signed_integer: return fmt::format("integer `{}`", i);
      case Kind::floating: break;
    }
    return fmt::format("floating point `{}`", float_text(f));
  }

  Value to_value() const {
    switch (kind) {
      case Kind::unsigned_integer: return Value(u);
      case Kind::signed_integer: return Value(i);
      case Kind::floating: break;
    }
    return Value(f);
  }
};

Reader::Reader(std::string_view text) : text_(text) {}

// ---- bytes and positions ----

std::optional<unsigned char> Reader::peek() const {
  if (index_ >= text_.size()) return std::nullopt;
  return static_cast<unsigned char>(text_[index_]);
}

void Reader::eat() { ++index_; }

std::optional<unsigned char> Reader::next() {
  auto c = peek();
  if (c) ++index_;
  return c;
}

std::optional<unsigned char> Reader::skip_whitespace_run() {
  for (; index_ < text_.size(); ++index_) {
    const auto c = static_cast<unsigned char>(text_[index_]);
    if (!is_whitespace(c)) return c;
  }
  return std::nullopt;
}

namespace {
Error at_index(std::string_view text, std::size_t index, std::string message) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < index; ++k) {
    if (text[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  const std::size_t column = index - line_start;
  return Error{fmt::format("{} at line {} column {}", message, line, column), line, column};
}
}  // namespace

// Position of the last byte consumed.
Error Reader::error_here(std::string message) const { return at_index(text_, index_, std::move(message)); }

// Position of the byte about to be read (capped at the end of the text).
Error Reader::error_at_peek(std::string message) const {
  return at_index(text_, std::min(text_.size(), index_ + 1), std::move(message));
}

// An error raised about a value (type, range, length, duplicate key) is placed where reading
// stopped: at the last byte consumed, not at the byte that would come next.
Error Reader::place(Error error) const {
  if (error.line != 0) return error;
  return error_here(std::move(error.message));
}

// ---- literals and numbers ----

Status Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    auto c = next();
    if (!c) return error_here(std::string(kEofValue));
    if (*c != static_cast<unsigned char>(expected)) return error_here(std::string(kExpectedIdent));
  }
  return Done{};
}

// Reads a number whose sign (if any) was consumed; `start` is where its text begins.
Result<Reader::Number> Reader::parse_number(std::size_t start, bool positive) {
  auto first = next();
  if (!first) return error_here(std::string(kEofValue));
  std::uint64_t significand = 0;
  bool fits = true;
  bool all_zero = true;
  if (*first == '0') {
    if (auto p = peek(); p && is_digit(*p)) return error_at_peek(std::string(kInvalidNumber));
  } else if (is_digit(*first)) {
    significand = *first - '0';
    all_zero = false;
    for (auto p = peek(); p && is_digit(*p); p = peek()) {
      const unsigned digit = *p - '0';
      if (fits && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) fits = false;
      if (fits) significand = significand * 10 + digit;
      eat();
    }
  } else {
    return error_here(std::string(kInvalidNumber));
  }

  bool floating = !fits;
  if (auto p = peek(); p && *p == '.') {
    eat();
    std::size_t digits = 0;
    for (auto d = peek(); d && is_digit(*d); d = peek()) {
      if (*d != '0') all_zero = false;
      ++digits;
      eat();
    }
    if (digits == 0) {
      if (peek()) return error_at_peek(std::string(kInvalidNumber));
      return error_at_peek(std::string(kEofValue));
    }
    floating = true;
  }
  if (auto p = peek(); p && (*p == 'e' || *p == 'E')) {
    eat();
    bool positive_exponent = true;
    if (auto s = peek(); s && (*s == '+' || *s == '-')) {
      positive_exponent = *s == '+';
      eat();
    }
    auto d = next();
    if (!d) return error_here(std::string(kEofValue));
    if (!is_digit(*d)) return error_here(std::string(kInvalidNumber));
    std::int64_t exponent = *d - '0';
    for (auto c = peek(); c && is_digit(*c); c = peek()) {
      eat();
      exponent = exponent * 10 + (*c - '0');
      if (exponent > std::numeric_limits<std::int32_t>::max()) {
        // An exponent beyond 32 bits: infinity is an error, anything else is zero.
        if (!all_zero && positive_exponent) return error_here(std::string(kNumberOutOfRange));
        for (auto rest = peek(); rest && is_digit(*rest); rest = peek()) eat();
        Number zero;
        zero.kind = Number::Kind::floating;
        zero.f = positive ? 0.0 : -0.0;
        return zero;
      }
    }
    floating = true;
  }

  Number number;
  if (!floating) {
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (positive) {
      number.kind = Number::Kind::unsigned_integer;
      number.u = significand;
      return number;
    }
    if (significand != 0 && significand <= kMinMagnitude) {
      number.kind = Number::Kind::signed_integer;
      number.i = significand == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                              : -static_cast<std::int64_t>(significand);
      return number;
    }
  }
  number.kind = Number::Kind::floating;
  const std::string literal(text_.substr(start, index_ - start));
  number.f = std::strtod(literal.c_str(), nullptr);
  if (std::isinf(number.f)) return error_here(std::string(kNumberOutOfRange));
  return number;
}

// Reads over a number (its sign, if any, consumed) without converting it.
Status Reader::skip_number() {
  auto first = next();
  if (first && *first == '0') {
    if (auto p = peek(); p && is_digit(*p)) return error_at_peek(std::string(kInvalidNumber));
  } else if (first && is_digit(*first)) {
    for (auto p = peek(); p && is_digit(*p); p = peek()) eat();
  } else {
    return error_here(std::string(kInvalidNumber));
  }
  if (auto p = peek(); p && *p == '.') {
    eat();
    bool any = false;
    for (auto d = peek(); d && is_digit(*d); d = peek()) {
      any = true;
      eat();
    }
    if (!any) return error_at_peek(std::string(kInvalidNumber));
  }
  if (auto p = peek(); p && (*p == 'e' || *p == 'E')) {
    eat();
    if (auto s = peek(); s && (*s == '+' || *s == '-')) eat();
    auto d = next();
    if (!d || !is_digit(*d)) return error_here(std::string(kInvalidNumber));
    for (auto c = peek(); c && is_digit(*c); c = peek()) eat();
  }
  return Done{};
}

// ---- strings ----

namespace {
bool ends_run(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

#if defined(__SSE2__)
// The bytes of a block of 16 that need attention, as 0xFF. Compared as signed numbers, the
// control characters and every byte from 0x80 up (negative) are below 0x20: one comparison
// finds both.
__m128i special_bytes(const char* block) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
  return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')), _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))),
                      _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20)));
}

std::uint64_t byte_mask(__m128i flags) { return static_cast<std::uint64_t>(_mm_movemask_epi8(flags)); }
#endif

// The length of the run at the start of [data, data + size) that needs no attention inside a
// string: plain ASCII other than the quote, the backslash and control characters. Many bytes
// are tested at a time; in a word, the lowest flagged byte is always a real one (the borrows of
// the tests only run upwards), so it ends the run exactly.
std::size_t plain_run(const char* data, std::size_t size) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Where the processor has SSE2 (every x86-64 one): one block first, where keys and short
  // values end, then sixty-four bytes a step with one test for all four blocks (bodies of
  // issues run to kilobytes).
  if (size >= 16) {
    if (const std::uint64_t mask = byte_mask(special_bytes(data)); mask != 0) {
      return static_cast<std::size_t>(std::countr_zero(mask));
    }
    i = 16;
  }
  for (; i + 64 <= size; i += 64) {
    const __m128i a = special_bytes(data + i);
    const __m128i b = special_bytes(data + i + 16);
    const __m128i c = special_bytes(data + i + 32);
    const __m128i d = special_bytes(data + i + 48);
    if (byte_mask(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) {
      const std::uint64_t mask = byte_mask(a) | byte_mask(b) << 16 | byte_mask(c) << 32 | byte_mask(d) << 48;
      return i + static_cast<std::size_t>(std::countr_zero(mask));
    }
  }
  for (; i + 16 <= size; i += 16) {
    if (const std::uint64_t mask = byte_mask(special_bytes(data + i)); mask != 0) {
      return i + static_cast<std::size_t>(std::countr_zero(mask));
    }
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= size; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, data + i, 8);
      const std::uint64_t quote = word ^ (kOnes * '"');
      const std::uint64_t backslash = word ^ (kOnes * '\\');
      const std::uint64_t flagged =
          (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | (word - kOnes * 0x20) | word) & kHigh;
      if (flagged != 0) return i + static_cast<std::size_t>(std::countr_zero(flagged)) / 8;
    }
  }
  while (i < size) {
    const auto byte = static_cast<unsigned char>(data[i]);
    if (ends_run(byte) || byte >= 0x80) break;
    ++i;
  }
  return i;
}
}  // namespace

// Reads the rest of a string whose opening quote was consumed.
Result<std::string> Reader::parse_string_body() {
  std::string out;
  if (auto scanned = scan_string_body(&out); !scanned) return scanned.error();
  return out;
}

// Moves over plain ASCII and whole UTF-8 sequences up to the next quote, backslash or control
// byte (or the end); `valid` turns false at a malformed sequence. A sequence never takes in
// such a byte, and escapes give whole characters, so checking the runs one by one is checking
// the whole string, in one pass.
void Reader::scan_string_run(bool& valid) {
  while (index_ < text_.size()) {
    index_ += plain_run(text_.data() + index_, text_.size() - index_);
    if (index_ == text_.size()) return;
    if (ends_run(static_cast<unsigned char>(text_[index_]))) return;
    const auto left = static_cast<int32_t>(std::min<std::size_t>(text_.size() - index_, 4));
    int32_t i = 0;
    UChar32 code_point = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text_.data() + index_), i, left, code_point);
    if (code_point < 0) valid = false;
    index_ += static_cast<std::size_t>(i);
  }
}

// Checks the rest of a string whose opening quote was consumed, all of it (escapes, surrogate
// pairs, control characters, UTF-8), and appends its decoded text to `out` when there is one:
// a value nothing keeps is checked without being copied. Gives whether it held an escape.
Result<bool> Reader::scan_string_body(std::string* out) {
  std::size_t start = index_;
  bool valid = true;
  bool escaped = false;
  for (;;) {
    scan_string_run(valid);
    if (index_ == text_.size()) return error_here(std::string(kEofString));
    const auto c = static_cast<unsigned char>(text_[index_]);
    if (c != '"' && c != '\\') {
      ++index_;
      return error_here(std::string(kControlCharacter));
    }
    if (out) out->append(text_.substr(start, index_ - start));
    ++index_;
    if (c == '"') {
      if (!valid) return error_here(std::string(kInvalidCodePoint));
      return escaped;
    }
    escaped = true;
    if (auto st = parse_escape(out); !st) return st.error();
    start = index_;
  }
}

// Moves over the plain ASCII that starts the rest of a string and, when the closing quote
// follows, over that too (true): such a string needs no further check, and most are such.
// Otherwise stops at the first byte that needs attention (false).
bool Reader::take_plain_rest() {
  index_ += plain_run(text_.data() + index_, text_.size() - index_);
  if (index_ == text_.size() || text_[index_] != '"') return false;
  ++index_;
  return true;
}

// The text of a key whose opening quote was consumed: a view of the input when it holds no
// escape (nearly every key), else its decoded text, kept in `scratch`.
Result<std::string_view> Reader::parse_key_body(std::string& scratch) {
  const std::size_t start = index_;
  if (take_plain_rest()) return text_.substr(start, index_ - 1 - start);
  auto scanned = scan_string_body(nullptr);
  if (!scanned) return scanned.error();
  if (!scanned.value()) return text_.substr(start, index_ - 1 - start);
  // Known to be well-formed now: read again, decoding.
  index_ = start;
  scratch.clear();
  if (auto decoded = scan_string_body(&scratch); !decoded) return decoded.error();
  return std::string_view(scratch);
}

Status Reader::parse_escape(std::string* out) {
  auto c = next();
  if (!c) return error_here(std::string(kEofString));
  char decoded = 0;
  switch (*c) {
    case '"': decoded = '"'; break;
    case '\\': decoded = '\\'; break;
    case '/': decoded = '/'; break;
    case 'b': decoded = '\b'; break;
    case 'f': decoded = '\f'; break;
    case 'n': decoded = '\n'; break;
    case 'r': decoded = '\r'; break;
    case 't': decoded = '\t'; break;
    case 'u': return parse_unicode_escape(out);
    default: return error_here(std::string(kInvalidEscape));
  }
  if (out) *out += decoded;
  return Done{};
}

// \uXXXX, where a leading surrogate must be followed at once by an escaped trailing one.
Status Reader::parse_unicode_escape(std::string* out) {
  auto first = decode_hex_escape();
  if (!first) return first.error();
  const std::uint16_t n1 = first.value();
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error_here(std::string(kLoneSurrogate));
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    if (out) text::append_utf8(*out, n1);
    return Done{};
  }
  for (unsigned char expected : {static_cast<unsigned char>('\\'), static_cast<unsigned char>('u')}) {
    auto c = peek();
    if (!c) return error_here(std::string(kEofString));
    eat();
    if (*c != expected) return error_here(std::string(kUnexpectedEndOfHex));
  }
  auto second = decode_hex_escape();
  if (!second) return second.error();
  const std::uint16_t n2 = second.value();
  if (n2 < 0xDC00 || n2 > 0xDFFF) return error_here(std::string(kLoneSurrogate));
  if (out) {
    text::append_utf8(*out, ((static_cast<std::uint32_t>(n1) - 0xD800) << 10 | (static_cast<std::uint32_t>(n2) - 0xDC00)) + 0x10000);
  }
  return Done{};
}

Result<std::uint16_t> Reader::decode_hex_escape() {
  if (text_.size() - index_ < 4) {
    index_ = text_.size();
    return error_here(std::string(kEofString));
  }
  unsigned value = 0;
  bool valid = true;
  for (int k = 0; k < 4; ++k) {
    const int digit = hex_value(static_cast<unsigned char>(text_[index_ + static_cast<std::size_t>(k)]));
    if (digit < 0) valid = false;
    value = value * 16 + static_cast<unsigned>(digit < 0 ? 0 : digit);
  }
  index_ += 4;
  if (!valid) return error_here(std::string(kInvalidEscape));
  return static_cast<std::uint16_t>(value);
}

// Reads over the rest of a string; escapes are checked for form only.
Status Reader::skip_string_body() {
  for (;;) {
    while (index_ < text_.size()) {
      index_ += plain_run(text_.data() + index_, text_.size() - index_);
      if (index_ == text_.size() || ends_run(static_cast<unsigned char>(text_[index_]))) break;
      ++index_;  // a byte beyond ASCII: only its form as JSON matters here
    }
    if (index_ == text_.size()) return error_here(std::string(kEofString));
    const auto c = static_cast<unsigned char>(text_[index_]);
    ++index_;
    if (c == '"') return Done{};
    if (c != '\\') return error_here(std::string(kControlCharacter));
    auto e = next();
    if (!e) return error_here(std::string(kEofString));
    switch (*e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u':
        if (auto hex = decode_hex_escape(); !hex) return hex.error();
        break;
      default: return error_here(std::string(kInvalidEscape));
    }
  }
}

// ---- type errors ----

// The value at the current position is not of the expected kind: reads it (so that a
// malformed one reports its own error) and describes it.
Error Reader::invalid_type_here(std::string_view expected) {
  const auto c = peek().value_or(0);
  Error error;
  switch (c) {
    case 'n':
      eat();
      if (auto st = parse_ident("ull"); !st) return st.error();
      error = invalid_type("null", expected);
      break;
    case 't':
      eat();
      if (auto st = parse_ident("rue"); !st) return st.error();
      error = invalid_type("boolean `true`", expected);
      break;
    case 'f':
      eat();
      if (auto st = parse_ident("alse"); !st) return st.error();
      error = invalid_type("boolean `false`", expected);
      break;
    case '-':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
      const std::size_t start = index_;
      if (c == '-') eat();
      auto number = parse_number(start, c != '-');
      if (!number) return number.error();
      error = invalid_type(number.value().describe(), expected);
      break;
    }
    case '"': {
      eat();
      auto s = parse_string_body();
      if (!s) return s.error();
      error = invalid_type("string " + text::debug_quote(s.value()), expected);
      break;
    }
    case '[': error = invalid_type("sequence", expected); break;
    case '{': error = invalid_type("map", expected); break;
    default: return error_at_peek(std::string(kExpectedValue));
  }
  return place(std::move(error));
}

// ---- scalars ----

Result<bool> Reader::take_null() {
  auto c = skip_whitespace();
  if (!c || *c != 'n') return false;
  eat();
  if (auto st = parse_ident("ull"); !st) return st.error();
  return true;
}

Result<std::string> Reader::read_string() {
  auto c = skip_whitespace();
  if (!c) return error_at_peek(std::string(kEofValue));
  if (*c != '"') return invalid_type_here("a string");
  eat();
  return parse_string_body();
}

Status Reader::check_string() {
  auto c = skip_whitespace();
  if (!c) return error_at_peek(std::string(kEofValue));
  if (*c != '"') return invalid_type_here("a string");
  eat();
  if (take_plain_rest()) return Done{};
  // What was passed over is plain: the check goes on from here, nothing being kept.
  if (auto scanned = scan_string_body(nullptr); !scanned) return scanned.error();
  return Done{};
}

Result<bool> Reader::read_bool() {
  auto c = skip_whitespace();
  if (!c) return error_at_peek(std::string(kEofValue));
  if (*c == 't' || *c == 'f') {
    eat();
    if (auto st = parse_ident(*c == 't' ? "rue" : "alse"); !st) return st.error();
    return *c == 't';
  }
  return invalid_type_here("a boolean");
}

Result<std::uint64_t> Reader::read_unsigned(std::uint64_t max, std::string_view type_name) {
  auto c = skip_whitespace();
  if (!c) return error_at_peek(std::string(kEofValue));
  if (*c != '-' && !is_digit(*c)) return invalid_type_here(type_name);
  const std::size_t start = index_;
  if (*c == '-') eat();
  auto number = parse_number(start, *c != '-');
  if (!number) return number.error();
  const Number& n = number.value();
  switch (n.kind) {
    case Number::Kind::unsigned_integer:
      if (n.u <= max) return n.u;
      return place(invalid_value(n.describe(), type_name));
    case Number::Kind::signed_integer: return place(invalid_value(n.describe(), type_name));
    case Number::Kind::floating: break;
  }
  return place(invalid_type(n.describe(), type_name));
}

Result<std::int64_t> Reader::read_signed(std::int64_t min, std::int64_t max, std::string_view type_name) {
  auto c = skip_whitespace();
  if (!c) return error_at_peek(std::string(kEofValue));
  if (*c != '-' && !is_digit(*c)) return invalid_type_here(type_name);
  const std::size_t start = index_;
  if (*c == '-') eat();
  auto number = parse_number(start, *c != '-');
  if (!number) return number.error();
  const Number& n = number.value();
  switch (n.kind) {
    case Number::Kind::unsigned_integer:
      if (n.u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(n.u);
      return place(invalid_value(n.describe(), type_name));
    case Number::Kind::signed_integer:
      if (n.i >= min && n.i <= max) return n.i;
      return place(invalid_value(n.describe(), type_name));
    case Number::Kind::floating: break;
  }
  return place(invalid_type(n.describe(), type_name));
}

// ---- containers ----

namespace {
// The index of the field with the key `name`, or the number of fields when it has none.
std::size_t field_index(const RecordShape& shape, std::string_view name) {
  const std::size_t count = shape.keys.size();
  const std::uint16_t first = shape.first_key[RecordShape::key_slot(name)];
  if (first == RecordShape::kNoKey) return count;
  for (std::size_t k = first; k < count; ++k) {
    if (shape.keys[k] == name) return k;
  }
  return count;
}

// The fields of a record met so far; a record of up to 64 fields needs no allocation.
class SeenFields {
 public:
  explicit SeenFields(std::size_t count) : more_(count > 64 ? count : 0, false) {}
  bool test(std::size_t k) const { return more_.empty() ? (bits_ >> k & 1) != 0 : more_[k]; }
  void set(std::size_t k) {
    if (more_.empty()) bits_ |= std::uint64_t{1} << k;
    else more_[k] = true;
  }

 private:
  std::uint64_t bits_ = 0;
  std::vector<bool> more_;
};
}  // namespace

Status Reader::enter() {
  if (--remaining_depth_ == 0) return error_at_peek(std::string(kRecursionLimit));
  return Done{};
}

void Reader::leave() { ++remaining_depth_; }

// Whether another list element follows (consuming the comma before it).
Result<bool> Reader::has_next_element(bool& first) {
  auto c = skip_whitespace();
  if (!c) return error_at_peek(std::string(kEofList));
  if (*c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (*c != ',') return error_at_peek(std::string(kExpectedListCommaOrEnd));
  eat();
  auto after = skip_whitespace();
  if (!after) return error_at_peek(std::string(kEofValue));
  if (*after == ']') return error_at_peek(std::string(kTrailingComma));
  return true;
}

// The next member's key, or nothing at the closing brace (left unconsumed). The key is a view
// of the input, or of `scratch` when it holds escapes; either lasts until the next key read
// with the same scratch.
Result<std::optional<std::string_view>> Reader::next_key(bool& first, std::string& scratch) {
  auto c = skip_whitespace();
  if (!c) return error_at_peek(std::string(kEofObject));
  if (*c == '}') return std::optional<std::string_view>{};
  if (*c == ',' && !first) {
    eat();
    c = skip_whitespace();
  } else if (first) {
    first = false;
  } else {
    return error_at_peek(std::string(kExpectedObjectCommaOrEnd));
  }
  if (!c) return error_at_peek(std::string(kEofValue));
  if (*c == '}') return error_at_peek(std::string(kTrailingComma));
  if (*c != '"') return error_at_peek(std::string(kKeyMustBeString));
  eat();
  auto key = parse_key_body(scratch);
  if (!key) return key.error();
  return std::optional<std::string_view>{key.value()};
}

Status Reader::parse_colon() {
  auto c = skip_whitespace();
  if (!c) return error_at_peek(std::string(kEofObject));
  if (*c != ':') return error_at_peek(std::string(kExpectedColon));
  eat();
  return Done{};
}

Status Reader::end_list() {
  auto c = skip_whitespace();
  if (!c) return error_at_peek(std::string(kEofList));
  if (*c == ']') {
    eat();
    return Done{};
  }
  if (*c == ',') {
    eat();
    auto after = skip_whitespace();
    if (after && *after == ']') return error_at_peek(std::string(kTrailingComma));
  }
  return error_at_peek(std::string(kTrailingCharacters));
}

Status Reader::end_object() {
  auto c = skip_whitespace();
  if (!c) return error_at_peek(std::string(kEofObject));
  if (*c == '}') {
    eat();
    return Done{};
  }
  if (*c == ',') return error_at_peek(std::string(kTrailingComma));
  return error_at_peek(std::string(kTrailingCharacters));
}

Status Reader::read_list_with(const std::function<Status(Reader&)>& element) {
  auto c = skip_whitespace();
  if (!c) return error_at_peek(std::string(kEofValue));
  if (*c != '[') return invalid_type_here("a sequence");
  if (auto st = enter(); !st) return st;
  eat();
  Status body = Done{};
  bool first = true;
  for (;;) {
    auto more = has_next_element(first);
    if (!more) {
      body = more.error();
      break;
    }
    if (!more.value()) break;
    if (auto read = element(*this); !read) {
      body = std::move(read);
      break;
    }
  }
  leave();
  // The closing bracket is looked for even after a failure: it decides the position that
  // an error without one of its own receives.
  auto end = end_list();
  if (!body) return place(body.error());
  if (!end) return place(end.error());
  return Done{};
}

Status Reader::read_record(const RecordShape& shape, const std::function<Status(Reader&, std::size_t)>& field) {
  auto c = skip_whitespace();
  if (!c) return error_at_peek(std::string(kEofValue));
  const std::size_t count = shape.keys.size();
  Status body = Done{};
  Status end = Done{};
  if (*c == '[') {
    if (auto st = enter(); !st) return st;
    eat();
    bool first = true;
    for (std::size_t k = 0; k < count; ++k) {
      auto more = has_next_element(first);
      if (!more) {
        body = more.error();
        break;
      }
      if (!more.value()) {
        body = unplaced(fmt::format("invalid length {}, expected struct {} with {} elements", k, shape.name, count));
        break;
      }
      body = field(*this, k);
      if (!body) break;
    }
    leave();
    end = end_list();
  } else if (*c == '{') {
    if (auto st = enter(); !st) return st;
    eat();
    SeenFields seen(count);
    std::string scratch;
    bool first = true;
    for (;;) {
      auto key = next_key(first, scratch);
      if (!key) {
        body = key.error();
        break;
      }
      if (!key.value()) break;
      const std::string_view name = *key.value();
      const std::size_t k = field_index(shape, name);
      if (k < count && seen.test(k)) {
        body = unplaced(fmt::format("duplicate field `{}`", shape.keys[k]));
        break;
      }
      // A status is only assigned to `body` when it fails: most fields succeed.
      if (auto colon = parse_colon(); !colon) {
        body = std::move(colon);
        break;
      }
      if (k < count) seen.set(k);
      if (auto value = k < count ? field(*this, k) : skip_value(); !value) {
        body = std::move(value);
        break;
      }
    }
    leave();
    end = end_object();
  } else {
    return invalid_type_here(fmt::format("struct {}", shape.name));
  }
  if (!body) return place(body.error());
  if (!end) return place(end.error());
  return Done{};
}

// ---- whole values ----

Result<Value> Reader::read_value() {
  auto c = skip_whitespace();
  if (!c) return error_at_peek(std::string(kEofValue));
  switch (*c) {
    case 'n':
      eat();
      if (auto st = parse_ident("ull"); !st) return st.error();
      return Value(nullptr);
    case 't':
    case 'f': {
      eat();
      if (auto st = parse_ident(*c == 't' ? "rue" : "alse"); !st) return st.error();
      return Value(*c == 't');
    }
    case '"': {
      eat();
      auto s = parse_string_body();
      if (!s) return s.error();
      return Value(std::move(s).value());
    }
    case '[': {
      Value array = Value::array();
      auto st = read_list_with([&](Reader& reader) -> Status {
        auto element = reader.read_value();
        if (!element) return element.error();
        array.push_back(std::move(element).value());
        return Done{};
      });
      if (!st) return st.error();
      return array;
    }
    case '{': {
      if (auto st = enter(); !st) return st.error();
      eat();
      Value object = Value::object();
      Status body = Done{};
      std::string scratch;
      bool first = true;
      for (;;) {
        auto key = next_key(first, scratch);
        if (!key) {
          body = key.error();
          break;
        }
        if (!key.value()) break;
        std::string name(*key.value());
        if (body = parse_colon(); !body) break;
        auto member = read_value();
        if (!member) {
          body = member.error();
          break;
        }
        // A repeated key keeps its last value.
        object[std::move(name)] = std::move(member).value();
      }
      leave();
      auto end = end_object();
      if (!body) return place(body.error());
      if (!end) return place(end.error());
      return object;
    }
    default: break;
  }
  if (*c == '-' || is_digit(*c)) {
    const std::size_t start = index_;
    if (*c == '-') eat();
    auto number = parse_number(start, *c != '-');
    if (!number) return number.error();
    return number.value().to_value();
  }
  return error_at_peek(std::string(kExpectedValue));
}

// Iterative, so that deep nesting in a skipped member costs no stack.
Status Reader::skip_value() {
  // The open arrays and objects, innermost last: a string, so that the usual few need no
  // allocation.
  std::string frames;
  for (;;) {
    auto c = skip_whitespace();
    if (!c) return error_at_peek(std::string(kEofValue));
    bool opened = false;
    switch (*c) {
      case 'n':
        eat();
        if (auto st = parse_ident("ull"); !st) return st;
        break;
      case 't':
        eat();
        if (auto st = parse_ident("rue"); !st) return st;
        break;
      case 'f':
        eat();
        if (auto st = parse_ident("alse"); !st) return st;
        break;
      case '-':
        eat();
        if (auto st = skip_number(); !st) return st;
        break;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
        if (auto st = skip_number(); !st) return st;
        break;
      case '"':
        eat();
        if (auto st = skip_string_body(); !st) return st;
        break;
      case '[':
      case '{':
        frames.push_back(static_cast<char>(*c));
        eat();
        opened = true;
        break;
      default: return error_at_peek(std::string(kExpectedValue));
    }
    if (frames.empty()) return Done{};

    // Close the containers that end here, up to the next element.
    bool accept_comma = !opened;
    for (;;) {
      const char frame = frames.back();
      auto p = skip_whitespace();
      if (!p) return error_at_peek(std::string(frame == '[' ? kEofList : kEofObject));
      if (*p == ',' && accept_comma) {
        eat();
        break;
      }
      if ((*p == ']' && frame == '[') || (*p == '}' && frame == '{')) {
        eat();
        frames.pop_back();
        if (frames.empty()) return Done{};
        accept_comma = true;
        continue;
      }
      if (accept_comma) {
        return error_at_peek(std::string(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd));
      }
      break;
    }

    if (frames.back() == '{') {
      auto k = skip_whitespace();
      if (!k) return error_at_peek(std::string(kEofObject));
      if (*k != '"') return error_at_peek(std::string(kKeyMustBeString));
      eat();
      if (auto st = skip_string_body(); !st) return st;
      if (auto st = parse_colon(); !st) return st;
    }
  }
}

Status Reader::finish() {
  if (skip_whitespace()) return error_at_peek(std::string(kTrailingCharacters));
  return Done{};
}

Result<Value> parse(std::string_view text) {
  // Some servers start a JSON body with a UTF-8 byte order mark; it is no part of the value.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return json_from_str(text, [](Reader& reader) { return reader.read_value(); });
}

const Value* member(const Value& element, const char* key) {
  if (!element.is_object()) return nullptr;
  auto found = element.find(key);
  return found == element.end() ? nullptr : &*found;
}

std::optional<std::int64_t> as_i64(const Value& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace varnelo::platform::json
