// The program links only part of ICU's data (deps/icu_data_items.txt). These cases need the
// parts it keeps: the converters behind charset labels, and the case mapping, property and
// regular-expression tables behind the text functions.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commit/branch_utils.hpp"
#include "platform/text.hpp"
#include "github/extract_github_spaces_data.hpp"

namespace rest = varnelo::utils::extract_github_spaces_data;
namespace text = varnelo::platform::text;
namespace bu = varnelo::branch_utils;

namespace {

struct Encoded {
  const char* label;
  std::string bytes;
  const char* text;
};

}  // namespace

TEST(UnicodeData, EveryEncodingOfTheWebAndOthersDecode) {
  const std::vector<Encoded> cases = {
      {"windows-1252", "\x73\x61\x79\x20\x93\x68\x69\x94\x20\x96\x20\x35\x20\x80", "say “hi” – 5 €"},
      {"cp1252", "\x47\x72\xFC\xDF\x65", "Grüße"},
      {"windows-1250", "\x8E\x6C\x75\x9D\x6F\x75\xE8\x6B\xFD\x20\x6B\xF9\xF2", "Žluťoučký kůň"},
      {"latin2", "\xAE\x6C\x75\xBB\x6F\x75\xE8\x6B\xFD\x20\x6B\xF9\xF2", "Žluťoučký kůň"},
      {"windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2", "Привет"},
      {"KOI8-R", "\xF0\xD2\xC9\xD7\xC5\xD4", "Привет"},
      {"koi8-u", "\xF0\xD2\xC9\xD7\xA6\xD4", "Привіт"},
      {"IBM866", "\x8F\xE0\xA8\xA2\xA5\xE2", "Привет"},
      {"iso-8859-5", "\xBF\xE0\xD8\xD2\xD5\xE2", "Привет"},
      {"x-mac-cyrillic", "\x8F\xF0\xE8\xE2\xE5\xF2", "Привет"},
      {"iso-8859-7", "\xC5\xEB\xEB\xE7\xED\xE9\xEA\xDC", "Ελληνικά"},
      {"windows-1253", "\xC5\xEB\xEB\xE7\xED\xE9\xEA\xDC", "Ελληνικά"},
      {"windows-1254", "\x54\xFC\x72\x6B\xE7\x65\x20\xF0", "Türkçe ğ"},
      {"windows-1255", "\xF9\xEC\xE5\xED", "שלום"},
      {"iso-8859-8", "\xF9\xEC\xE5\xED", "שלום"},
      {"windows-1256", "\xE3\xD1\xCD\xC8\xC7", "مرحبا"},
      {"iso-8859-6", "\xE5\xD1\xCD\xC8\xC7", "مرحبا"},
      {"windows-1257", "\xC0\xFE\x75\x6F\x6C\x61\x73", "Ąžuolas"},
      {"iso-8859-13", "\xC0\xFE\x75\x6F\x6C\x61\x73", "Ąžuolas"},
      {"iso-8859-4", "\xA1\xBE\x75\x6F\x6C\x61\x73", "Ąžuolas"},
      {"windows-874", "\xC0\xD2\xC9\xD2\xE4\xB7\xC2", "ภาษาไทย"},
      {"iso-8859-15", "\xA4\x20\xBD", "€ œ"},
      {"macintosh", "\x63\x61\x66\x8E", "café"},
      {"Shift_JIS", "\x93\xFA\x96\x7B\x8C\xEA\x82\xCC\x83\x65\x83\x4C\x83\x58\x83\x67", "日本語のテキスト"},
      {"EUC-JP", "\xC6\xFC\xCB\xDC\xB8\xEC\xA4\xCE\xA5\xC6\xA5\xAD\xA5\xB9\xA5\xC8", "日本語のテキスト"},
      {"ISO-2022-JP",
       "\x1B\x24\x42\x46\x7C\x4B\x5C\x38\x6C\x24\x4E\x25\x46\x25\x2D\x25\x39\x25\x48\x1B\x28\x42",
       "日本語のテキスト"},
      {"GBK", "\xD6\xD0\xCE\xC4\xCE\xC4\xB1\xBE", "中文文本"},
      {"gb18030", "\xD6\xD0\xCE\xC4\xCE\xC4\xB1\xBE\x20\x94\x39\xFC\x36", "中文文本 😀"},
      {"Big5", "\xA4\xA4\xA4\xE5\xA4\xE5\xA5\xBB", "中文文本"},
      {"EUC-KR", "\xC7\xD1\xB1\xB9\xBE\xEE\x20\xC5\xD8\xBD\xBA\xC6\xAE", "한국어 텍스트"},
      {"utf-16le", std::string("\xFC\x00\x3D\xD8\x00\xDE", 6), "ü😀"},
      {"UTF-16BE", std::string("\x00\xFC\xD8\x3D\xDE\x00", 6), "ü😀"},
      // Encodings outside the web's list keep their converters too.
      {"IBM037", "\xC8\x85\x93\x93\x96\x40\x51", "Hello é"},
      {"cp437", "\x82\x20\xAB", "é ½"},
  };
  for (const Encoded& c : cases) {
    EXPECT_EQ(rest::decode_body(c.bytes, std::string("text/plain; charset=") + c.label), c.text) << c.label;
  }
}

TEST(UnicodeData, CaseMappingAndPropertiesOfAllScripts) {
  // Full lower-casing: one code point may become two, and a final sigma takes its own form.
  EXPECT_EQ(text::to_lower("İSTANBUL ΣΟΦΟΣ ǅ Ꭰ"), "i̇stanbul σοφος ǆ ꭰ");
  // White_Space beyond ASCII is trimmed; a zero-width space is not white space.
  EXPECT_EQ(text::trim("\u3000\u1680\u0085x\u2028\u205F"), "x");
  EXPECT_EQ(text::trim("\u200Bx"), "\u200Bx");
  // The regular-expression word class: letters, marks, decimal digits and connectors of any script.
  EXPECT_EQ(bu::branch_issue_id("e\u0301\u0E01\u0E34\u0663\u203F-x"), "e\u0301\u0E01\u0E34\u0663\u203F");
  EXPECT_EQ(bu::branch_issue_id("\u4E09\u2167\u00BD-x"), "\u4E09\u2167");
}
