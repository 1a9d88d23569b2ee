#include "platform/prompt_keys.hpp"

#include <utility>

namespace varnelo::platform::prompt {

namespace {

detail::Decoded decoded(detail::KeyKind kind, std::size_t consumed, std::string text = "") {
  return detail::Decoded{detail::Key{kind, std::move(text)}, consumed};
}

detail::KeyKind csi_key(std::string_view params, char final_byte) {
  using detail::KeyKind;
  switch (final_byte) {
    case 'A': return KeyKind::up;
    case 'B': return KeyKind::down;
    case 'C': return KeyKind::right;
    case 'D': return KeyKind::left;
    case 'H': return KeyKind::home;
    case 'F': return KeyKind::end;
    case '~': break;
    default: return KeyKind::other;
  }
  if (params == "1" || params == "7") return KeyKind::home;
  if (params == "4" || params == "8") return KeyKind::end;
  if (params == "3") return KeyKind::del;
  if (params == "5") return KeyKind::page_up;
  if (params == "6") return KeyKind::page_down;
  return KeyKind::other;
}

detail::Decoded decode_escape(std::string_view bytes, bool more_may_follow) {
  using detail::KeyKind;
  const auto lone_escape = [&] { return more_may_follow ? detail::Decoded{} : decoded(KeyKind::escape, 1); };
  if (bytes.size() == 1) return lone_escape();
  if (bytes[1] == 'O') {
    if (bytes.size() == 2) return lone_escape();
    return decoded(csi_key("", bytes[2]), 3);
  }
  if (bytes[1] != '[') return decoded(KeyKind::escape, 1);
  std::size_t i = 2;
  // Parameter and intermediate bytes run up to the final byte.
  const auto in_body = [&](std::size_t at) {
    const auto c = static_cast<unsigned char>(bytes[at]);
    return c >= 0x20 && c <= 0x3f;
  };
  while (i < bytes.size() && in_body(i)) ++i;
  if (i == bytes.size()) return lone_escape();
  return decoded(csi_key(bytes.substr(2, i - 2), bytes[i]), i + 1);
}

detail::Decoded decode_control(unsigned char byte) {
  using detail::KeyKind;
  switch (byte) {
    case 0x03: return decoded(KeyKind::interrupt, 1);
    case '\r':
    case '\n': return decoded(KeyKind::enter, 1);
    case 0x7f:
    case 0x08: return decoded(KeyKind::backspace, 1);
    case 0x10: return decoded(KeyKind::up, 1);    // Ctrl-P
    case 0x0e: return decoded(KeyKind::down, 1);  // Ctrl-N
    case 0x01: return decoded(KeyKind::home, 1);  // Ctrl-A
    case 0x05: return decoded(KeyKind::end, 1);   // Ctrl-E
    default: return decoded(KeyKind::other, 1);
  }
}

constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD

// The bytes that may stand at `position` (1 to 3) of a sequence begun by `lead`, as the lowest
// and highest byte; an empty range (low > high) when none may. Overlong forms, surrogates and
// code points past U+10FFFF are excluded at the second byte already.
std::pair<unsigned char, unsigned char> continuation_range(unsigned char lead, std::size_t position) {
  if (position > 1) return {0x80, 0xbf};
  if (lead == 0xe0) return {0xa0, 0xbf};
  if (lead == 0xed) return {0x80, 0x9f};
  if (lead == 0xf0) return {0x90, 0xbf};
  if (lead == 0xf4) return {0x80, 0x8f};
  if (lead < 0xc2 || lead > 0xf4) return {0xff, 0x00};
  return {0x80, 0xbf};
}

// A byte that cannot continue the sequence ends it: the bytes before it are one U+FFFD and it
// is decoded afresh, so that a lone lead byte (a Latin-1 "é") never holds back the next key.
detail::Decoded decode_utf8(std::string_view bytes, bool more_may_follow) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  const std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
  const auto replacement = [](std::size_t consumed) {
    return decoded(detail::KeyKind::character, consumed, std::string(kReplacement));
  };
  // A byte that cannot start a sequence (a Latin-1 "£" is 0xA3) is typed as one U+FFFD rather
  // than lost without a trace.
  if (length == 1 || lead >= 0xf8) return replacement(1);
  for (std::size_t i = 1; i < length; ++i) {
    const auto [low, high] = continuation_range(lead, i);
    if (low > high) return replacement(i);  // nothing can continue it: no need to wait
    if (i == bytes.size()) return more_may_follow ? detail::Decoded{} : replacement(i);
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte < low || byte > high) return replacement(i);
  }
  return decoded(detail::KeyKind::character, length, std::string(bytes.substr(0, length)));
}

}  // namespace

namespace detail {

Decoded decode_key(std::string_view bytes, bool more_may_follow) {
  if (bytes.empty()) return Decoded{};
  const auto byte = static_cast<unsigned char>(bytes[0]);
  if (byte == 0x1b) return decode_escape(bytes, more_may_follow);
  if (byte < 0x20 || byte == 0x7f) return decode_control(byte);
  if (byte < 0x80) return decoded(KeyKind::character, 1, std::string(1, bytes[0]));
  return decode_utf8(bytes, more_may_follow);
}

}  // namespace detail

}  // namespace varnelo::platform::prompt
