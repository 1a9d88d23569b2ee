/*
 * Turns YAML bytes into a tree of shared Node objects through libyaml's event stream, reads texts,
 * integers and records out of that tree with errors that carry a dotted path and a one-based
 * position, and writes Value trees back as block-style YAML. Parser and Event own libyaml's parser
 * and event state; parse_document feeds the first document's events to a TreeBuilder, which keeps
 * a stack of open containers and a table of anchors. On the writing side, emit validates the whole
 * tree first, then append_entries, append_value and append_sequence recurse, and choose_text_style
 * picks a quoting for every text.
 */
#include "platform/yaml.hpp"

#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace varnelo::platform::yaml {
namespace {

// These tags override the plain-word resolution: a !!null scalar is null whatever its text, a
// !!str scalar is never read as a number, and a !!int scalar is described and read as an integer.
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";

std::string mark_text(const Mark& mark) {
  return fmt::format("line {} column {}", mark.line + 1, mark.column + 1);
}

Mark to_mark(const yaml_mark_t& mark) { return Mark{mark.line, mark.column}; }

// An error about the value at `path`, positioned at `mark`.
Error located(std::string message, const Mark& mark, const std::string& path) {
  std::string out = path.empty() ? std::string() : path + ": ";
  return Error{out + message + " at " + mark_text(mark)};
}

// libyaml's error in the form "problem at line L column C, context at line L column C".
Error parser_error(const yaml_parser_t& parser) {
  // libyaml may leave problem null, hence the fallback text.
  std::string message = parser.problem != nullptr ? parser.problem : "unknown YAML error";
  const yaml_mark_t& problem = parser.problem_mark;
  if (problem.line != 0 || problem.column != 0) {
    message += " at " + mark_text(to_mark(problem));
  } else if (parser.problem_offset != 0) {
    message += fmt::format(" at position {}", parser.problem_offset);
  }
  if (parser.context != nullptr) {
    message += ", ";
    message += parser.context;
    const yaml_mark_t& context = parser.context_mark;
    // The context position is added only when it is known and differs from the problem's, so one
    // position is never printed twice.
    if ((context.line != 0 || context.column != 0) &&
        (context.line != problem.line || context.column != problem.column)) {
      message += " at " + mark_text(to_mark(context));
    }
  }
  return Error{message};
}

class Parser {
 public:
  // When initialization fails, ok_ stays false, no input is set and the destructor skips the
  // delete; parse_document checks initialized() before calling next().
  explicit Parser(std::string_view bytes) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (ok_) {
      yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(bytes.data()),
                                   bytes.size());
    }
  }
  ~Parser() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  bool initialized() const { return ok_; }
  // False on a parse error; the event is then not filled, and raw() exposes the problem fields
  // that parser_error formats.
  bool next(yaml_event_t& event) { return yaml_parser_parse(&parser_, &event) != 0; }
  const yaml_parser_t& raw() const { return parser_; }

 private:
  yaml_parser_t parser_{};
  bool ok_ = false;
};

// filled is set only after a successful parse, so the destructor frees only events that libyaml
// actually produced.
class Event {
 public:
  yaml_event_t event{};
  bool filled = false;
  ~Event() {
    if (filled) yaml_event_delete(&event);
  }
};

// Absent tags and anchors become the empty string, which finish and Node::tag both treat as
// "none".
std::string optional_c_string(const yaml_char_t* text) {
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

// Any other style libyaml reports counts as plain.
Style scalar_style(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE: return Style::single_quoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return Style::double_quoted;
    case YAML_LITERAL_SCALAR_STYLE: return Style::literal;
    case YAML_FOLDED_SCALAR_STYLE: return Style::folded;
    default: return Style::plain;
  }
}

// Builds the tree of one document from its events.
class TreeBuilder {
 public:
  // Feeds one node event; events after an error are ignored until the document ends.
  void feed(const yaml_event_t& event) {
    // parse_document returns as soon as an error is set, so this guard only matters for other
    // callers.
    if (error_) return;
    switch (event.type) {
      case YAML_SCALAR_EVENT: {
        auto node = std::make_shared<Node>();
        node->kind = Kind::scalar;
        node->mark = to_mark(event.start_mark);
        node->tag = optional_c_string(event.data.scalar.tag);
        // The length is passed explicitly, so a scalar holding NUL bytes (from a "\0" escape)
        // keeps all of its bytes.
        node->value.assign(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
        node->style = scalar_style(event.data.scalar.style);
        // A scalar is complete at once, so its anchor is registered and the node attached in one
        // step.
        finish(node, optional_c_string(event.data.scalar.anchor));
        break;
      }
      case YAML_ALIAS_EVENT: {
        // An alias attaches the anchored node itself, so every alias shares one object with it;
        // anchors must appear earlier in the document, and a reused anchor name resolves to its
        // latest node.
        auto found = anchors_.find(optional_c_string(event.data.alias.anchor));
        if (found == anchors_.end()) {
          error_ = located("unknown anchor", to_mark(event.start_mark), "");
          return;
        }
        attach(found->second);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        // open_ holds the containers not yet closed; at most 128 may be open, so the 129th nested
        // start is an error.
        if (open_.size() + 1 > kRecursionLimit) {
          error_ = located("recursion limit exceeded", to_mark(event.start_mark), "");
          return;
        }
        auto node = std::make_shared<Node>();
        const bool is_sequence = event.type == YAML_SEQUENCE_START_EVENT;
        node->kind = is_sequence ? Kind::sequence : Kind::mapping;
        node->mark = to_mark(event.start_mark);
        node->tag = optional_c_string(is_sequence ? event.data.sequence_start.tag : event.data.mapping_start.tag);
        const bool flow = is_sequence ? event.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                                      : event.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        node->style = flow ? Style::flow : Style::block;
        const yaml_char_t* anchor = is_sequence ? event.data.sequence_start.anchor : event.data.mapping_start.anchor;
        // A container is attached to its parent only at its end event, after all of its children.
        open_.push_back(Open{node, optional_c_string(anchor), nullptr});
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        // End events match the most recent start, so the back of open_ is the container that
        // closes here.
        Open done = std::move(open_.back());
        open_.pop_back();
        finish(done.node, done.anchor);
        break;
      }
      // Stream and document events are handled by parse_document; all others are ignored.
      default: break;
    }
  }

  const std::optional<Error>& error() const { return error_; }
  NodePtr root() const { return root_; }

 private:
  // A container still being filled, with the anchor it gets once it ends.
  struct Open {
    std::shared_ptr<Node> node;
    std::string anchor;
    NodePtr pending_key;  // mappings: the key waiting for its value
  };

  // A container's anchor is registered only when it ends, so an alias inside it is an "unknown
  // anchor" (unless an earlier node bore that name), which rules out cyclic trees.
  void finish(const std::shared_ptr<Node>& node, const std::string& anchor) {
    if (!anchor.empty()) anchors_[anchor] = node;
    attach(node);
  }

  // Mapping children arrive alternately as key and value: for {a: 1, b: 2} the events a, 1, b, 2
  // give the entries (a, 1) and (b, 2). With no open container, the node becomes the document
  // root.
  void attach(const NodePtr& node) {
    if (open_.empty()) {
      root_ = node;
      return;
    }
    Open& parent = open_.back();
    if (parent.node->kind == Kind::sequence) {
      parent.node->items.push_back(node);
    } else if (!parent.pending_key) {
      parent.pending_key = node;
    } else {
      parent.node->entries.emplace_back(std::move(parent.pending_key), node);
      parent.pending_key = nullptr;
    }
  }

  std::vector<Open> open_;
  std::map<std::string, NodePtr> anchors_;
  NodePtr root_;
  std::optional<Error> error_;
};

// Only such scalars take part in word resolution (null, boolean, number); quoted and block scalars
// always stay texts.
bool is_plain_untagged(const Node& node) {
  return node.kind == Kind::scalar && node.style == Style::plain && (node.tag.empty() || node.tag == "!");
}

// The empty case covers "key:" followed by nothing.
bool is_null_word(std::string_view value) {
  return value.empty() || value == "~" || value == "null" || value == "Null" || value == "NULL";
}

// Only the YAML 1.2 core spellings; yes, no, on and off stay texts when read.
bool is_bool_word(std::string_view value) {
  return value == "true" || value == "True" || value == "TRUE" || value == "false" || value == "False" ||
         value == "FALSE";
}

// Parses YAML integer text (decimal, 0x, 0o, 0b, optional sign) into sign and magnitude.
// Gives nothing for text that is not an integer; `overflow` is set when it is one but does not
// fit in 64 bits.
std::optional<std::pair<bool, std::uint64_t>> parse_integer_text(std::string_view text, bool& overflow) {
  // The result is (negative, magnitude). Example: "-0x1F" gives sign true, base 16 and magnitude
  // 31; "0b12" gives nothing at '2', because hex letters are accepted first and then checked
  // against the base.
  overflow = false;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  unsigned base = 10;
  // The prefix needs at least one digit after it; "0x" alone falls through to the leading-zero
  // rule and gives nothing.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o' || text[1] == 'b')) {
    base = text[1] == 'x' ? 16 : text[1] == 'o' ? 8 : 2;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    // Any longer text starting with 0, "00" and "-012" included, is not an integer; "0" alone is
    // zero.
    return std::nullopt;  // 0123 is a text, not a number
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    // This is checked before multiplying; once it has overflowed, the magnitude stays at
    // UINT64_MAX, but a later invalid digit still makes the whole text a non-integer.
    if (magnitude > (UINT64_MAX - digit) / base) {
      overflow = true;
      magnitude = UINT64_MAX;
    } else if (!overflow) {
      magnitude = magnitude * base + digit;
    }
  }
  return std::make_pair(negative, magnitude);
}

// Accepts the .inf and .nan words and decimal forms such as "1.5", ".5", "1e3" and plain digit
// runs. describe_unexpected therefore shows an overflowing integer like "99999999999999999999" as
// a floating point number.
std::optional<double> parse_float_text(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    // The sign comes from the original text, because body has lost it.
    return text[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return NAN;
  // [0-9]+(\.[0-9]*)?|\.[0-9]+ then an optional exponent
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  // A leading zero followed only by digits is rejected, as it is for integers; "0.5" and "0e1"
  // pass, since they contain other characters.
  if (body.size() > 1 && body[0] == '0' &&
      body.find_first_not_of("0123456789") == std::string_view::npos) {
    return std::nullopt;  // 0123: a text
  }
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    std::size_t exponent_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exponent_digits;
    // An exponent needs digits: "1e" and "1e+" are not numbers.
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // strtod needs a NUL-terminated string, which a string_view does not guarantee.
  std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Writing helpers

// Decodes valid UTF-8 (checked beforehand) into code points.
std::vector<char32_t> code_points(std::string_view s) {
  // The lead byte gives the length, and continuation bytes add six bits each: C3 A9 gives (0x03 <<
  // 6) | 0x29 = U+00E9. The inner bound stops at the end of the input, so a cut-off sequence never
  // reads past it.
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t cp;
    std::size_t len;
    if (b < 0x80) {
      cp = b, len = 1;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F, len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F, len = 3;
    } else {
      cp = b & 0x07, len = 4;
    }
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Characters the parser accepts unescaped anywhere (libyaml's printable set, less the BOM).
bool is_raw_printable(char32_t cp) {
  // Tab, all other C0 controls, DEL, C1 controls, surrogates, U+FEFF, U+FFFE and U+FFFF fall
  // outside the set, so a single-line text holding them is double-quoted.
  if (cp == 0x2028 || cp == 0x2029) return false;  // line breaks to a YAML 1.1 reader
  return (cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD && cp != 0xFEFF) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Plain, these read as null, a boolean (YAML 1.1 or 1.2), a merge or value key, or a number.
bool reads_as_something_else(std::string_view s) {
  // The writer quotes every text that any reader might resolve to something else: "=" and "<<" are
  // the value and merge keys.
  static constexpr std::string_view kWords[] = {
      "",     "~",     "null", "Null",  "NULL",  "y",     "Y",     "yes",  "Yes", "YES", "n",
      "N",    "no",    "No",   "NO",    "true",  "True",  "TRUE",  "false", "False", "FALSE",
      "on",   "On",    "ON",   "off",   "Off",   "OFF",   "=",     "<<"};
  if (std::find(std::begin(kWords), std::end(kWords), s) != std::end(kWords)) return true;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  if (body == ".inf" || body == ".Inf" || body == ".INF" || body == ".nan" || body == ".NaN" ||
      body == ".NAN") {
    return true;
  }
  // A lone sign is no number; plain_allowed rejects a leading '-' or '+'? No: only '-' is an
  // indicator there, and "+" is written plain.
  if (body.empty()) return false;
  const bool starts_numeric = (body[0] >= '0' && body[0] <= '9') ||
                              (body[0] == '.' && body.size() > 1 && body[1] >= '0' && body[1] <= '9');
  if (!starts_numeric) return false;
  // Anything built only of digits and number punctuation may be read as a number by some
  // YAML 1.1 or 1.2 reader (hex, octal, binary, floats, 1_000, sexagesimal 1:30).
  return std::all_of(body.begin(), body.end(), [](char c) {
    // Because a to f count, "2.5e3", "1:30", "0x1F", "1_000" and even "1.0.0" are quoted, while
    // "deadbeef" stays plain because it does not start with a digit.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x' ||
           c == 'X' || c == 'o' || c == 'O' || c == '_' || c == '.' || c == ':' || c == '+' || c == '-';
  });
}

// Rejects leading indicator characters, edge blanks, a trailing colon and the ": " and " #" that a
// reader would take for a mapping or a comment: "a: b" is quoted, "a:b" is not.
bool plain_allowed(std::string_view s) {
  if (s.empty()) return false;
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(s.front()) != std::string_view::npos) return false;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  return true;
}

// Only the quote is escaped, by doubling it ("it's" becomes 'it''s'); choose_text_style picks this
// form only for single-line texts made of printable characters.
std::string single_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}


std::string double_quoted(std::string_view s) {
  std::string out = "\"";
  for (char32_t cp : code_points(s)) {
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case 0x00: out += "\\0"; continue;
      case 0x07: out += "\\a"; continue;
      case 0x08: out += "\\b"; continue;
      case 0x09: out += "\\t"; continue;
      case 0x0A: out += "\\n"; continue;
      case 0x0B: out += "\\v"; continue;
      case 0x0C: out += "\\f"; continue;
      case 0x0D: out += "\\r"; continue;
      case 0x1B: out += "\\e"; continue;
      case 0x85: out += "\\N"; continue;
      case 0x2028: out += "\\L"; continue;
      case 0x2029: out += "\\P"; continue;
      default: break;
    }
    if (is_raw_printable(cp)) {
      text::append_utf8(out, cp);
    } else if (cp <= 0xFF) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned>(cp));
    } else if (cp <= 0xFFFF) {
      out += fmt::format("\\u{:04X}", static_cast<unsigned>(cp));
    } else {
      out += fmt::format("\\U{:08X}", static_cast<unsigned>(cp));
    }
  }
  out += '"';
  return out;
}

// The result always has at least one element, and a trailing newline adds an empty last line:
// "a\n" gives {"a", ""} and "" gives {""}.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = s.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(s.substr(start));
      return lines;
    }
    lines.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

// A literal block under a key or dash at column `indent`; content two blanks further in.
void append_literal(std::string& out, std::string_view text, std::size_t indent) {
  // The count of trailing newlines picks the chomping: 0 writes "|-", 1 writes "|" and 2 or more
  // write "|+" followed by one extra empty line per newline beyond the first. Example: "a\nb\n\n"
  // at indent 0 becomes " |+\n  a\n  b\n\n".
  std::size_t trailing = 0;
  while (trailing < text.size() && text[text.size() - 1 - trailing] == '\n') ++trailing;
  const std::string_view core = text.substr(0, text.size() - trailing);
  const std::vector<std::string_view> lines = split_lines(core);

  out += " |";
  // Without an indicator the parser takes the first non-empty line's blanks as indentation.
  for (std::string_view line : lines) {
    if (line.empty()) continue;
    // The indicator goes before the chomping one ("|2-"); 2 matches the two blanks that every
    // content line gets beyond the key's column.
    if (line.front() == ' ' || line.front() == '\t') out += '2';
    break;
  }
  out += trailing == 0 ? "-" : trailing == 1 ? "" : "+";
  out += '\n';
  const std::string prefix(indent + 2, ' ');
  for (std::string_view line : lines) {
    // Empty lines are written as bare newlines, with no indentation blanks.
    if (!line.empty()) {
      out += prefix;
      out += line;
    }
    out += '\n';
  }
  for (std::size_t i = 1; i < trailing; ++i) out += '\n';
}

// Every style but literal puts the scalar on the key's line; a literal block needs indent for its
// content lines.
void append_text(std::string& out, std::string_view text, std::size_t indent) {
  switch (choose_text_style(text)) {
    case TextStyle::plain: out += ' '; out += text; out += '\n'; return;
    case TextStyle::single_quoted: out += ' ' + single_quoted(text) + '\n'; return;
    case TextStyle::double_quoted: out += ' ' + double_quoted(text) + '\n'; return;
    case TextStyle::literal: append_literal(out, text, indent); return;
  }
}

void append_entries(std::string& out, const std::vector<std::pair<std::string, Value>>& entries,
                    std::size_t indent, bool first_inline);

void append_sequence(std::string& out, const std::vector<Value>& items, std::size_t indent);

// Writes what follows "key:" or "-": a scalar on the same line, or a nested block.
void append_value(std::string& out, const Value& value, std::size_t indent) {
  switch (value.type) {
    case Value::Type::null: out += " null\n"; return;
    case Value::Type::integer: out += fmt::format(" {}\n", value.integer); return;
    case Value::Type::text: append_text(out, value.text, indent); return;
    case Value::Type::sequence:
      if (value.items.empty()) {
        out += " []\n";
      } else {
        out += '\n';
        append_sequence(out, value.items, indent);
      }
      return;
    case Value::Type::mapping:
      if (value.entries.empty()) {
        out += " {}\n";
      } else {
        out += '\n';
        append_entries(out, value.entries, indent + 2, false);
      }
      return;
  }
}

// With first_inline, the first key follows "- " on the dash's line: one item {a: 1, b: 2} at
// indent 0 becomes "- a: 1\n  b: 2\n".
void append_entries(std::string& out, const std::vector<std::pair<std::string, Value>>& entries,
                    std::size_t indent, bool first_inline) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!(i == 0 && first_inline)) out.append(indent, ' ');
    out += entries[i].first;
    out += ':';
    append_value(out, entries[i].second, indent);
  }
}

// Block sequences stand at their key's column, as is usual for YAML written by tools.
void append_sequence(std::string& out, const std::vector<Value>& items, std::size_t indent) {
  for (const Value& item : items) {
    out.append(indent, ' ');
    out += '-';
    // A non-empty nested sequence starts on the next line, two columns in: [[1]] becomes "-\n  -
    // 1\n".
    if (item.type == Value::Type::mapping && !item.entries.empty()) {
      out += ' ';
      append_entries(out, item.entries, indent + 2, true);
    } else if (item.type == Value::Type::sequence && !item.items.empty()) {
      out += '\n';
      append_sequence(out, item.items, indent + 2);
    } else {
      append_value(out, item, indent);
    }
  }
}

// Walks depth-first in document order, checking each key before its value, and returns the first
// bytes that are not UTF-8, for emit's error text.
std::optional<std::string> find_invalid_text(const Value& value) {
  switch (value.type) {
    case Value::Type::text:
      if (!text::is_valid_utf8(value.text)) return value.text;
      return std::nullopt;
    case Value::Type::sequence:
      for (const Value& item : value.items) {
        if (auto bad = find_invalid_text(item)) return bad;
      }
      return std::nullopt;
    case Value::Type::mapping:
      for (const auto& [key, item] : value.entries) {
        if (!text::is_valid_utf8(key)) return key;
        if (auto bad = find_invalid_text(item)) return bad;
      }
      return std::nullopt;
    default: return std::nullopt;
  }
}

}  // namespace

// Reads to the end of the stream even after the first document, so that a second one is counted
// and rejected and a syntax error anywhere is reported; only the first document is built.
Expected<NodePtr> parse_document(std::string_view bytes) {
  Parser parser(bytes);
  if (!parser.initialized()) return Error{"failed to initialize the YAML parser"};
  std::size_t documents = 0;
  std::optional<TreeBuilder> builder;
  NodePtr root;
  while (true) {
    // A fresh Event in each pass is freed at the end of that pass, also on every early return.
    Event event;
    if (!parser.next(event.event)) return parser_error(parser.raw());
    event.filled = true;
    const yaml_event_type_t type = event.event.type;
    if (type == YAML_STREAM_END_EVENT) break;
    if (type == YAML_DOCUMENT_START_EVENT) {
      ++documents;
      builder.emplace();
      continue;
    }
    if (type == YAML_DOCUMENT_END_EVENT) {
      // The root is taken only from the first document; resetting the builder keeps later events
      // from being fed.
      if (documents == 1 && builder) root = builder->root();
      builder.reset();
      continue;
    }
    if (builder && documents == 1) {
      builder->feed(event.event);
      // Stop at once: libyaml slows down quadratically on deep nesting.
      if (builder->error()) return *builder->error();
    }
  }
  if (documents == 0) return Error{"EOF while parsing a value"};
  if (documents > 1) {
    return Error{"deserializing from YAML containing more than one document is not supported"};
  }
  if (!root) return Error{"EOF while parsing a value"};
  return root;
}

// A !!null tag makes any text null, while a quoted "null" is never null.
bool is_null(const Node& node) {
  if (node.kind != Kind::scalar) return false;
  if (node.tag == kNullTag) return true;
  return is_plain_untagged(node) && is_null_word(node.value);
}

// The order matters: null comes before boolean, boolean before integer and integer before float.
// For example, plain TRUE gives "boolean `true`", plain 5 gives "integer `5`", and quoted '5' or
// !!str 5 gives a string.
std::string describe_unexpected(const Node& node) {
  if (node.kind == Kind::sequence) return "sequence";
  if (node.kind == Kind::mapping) return "map";
  if (is_null(node)) return "unit value";
  if (is_plain_untagged(node) || node.tag == kIntTag) {
    if (is_bool_word(node.value)) return fmt::format("boolean `{}`", node.value[0] == 't' || node.value[0] == 'T');
    bool overflow = false;
    if (auto number = parse_integer_text(node.value, overflow); number && !overflow) {
      if (number->first) {
        // A negative magnitude above 2^63 is not described as an integer; such text goes on to the
        // float check.
        if (number->second <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
          return fmt::format("integer `-{}`", number->second);
        }
      } else {
        return fmt::format("integer `{}`", number->second);
      }
    }
    if (auto number = parse_float_text(node.value)) return fmt::format("floating point `{}`", *number);
  }
  return "string " + text::debug_quote(node.value);
}

Error invalid_type(const Node& node, std::string_view expected, std::string path) {
  return located(fmt::format("invalid type: {}, expected {}", describe_unexpected(node), expected), node.mark, path);
}

// Any scalar is returned with its raw text whatever its tag or style, so plain 5 and null are read
// as "5" and "null".
Expected<std::string> read_text(const Node& node, const std::string& path) {
  if (node.kind != Kind::scalar) return invalid_type(node, "a string", path);
  return node.value;
}

Expected<std::int64_t> read_integer(const Node& node, std::int64_t min, std::int64_t max,
                                    std::string_view type_name, const std::string& path) {
  // Non-numbers are type errors; an integer outside [min, max] is an "invalid value" error that
  // keeps the original spelling: "0x80" with max 127 and type "i8" gives "invalid value: integer
  // `0x80`, expected i8".
  const bool may_be_number =
      node.kind == Kind::scalar && node.tag != kStrTag && (is_plain_untagged(node) || node.tag == kIntTag);
  if (!may_be_number) return invalid_type(node, type_name, path);
  bool overflow = false;
  auto number = parse_integer_text(node.value, overflow);
  if (!number) return invalid_type(node, type_name, path);
  const auto [negative, magnitude] = *number;
  const auto out_of_range = [&] {
    return located(fmt::format("invalid value: integer `{}`, expected {}", node.value, type_name), node.mark, path);
  };
  if (overflow) return out_of_range();
  if (negative) {
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return out_of_range();
    // INT64_MIN's magnitude does not fit in int64_t, so negating it would overflow; it is set
    // directly. "-0" gives 0.
    const std::int64_t value =
        magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    if (value < min) return out_of_range();
    return value;
  }
  if (magnitude > static_cast<std::uint64_t>(max)) return out_of_range();
  return static_cast<std::int64_t>(magnitude);
}

Status read_struct(const Node& node, std::string_view struct_name, std::span<const Field> fields,
                   const std::string& path, const FieldReader& on_field) {
  // "key:" with nothing after it yields an empty plain scalar, so a record can be given with no
  // fields; its entries are empty and only the required-field check runs.
  const bool empty_scalar = is_plain_untagged(node) && node.value.empty();
  if (node.kind != Kind::mapping && !empty_scalar) {
    return invalid_type(node, fmt::format("struct {}", struct_name), path);
  }
  std::vector<bool> seen(fields.size(), false);
  // Keys are matched by their text alone, quoted or not; repeated undeclared keys are skipped
  // without a duplicate error.
  for (const auto& [key, value] : node.entries) {
    if (key->kind != Kind::scalar) return invalid_type(*key, "field identifier", path);
    const auto found = std::find_if(fields.begin(), fields.end(),
                                    [&](const Field& field) { return field.name == key->value; });
    if (found == fields.end()) continue;  // undeclared keys are skipped with their values
    const auto index = static_cast<std::size_t>(found - fields.begin());
    if (seen[index]) {
      return located(fmt::format("duplicate field `{}`", found->name), key->mark, path);
    }
    seen[index] = true;
    // An error from on_field is returned as it is; the field's path is the parent path plus the
    // field name.
    if (auto read = on_field(index, *value, member_path(path, found->name)); !read) return read;
  }
  // Checked in the order of fields, so the error names the first missing field in declaration
  // order.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) {
      return located(fmt::format("missing field `{}`", fields[i].name), node.mark, path);
    }
  }
  return Done{};
}

// A top-level member's path is the key alone: ("", "a") gives "a" and ("a", "b") gives "a.b";
// element_path("a", 0) gives "a[0]".
std::string member_path(const std::string& parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return parent + "." + std::string(key);
}

std::string element_path(const std::string& parent, std::size_t index) {
  return fmt::format("{}[{}]", parent, index);
}

// ---------------------------------------------------------------------------------------------

Value Value::null() { return Value{}; }

Value Value::of(std::int64_t number) {
  Value value;
  value.type = Type::integer;
  value.integer = number;
  return value;
}

Value Value::of(std::string text) {
  Value value;
  value.type = Type::text;
  value.text = std::move(text);
  return value;
}

Value Value::sequence(std::vector<Value> items) {
  Value value;
  value.type = Type::sequence;
  value.items = std::move(items);
  return value;
}

Value Value::mapping(std::vector<std::pair<std::string, Value>> entries) {
  Value value;
  value.type = Type::mapping;
  value.entries = std::move(entries);
  return value;
}

// An empty optional is written as null.
Value Value::optional_text(const std::optional<std::string>& text) { return text ? of(*text) : null(); }

// Single-line texts go double-quoted when any character is not printable, single-quoted when a
// reader could resolve them or plain would misparse them, and plain otherwise; the empty text
// becomes ''. Multi-line texts with printable characters (tab allowed) become literal blocks, so
// "a\nb" is literal.
TextStyle choose_text_style(std::string_view text) {
  const std::vector<char32_t> points = code_points(text);
  if (text.find('\n') == std::string_view::npos) {
    for (char32_t cp : points) {
      if (!is_raw_printable(cp)) return TextStyle::double_quoted;
    }
    if (reads_as_something_else(text)) return TextStyle::single_quoted;
    return plain_allowed(text) ? TextStyle::plain : TextStyle::single_quoted;
  }
  for (char32_t cp : points) {
    if (cp != '\n' && cp != '\t' && !is_raw_printable(cp)) return TextStyle::double_quoted;
  }
  // A text made only of newlines would leave a literal block with no content lines, so it is
  // double-quoted instead.
  if (text.find_first_not_of('\n') == std::string_view::npos) return TextStyle::double_quoted;
  // A blank at a line's end is where literal blocks and their chomping get ambiguous.
  for (std::string_view line : split_lines(text)) {
    if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) return TextStyle::double_quoted;
  }
  return TextStyle::literal;
}

// The whole tree is validated first, so a failure yields no partial output; top-level keys stand
// at column 0, and the output always ends with a newline.
Expected<std::string> emit(const Value& document) {
  if (document.type != Value::Type::mapping) return Error{"the document must be a mapping"};
  if (auto bad = find_invalid_text(document)) {
    // The offending bytes are shown decoded lossily, so the message itself is always valid UTF-8.
    return Error{"text is not valid UTF-8: " + text::debug_quote(text::decode_lossy(*bad))};
  }
  std::string out;
  if (document.entries.empty()) return std::string("{}\n");
  append_entries(out, document.entries, 0, false);
  return out;
}

}  // namespace varnelo::platform::yaml
