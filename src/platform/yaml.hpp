#pragma once
// YAML for the stored records: a reader on libyaml's event parser that builds a small node
// tree (one document, bounded depth, aliases resolved), helpers that read records out of it
// with exact error texts, and our own block emitter. libyaml's emitter is not used: it writes
// `yes`, `123` and the empty text plain and refuses literal blocks holding emoji.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/expected.hpp"

namespace varnelo::platform::yaml {

// A position in the input, zero-based; shown one-based ("line 3 column 5").
struct Mark {
  std::size_t line = 0;
  std::size_t column = 0;
};

// Errors are plain platform::Error values whose message is the whole text: "path: message at
// line L column C", the path (the value inside the document, "github_spaces[0].id") and the
// position only when known.
using platform::Error;
using Status = platform::Status<Error>;

// A value or the error that prevented it.
template <typename T>
using Expected = platform::Expected<T, Error>;

// ---------------------------------------------------------------------------------------------
// Reading

enum class Kind { scalar, sequence, mapping };
enum class Style { plain, single_quoted, double_quoted, literal, folded, flow, block };

struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct Node {
  Kind kind = Kind::scalar;
  Mark mark;
  std::string tag;    // the resolved tag ("tag:yaml.org,2002:null"), empty when none was given
  std::string value;  // scalars only
  Style style = Style::plain;
  std::vector<NodePtr> items;                          // sequences
  std::vector<std::pair<NodePtr, NodePtr>> entries;    // mappings, in document order
};

// Deepest nesting of sequences and mappings the reader accepts.
inline constexpr std::size_t kRecursionLimit = 128;

// Parses a whole stream that must hold exactly one document. Errors: libyaml's own ("... at
// line L column C"), "EOF while parsing a value", the more-than-one-document text,
// "recursion limit exceeded", "unknown anchor" (the last two end the parse where they occur).
Expected<NodePtr> parse_document(std::string_view bytes);

// Whether a node is a YAML null: tagged !!null, or a plain untagged null, Null, NULL, ~ or empty.
bool is_null(const Node& node);

// What a node is, in the words of the type errors: "sequence", "map", "unit value",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"abc\"".
std::string describe_unexpected(const Node& node);

// "invalid type: <what the node is>, expected <expected>", positioned at the node.
Error invalid_type(const Node& node, std::string_view expected, std::string path);

// Any scalar read as its text; sequences and mappings are type errors ("a string").
Expected<std::string> read_text(const Node& node, const std::string& path);

// A plain integer scalar (decimal, 0x, 0o or 0b, with an optional sign) within [min, max];
// `type_name` ("i32", "i64") is the expectation named in the errors.
Expected<std::int64_t> read_integer(const Node& node, std::int64_t min, std::int64_t max,
                                    std::string_view type_name, const std::string& path);

// One field a record declares.
struct Field {
  std::string_view name;
  bool required;
};

// Called for each declared field found in a mapping, in document order, with the field's index
// in `fields`, its value and its path; an error aborts the read.
using FieldReader =
    std::function<Status(std::size_t index, const Node& value, const std::string& path)>;

// Reads `node` as the record `struct_name` ("BranchYamlConfig"): a mapping (an empty plain
// scalar counts as one without keys) whose scalar keys are matched exactly against `fields`.
// Undeclared keys are skipped; a repeated key is "duplicate field `k`"; after the mapping, the
// first required field that never occurred is "missing field `k`".
Status read_struct(const Node& node, std::string_view struct_name, std::span<const Field> fields,
                   const std::string& path, const FieldReader& on_field);

// The path of a mapping member and of a sequence element, as used in errors.
std::string member_path(const std::string& parent, std::string_view key);
std::string element_path(const std::string& parent, std::size_t index);

// ---------------------------------------------------------------------------------------------
// Writing

// A value to write: null, an integer, a text, a sequence or a mapping with keys in order.
struct Value {
  enum class Type { null, integer, text, sequence, mapping };
  Type type = Type::null;
  std::int64_t integer = 0;
  std::string text;
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> entries;

  static Value null();
  static Value of(std::int64_t number);
  static Value of(std::string text);
  static Value sequence(std::vector<Value> items);
  static Value mapping(std::vector<std::pair<std::string, Value>> entries);
  static Value optional_text(const std::optional<std::string>& text);
};

// Writes a mapping as one block-style document (no "---"). Fails for a top level that is not
// a mapping, and for a text that is not valid UTF-8.
Expected<std::string> emit(const Value& document);

// How a text is written, chosen by emit (exposed for tests).
enum class TextStyle { plain, single_quoted, double_quoted, literal };
TextStyle choose_text_style(std::string_view text);

}  // namespace varnelo::platform::yaml
