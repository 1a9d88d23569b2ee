#pragma once
// Key decoding for the terminal prompts: the bytes a terminal sends, as keys.

#include <cstddef>
#include <string>
#include <string_view>

namespace varnelo::platform::prompt::detail {

enum class KeyKind {
  character, enter, backspace, del, left, right, up, down, home, end, page_up, page_down,
  escape, interrupt, other,
};

struct Key {
  KeyKind kind = KeyKind::other;
  std::string text;  // the UTF-8 bytes of a character key
};

// One key from the start of `bytes`. `consumed` is 0 when the bytes may be the start of a
// longer sequence and `more_may_follow` is set; without it a lone ESC is the Esc key. A UTF-8
// sequence that a byte cannot continue, or that input ends, is one U+FFFD character key.
struct Decoded {
  Key key;
  std::size_t consumed = 0;
};
Decoded decode_key(std::string_view bytes, bool more_may_follow);

}  // namespace varnelo::platform::prompt::detail
