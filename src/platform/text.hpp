#pragma once
// Text helpers: diagnostic quoting, UTF-8 checks and decoding, Unicode trimming and casing,
// and the shared pretty multi-line form of records.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnelo::platform::text {

// The quoted diagnostic form of a text: "a\"b\n" (backslash, quote and control
// characters escaped; other characters kept as they are).
std::string debug_quote(std::string_view s);

// Diagnostic form of an optional text: Some("x") or None.
std::string debug_optional(const std::optional<std::string>& value);

// The same for an optional number (an exit code): Some(0) or None.
std::string debug_optional(const std::optional<int>& value);

// Text from the network or another party's data made safe to print on a terminal: every
// C0 control character but line feed and tab, DEL and every C1 control character become
// visible escapes ("\x1b", "\x7f", "\u{9b}"), so an ESC sequence cannot move the cursor,
// clear the screen or set the window title; so do the bidirectional embeddings, overrides and
// isolates (U+202A-U+202E, U+2066-U+2069: "\u{202e}"), which would show text in another order
// than it is. Malformed UTF-8 becomes U+FFFD.
std::string escape_controls(std::string_view s);

// The first character of `s` that escape_controls escapes (with `line_feed_and_tab_too`, line
// feed and tab as well), in its escaped form ("\x1b", "\x0a", "\u{202e}"); nothing when `s`
// holds none. Malformed UTF-8 counts as no control.
std::optional<std::string> first_control(std::string_view s, bool line_feed_and_tab_too);

bool is_valid_utf8(std::string_view bytes);

// The length of the run of plain ASCII bytes at the start.
std::size_t ascii_prefix(std::string_view bytes);

// Whether two texts are equal but for the case of ASCII letters (header names, URL schemes,
// MIME parameters: protocol words that are ASCII by definition).
bool ascii_iequal(std::string_view a, std::string_view b);

// Appends one code point in UTF-8 (nothing for a value that is not a code point).
void append_utf8(std::string& out, char32_t code_point);

// Replaces every malformed UTF-8 sequence with U+FFFD.
std::string decode_lossy(std::string_view bytes);
// The same for bytes the caller gives up: valid UTF-8 is moved, not copied.
std::string decode_lossy_owned(std::string&& bytes);

// Removes Unicode White_Space characters (line ends included) at both ends.
std::string trim(std::string_view s);

// Number of code points of a UTF-8 text.
std::size_t char_count(std::string_view s);

// The first `count` code points of a UTF-8 text.
std::string take_chars(std::string_view s, std::size_t count);

// How much of a remote party's text (an error page, a service's message) a message shows.
inline constexpr std::size_t kExcerptChars = 300;

// `s` itself when it has at most `max_chars` code points, else its first `max_chars` followed
// by "...", so that a server's error page of megabytes does not flood the terminal.
std::string excerpt(std::string_view s, std::size_t max_chars = kExcerptChars);

// Full Unicode lower-casing (ICU, root locale).
std::string to_lower(std::string_view s);

// The pretty multi-line form of a record: "Name {\n    field: value,\n}". Field values are
// given in their own (possibly multi-line) diagnostic form and are indented four blanks.
std::string pretty_record(std::string_view name,
                          const std::vector<std::pair<std::string, std::string>>& fields);

// The pretty multi-line form of a list: "[\n    item,\n]" ("[]" when empty).
std::string pretty_list(const std::vector<std::string>& items);

// Indents every line after the first by four blanks (for nesting pretty forms).
std::string indent_continuation(std::string_view s);

}  // namespace varnelo::platform::text
