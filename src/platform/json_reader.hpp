#pragma once
// A strict JSON pull reader over text held in memory. Callers read one value at a time with
// the rule they expect (text, boolean, integer, list, record, any value), and every failure
// is one error text ending in the line and column where reading stopped. Records are read
// in object form (any member order, undeclared members skipped without building them, a
// repeated member is an error) or in array form (the field values in declaration order).
// Nesting deeper than `kMaxDepth` containers fails instead of exhausting the stack.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/expected.hpp"

namespace varnelo::platform::json {

// A dynamic JSON value (object, array, string, number, boolean or null).
using Value = nlohmann::json;

// Containers may nest this deep minus one; the next one fails with "recursion limit exceeded".
inline constexpr int kMaxDepth = 128;

// One reading error; its own type because callers read where reading stopped. `message` is the
// whole text ("{what} at line {line} column {column}" once placed). `line` is 1-based; `column`
// counts the bytes of that line up to and including the one where reading stopped (0 when it
// stopped before the line's first byte).
struct Error {
  std::string message;
  std::size_t line = 0;  // 0 while the position is not yet known
  std::size_t column = 0;
  bool operator==(const Error&) const = default;
};


// Either a value or the error that stopped reading.
template <typename T>
using Result = Expected<T, Error>;

using Status = platform::Status<Error>;

// The shape of a record: its name (for "struct {name}") and its JSON keys in field order.
struct RecordShape {
  constexpr RecordShape(std::string_view record_name, std::span<const std::string_view> record_keys)
      : name(record_name), keys(record_keys) {
    // Beyond what an index here can hold, every member is compared with every key.
    first_key.fill(keys.size() < kNoKey ? kNoKey : 0);
    if (keys.size() >= kNoKey) return;
    for (std::size_t k = keys.size(); k-- > 0;) first_key[key_slot(keys[k])] = static_cast<std::uint16_t>(k);
  }

  // A slot from a key's length and its first and last bytes. A member is compared with the keys
  // from the first one in its slot on (nearly always the only one there); a member whose slot is
  // empty is none of them (most members that a record does not declare).
  static constexpr std::size_t key_slot(std::string_view key) {
    if (key.empty()) return 0;
    return (key.size() * 7 + static_cast<unsigned char>(key.front()) * 3u + static_cast<unsigned char>(key.back())) &
           63u;
  }
  static constexpr std::uint16_t kNoKey = std::numeric_limits<std::uint16_t>::max();

  std::string_view name;
  std::span<const std::string_view> keys;
  std::array<std::uint16_t, 64> first_key{};  // by slot: the index of its first key, or kNoKey
};

class Reader {
 public:
  explicit Reader(std::string_view text);

  // Each read skips leading whitespace, reads one value and leaves the reader just behind it.
  // A value of another kind fails with "invalid type: {found}, expected {expected}".

  // A string ("a string"), escapes decoded.
  Result<std::string> read_string();
  // Reads over a string as read_string does, with the same errors at the same positions,
  // without building it: for a value that is checked but not kept.
  Status check_string();
  // `true` or `false` ("a boolean").
  Result<bool> read_bool();
  // An integer in the range of T ("u32", "i16", ...); one outside it is "invalid value".
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Result<T> read_integer();
  // Any value, built whole.
  Result<Value> read_value();
  // Reads over one well-formed value without building it.
  Status skip_value();

  // Consumes the literal null when it comes next (true); otherwise consumes nothing but
  // whitespace (false). A malformed literal starting with `n` is an error.
  Result<bool> take_null();

  // null gives no value; anything else is read by `inner` (a callable Reader& -> Result<T>).
  template <typename F>
  auto read_optional(F&& inner) -> Result<std::optional<typename std::invoke_result_t<F, Reader&>::value_type>>;

  // An array ("a sequence"), each element read by `element` (Reader& -> Result<T>).
  template <typename F>
  auto read_list(F&& element) -> Result<std::vector<typename std::invoke_result_t<F, Reader&>::value_type>>;
  Status read_list_with(const std::function<Status(Reader&)>& element);

  // A record in object or array form. `field` reads the value of the field with the given
  // index (the index into `shape.keys`); fields never met are left to the caller's defaults.
  Status read_record(const RecordShape& shape, const std::function<Status(Reader&, std::size_t)>& field);

  // Only whitespace may remain; otherwise "trailing characters".
  Status finish();

 private:
  struct Number;

  Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view type_name);
  Result<std::int64_t> read_signed(std::int64_t min, std::int64_t max, std::string_view type_name);

  std::optional<unsigned char> peek() const;
  void eat();
  std::optional<unsigned char> next();
  // Whitespace is skipped before every token; its usual absence is told here, inline.
  std::optional<unsigned char> skip_whitespace() {
    if (index_ < text_.size() && static_cast<unsigned char>(text_[index_]) > ' ') {
      return static_cast<unsigned char>(text_[index_]);
    }
    return skip_whitespace_run();
  }
  std::optional<unsigned char> skip_whitespace_run();

  Error error_here(std::string message) const;
  Error error_at_peek(std::string message) const;
  Error place(Error error) const;

  Status parse_ident(std::string_view rest);
  Result<Number> parse_number(std::size_t start, bool positive);
  Status skip_number();
  Result<std::string> parse_string_body();
  bool take_plain_rest();
  void scan_string_run(bool& valid);
  Result<bool> scan_string_body(std::string* out);
  Result<std::string_view> parse_key_body(std::string& scratch);
  Status parse_escape(std::string* out);
  Status parse_unicode_escape(std::string* out);
  Result<std::uint16_t> decode_hex_escape();
  Status skip_string_body();
  Error invalid_type_here(std::string_view expected);

  Status enter();
  void leave();
  Result<bool> has_next_element(bool& first);
  Result<std::optional<std::string_view>> next_key(bool& first, std::string& scratch);
  Status parse_colon();
  Status end_list();
  Status end_object();

  std::string_view text_;
  std::size_t index_ = 0;
  int remaining_depth_ = kMaxDepth;
};

// Reads a whole text: one value with `read` (Reader& -> Result<T>), then only whitespace.
template <typename F>
auto json_from_str(std::string_view text, F&& read) -> std::invoke_result_t<F, Reader&> {
  Reader reader(text);
  auto result = read(reader);
  if (!result) return result;
  if (auto end = reader.finish(); !end) return end.error();
  return result;
}

// A whole text read as one dynamic value; a leading UTF-8 byte order mark is skipped.
Result<Value> parse(std::string_view text);

// The element's value under `key`, when it is an object holding that member (null included).
const Value* member(const Value& element, const char* key);

// A whole number that fits a signed 64-bit integer; fractions, texts and null do not.
std::optional<std::int64_t> as_i64(const Value& value);

// ---- templates ----

namespace detail {
template <typename T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else {
    static_assert(std::is_same_v<T, std::int64_t>, "unsupported integer type");
    return "i64";
  }
}
}  // namespace detail

template <std::integral T>
  requires(!std::same_as<T, bool>)
Result<T> Reader::read_integer() {
  constexpr std::string_view name = detail::integer_name<T>();
  if constexpr (std::is_unsigned_v<T>) {
    auto r = read_unsigned(std::numeric_limits<T>::max(), name);
    if (!r) return r.error();
    return static_cast<T>(r.value());
  } else {
    auto r = read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name);
    if (!r) return r.error();
    return static_cast<T>(r.value());
  }
}

template <typename F>
auto Reader::read_optional(F&& inner)
    -> Result<std::optional<typename std::invoke_result_t<F, Reader&>::value_type>> {
  using T = typename std::invoke_result_t<F, Reader&>::value_type;
  auto null = take_null();
  if (!null) return null.error();
  if (null.value()) return std::optional<T>{};
  auto value = inner(*this);
  if (!value) return value.error();
  return std::optional<T>{std::move(value).value()};
}

template <typename F>
auto Reader::read_list(F&& element)
    -> Result<std::vector<typename std::invoke_result_t<F, Reader&>::value_type>> {
  using T = typename std::invoke_result_t<F, Reader&>::value_type;
  std::vector<T> out;
  auto status = read_list_with([&](Reader& reader) -> Status {
    auto value = element(reader);
    if (!value) return value.error();
    out.push_back(std::move(value).value());
    return Done{};
  });
  if (!status) return status.error();
  return out;
}

}  // namespace varnelo::platform::json
