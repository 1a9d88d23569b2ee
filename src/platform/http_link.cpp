#include "platform/http_link.hpp"

#include <cstddef>

#include "platform/text.hpp"

namespace varnelo::platform::http {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

using text::ascii_iequal;

// A position in one header value, read from left to right.
struct Cursor {
  std::string_view text;
  std::size_t pos = 0;

  bool done() const { return pos >= text.size(); }
  char peek() const { return text[pos]; }
  void skip_blanks() {
    while (!done() && is_blank(peek())) ++pos;
  }
};

// A parameter's value: a quoted string (its backslash escapes undone) or a token.
std::string param_value(Cursor& c) {
  std::string value;
  if (!c.done() && c.peek() == '"') {
    ++c.pos;
    while (!c.done() && c.peek() != '"') {
      if (c.peek() == '\\' && c.pos + 1 < c.text.size()) ++c.pos;
      value += c.text[c.pos++];
    }
    if (!c.done()) ++c.pos;
    return value;
  }
  while (!c.done() && c.peek() != ';' && c.peek() != ',' && !is_blank(c.peek())) value += c.text[c.pos++];
  return value;
}

// Whether a blank-separated list of relation types holds `rel`.
bool names_relation(std::string_view rels, std::string_view rel) {
  std::size_t i = 0;
  while (i < rels.size()) {
    while (i < rels.size() && is_blank(rels[i])) ++i;
    std::size_t end = i;
    while (end < rels.size() && !is_blank(rels[end])) ++end;
    if (end > i && ascii_iequal(rels.substr(i, end - i), rel)) return true;
    i = end;
  }
  return false;
}

// Reads the parameters after a link's target; whether its (first) rel names `rel`.
bool link_has_relation(Cursor& c, std::string_view rel) {
  bool rel_seen = false;
  bool wanted = false;
  for (;;) {
    c.skip_blanks();
    if (c.done() || c.peek() != ';') return wanted;
    ++c.pos;
    c.skip_blanks();
    const std::size_t start = c.pos;
    while (!c.done() && c.peek() != '=' && c.peek() != ';' && c.peek() != ',' && !is_blank(c.peek())) ++c.pos;
    const std::string_view name = c.text.substr(start, c.pos - start);
    c.skip_blanks();
    std::string value;
    if (!c.done() && c.peek() == '=') {
      ++c.pos;
      c.skip_blanks();
      value = param_value(c);
    }
    // A second rel of the same link is ignored (RFC 8288, 3.3).
    if (!rel_seen && ascii_iequal(name, "rel")) {
      rel_seen = true;
      wanted = names_relation(value, rel);
    }
  }
}

}  // namespace

std::optional<std::string> link_target(std::string_view header, std::string_view rel) {
  Cursor c{header};
  for (;;) {
    while (!c.done() && (is_blank(c.peek()) || c.peek() == ',')) ++c.pos;
    if (c.done() || c.peek() != '<') return std::nullopt;
    const std::size_t close = header.find('>', c.pos);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view target = header.substr(c.pos + 1, close - c.pos - 1);
    c.pos = close + 1;
    if (link_has_relation(c, rel)) return std::string(target);
    if (!c.done() && c.peek() != ',') return std::nullopt;
  }
}

std::optional<std::string> link_target(const Response& response, std::string_view rel) {
  for (const auto& [name, value] : response.headers) {
    if (!ascii_iequal(name, "Link")) continue;
    if (auto target = link_target(value, rel)) return target;
  }
  return std::nullopt;
}

}  // namespace varnelo::platform::http
