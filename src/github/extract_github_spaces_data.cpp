/*
 * Reads the GitHub REST API with the user's token and turns `/user/repos` into stored spaces.
 * github_fetch_spaces calls github_api_get_list, which uses read_all_pages to loop over send_get,
 * read_page and check_next_page. The resulting array goes through spaces_from_json and
 * space_from_element, and only then to storage. Failed replies have their bodies decoded by
 * decode_body, which picks an encoding from a byte-order mark, then the Content-Type charset
 * (through charset_of), then UTF-8. That charset goes to a local windows-1252 table or to ICU
 * converters. No state is shared between calls except the logger target.
 */
#include "github/extract_github_spaces_data.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include "platform/console.hpp"
#include "platform/http.hpp"
#include "platform/http_limits.hpp"
#include "platform/http_link.hpp"
#include "platform/log.hpp"
#include "platform/progress_bars.hpp"
#include "state/settings.hpp"
#include "platform/text.hpp"

namespace varnelo::utils::extract_github_spaces_data {
namespace {

namespace console = varnelo::platform::console;
namespace http = varnelo::platform::http;
namespace progress = varnelo::platform::progress_bars;
namespace settings = varnelo::settings;
namespace text = varnelo::platform::text;
using storage::GithubSpace;

constexpr std::string_view kTarget = "varnelo::utils::extract_github_spaces_data";

// GitHub's largest page; a list of more pages than this is refused rather than read for ever.
constexpr const char* kPerPage = "per_page=100";
// With pages of 100, this caps a list at 100 × 100 = 10,000 elements before check_next_page
// refuses the next link.
constexpr int kMaxPages = 100;

using Clock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> logger() { return platform::log::get(kTarget); }

// The headers every REST request carries, in the order GitHub documents them.
http::Headers request_headers(const std::string& token) {
  // The token appears only in the Authorization value, and a fresh header set is built for every
  // request.
  return {{"Accept", "application/vnd.github+json"},
          {"X-GitHub-Api-Version", "2022-11-28"},
          {"Authorization", "Bearer " + token},
          {"User-Agent", "varnelo"}};
}

// ---------------------------------------------------------------------------------------------
// Body decoding

using platform::text::ascii_iequal;

// Only spaces and tabs are trimmed; a view that is all blanks comes back empty.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Only plain encoding names reach the converters: ICU reads commas as converter options
// and unknown names as data file names, neither of which a server should choose.
bool is_plain_label(std::string_view label) {
  // An empty label, or one over 64 characters, gives false, so open_converter returns null and
  // decode_body falls back to UTF-8.
  if (label.empty() || label.size() > 64) return false;
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// Every malformed or unmappable sequence becomes one U+FFFD; ICU's own substitute callback
// would give U+001A for some encodings.
void substitute_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                            UConverterCallbackReason reason, UErrorCode* status) {
  // Reasons past UCNV_IRREGULAR (reset, close, clone) are converter lifecycle calls, not bad
  // input, so nothing is written for them.
  if (reason > UCNV_IRREGULAR) return;
  static const UChar kReplacement = 0xFFFD;
  *status = U_ZERO_ERROR;
  // The status must be cleared first; otherwise the error code set for the bad sequence would stop
  // the conversion.
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, status);
}

// This deleter lets Converter close the ICU handle on every return path of decode_with.
struct ConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

Converter open_converter(std::string_view label) {
  if (!is_plain_label(label)) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  Converter converter(ucnv_open(std::string(label).c_str(), &status));
  // U_FAILURE ignores warning codes, so a label that ICU accepts with only a warning still yields
  // a converter.
  if (U_FAILURE(status)) return nullptr;
  return converter;
}

// The labels the web's encoding rules read as windows-1252: Latin-1 and ASCII among them, since
// servers that say so mean windows-1252 and send its quotes and dashes in 0x80..0x9F.
bool is_windows_1252_label(std::string_view label) {
  static constexpr std::string_view kLabels[] = {
      "ansi_x3.4-1968", "ascii",      "cp1252",    "cp819",      "csisolatin1",     "ibm819",
      "iso-8859-1",     "iso-ir-100", "iso8859-1", "iso88591",   "iso_8859-1",      "iso_8859-1:1987",
      "l1",             "latin1",     "us-ascii",  "windows-1252", "x-cp1252",
  };
  for (std::string_view known : kLabels) {
    // The match ignores ASCII case, so "ISO-8859-1" and "Latin1" both match, and these labels
    // never reach ICU.
    if (ascii_iequal(label, known)) return true;
  }
  return false;
}

void append_utf8(char32_t c, std::string& out) {
  // Handles code points only up to 0xFFFF, which covers every input here: a single byte or a
  // char16_t table entry. For example, 0xE9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// windows-1252 as the web decodes it: every byte is a character; 0x80..0x9F are the
// typographic characters, the five unassigned ones there stand for themselves.
std::string decode_windows_1252(std::string_view bytes) {
  static constexpr char16_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
  };
  std::string out;
  // The reservation is a lower bound: each byte from 0x80 up becomes two or three UTF-8 bytes.
  out.reserve(bytes.size());
  for (char byte : bytes) {
    const auto b = static_cast<unsigned char>(byte);
    // Bytes below 0x80 and from 0xA0 up keep their own value as the code point. Only 0x80..0x9F
    // index the table, at b - 0x80, in the range 0..31.
    append_utf8(b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : b, out);
  }
  return out;
}

// Decodes with the named encoding; nothing when no converter knows the label.
std::optional<std::string> decode_with(std::string_view bytes, std::string_view label) {
  Converter converter = open_converter(label);
  if (!converter) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  // The callback is installed before any conversion, so every bad sequence yields the replacement
  // rather than an ICU error.
  ucnv_setToUCallBack(converter.get(), substitute_replacement, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;

  std::u16string units;
  std::u16string chunk(4096, u'\0');
  const char* source = bytes.data();
  const char* source_end = bytes.data() + bytes.size();
  do {
    status = U_ZERO_ERROR;
    UChar* target = chunk.data();
    // The flush argument is true because the whole body is given in one go, so a sequence cut
    // short at the end reaches the callback instead of being held back. When the chunk fills, ICU
    // advances source and target and reports U_BUFFER_OVERFLOW_ERROR. The loop then keeps what was
    // written and resumes. For example, 10,000 ASCII bytes take three calls, giving 4096, 4096 and
    // 1808 units.
    ucnv_toUnicode(converter.get(), &target, chunk.data() + chunk.size(), &source, source_end, nullptr, true,
                   &status);
    units.append(chunk.data(), static_cast<std::size_t>(target - chunk.data()));
  } while (status == U_BUFFER_OVERFLOW_ERROR);
  if (U_FAILURE(status)) return std::nullopt;

  std::string out;
  // This makes a read-only alias over `units`, so the UTF-16 text is not copied again before
  // conversion to UTF-8.
  icu::UnicodeString(false, units.data(), static_cast<int32_t>(units.size())).toUTF8String(out);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Element checks

struct TextField {
  const char* key;
  const char* missing;
  const char* not_string;
};

// The text of a required member, or the check's error.
platform::Expected<std::string> required_text(const json::Value& element, const TextField& field) {
  const json::Value* value = json::member(element, field.key);
  // A missing member and a member of the wrong type give the two different messages carried in
  // TextField.
  if (!value) return platform::Error{field.missing};
  if (!value->is_string()) return platform::Error{field.not_string};
  return value->get<std::string>();
}

platform::Expected<GithubSpace> space_from_element(const json::Value& element) {
  GithubSpace space;
  const json::Value* id = json::member(element, "id");
  if (!id) return platform::Error{"Space missing id"};
  auto number = json::as_i64(*id);
  if (!number) return platform::Error{"Space id is not an integer"};
  space.id = *number;
  // The checks run in the order id, name, full_name, url, and the first failure is the error
  // returned.
  space.name = VARNELO_TRY(required_text(element, {"name", "Space missing name", "Space name is not a string"}));
  space.full_name =
      VARNELO_TRY(required_text(element, {"full_name", "Space missing full name", "Space full name is not a string"}));
  const json::Value* description = json::member(element, "description");
  // The description is optional: when it is absent, null or not a string, the default is kept and
  // nothing fails.
  if (description && description->is_string()) space.description = description->get<std::string>();
  space.url = VARNELO_TRY(required_text(element, {"url", "Space missing url", "Space url is not a string"}));
  return space;
}

// ---------------------------------------------------------------------------------------------
// Requests and pages

// One reply read: its body as one JSON value, and the address of the next page when the reply
// names one (Link: <...>; rel="next").
struct Page {
  json::Value value;
  std::optional<std::string> next;
};

http::Result send_get(const std::string& token, const std::string& url, http::Client* client,
                      const platform::http_limits::Limits& limits, std::optional<Clock::time_point> deadline) {
  http::Request request;
  request.method = "GET";
  request.url = url;
  request.headers = request_headers(token);
  request.limits = limits;
  request.deadline = deadline;
  // With no client, the request goes through the library's standalone send.
  return client != nullptr ? client->send(request) : http::send(request);
}

platform::Expected<Page> read_page(const http::Response& response) {
  const std::string status = http::status_text(response.status);
  logger()->info("Status: {}", status);
  // Any status outside 200..299, including a redirect, is treated as a failure and is not parsed
  // as JSON.
  if (response.status >= 200 && response.status <= 299) {
    json::Result<json::Value> parsed = json::parse(response.body);
    if (!parsed) return platform::Error{"error decoding response body: " + parsed.error().message};
    return Page{std::move(parsed).value(), http::link_target(response, "next")};
  }
  // An error page can run to megabytes: its start says what went wrong.
  std::string body = text::excerpt(decode_body(response.body, response.header("Content-Type")));
  return platform::Error{fmt::format("API request failed with status {}: {}", status, body)};
}

// The path asking for GitHub's largest pages.
std::string with_per_page(std::string_view path) {
  // For example, "/user/repos" becomes "/user/repos?per_page=100", and "/x?a=1" becomes
  // "/x?a=1&per_page=100".
  return std::string(path) + (path.find('?') == std::string_view::npos ? "?" : "&") + kPerPage;
}

// Whether the page a reply names as the next one may be read: on the base address's scheme,
// host and port (the token goes with it), not read before, and within the page limit.
platform::Status<> check_next_page(const std::string& next, const std::string& base,
                                   const std::vector<std::string>& read) {
  // The origin test comes first, so a foreign address is refused before the loop or limit checks
  // and before any request is made to it.
  if (!http::same_origin(base, next)) {
    return platform::Error{fmt::format("the next page {} is not on the scheme, host and port of {}: not read, "
                                       "nothing was sent there",
                                       text::escape_controls(next), base)};
  }
  if (std::find(read.begin(), read.end(), next) != read.end()) {
    return platform::Error{
        fmt::format("the next page {} was read before: the list does not end", text::escape_controls(next))};
  }
  // `read` already holds the current page. Once 100 pages are read, any further next link is
  // refused, so at most 100 requests are made.
  if (read.size() >= static_cast<std::size_t>(kMaxPages)) {
    return platform::Error{fmt::format("the list has more than {} pages: not read to its end", kMaxPages)};
  }
  return platform::Done{};
}

// Every page of the list at `first`, the elements in order as one JSON array. A first page that
// is not an array is given as it stands, for the caller to judge; a later one is an error. One
// time limit covers all the pages.
JsonReply read_all_pages(const std::string& token, const std::string& base, const std::string& first,
                         const platform::http_limits::Limits& limits, http::Client& client) {
  // The deadline is computed once and passed to every request, so later pages get only the time
  // that remains.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(limits.total_timeout_seconds);
  json::Value items = json::Value::array();
  std::vector<std::string> read;
  std::string url = first;
  for (;;) {
    http::Result result = send_get(token, url, &client, limits, deadline);
    if (!result) return platform::Error{result.error().message};
    Page page = VARNELO_TRY(read_page(*result));
    if (!page.value.is_array()) {
      // A non-array first page, such as an error object, is returned unchanged. spaces_from_json
      // then reports it as "Spaces is not an array".
      if (read.empty()) return std::move(page.value);
      return platform::Error{fmt::format("page {} of the list is not a JSON array", read.size() + 1)};
    }
    for (json::Value& item : page.value) items.push_back(std::move(item));
    // The address is recorded only after its page succeeded, so the repeat check compares against
    // pages actually read.
    read.push_back(url);
    if (!page.next) return items;
    // Escaping keeps control characters sent by the server out of the log line.
    logger()->debug("next page {}", platform::log::lazy([&] { return text::escape_controls(*page.next); }));
    VARNELO_TRY(check_next_page(*page.next, base, read));
    url = std::move(*page.next);
  }
}

std::string debug_list(const std::vector<GithubSpace>& spaces) {
  std::string out = "[";
  for (std::size_t i = 0; i < spaces.size(); ++i) {
    if (i > 0) out += ", ";
    out += storage::debug(spaces[i]);
  }
  return out + "]";
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::optional<std::string> charset_of(std::string_view content_type) {
  // Walks the parameters after each ';'. A piece with no '=' before the next ';' is skipped. For
  // example, "text/plain;foo;Charset=\"utf-8\"" skips "foo", matches "Charset" ignoring case and
  // returns utf-8. The first charset parameter wins.
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos && pos < content_type.size()) {
    ++pos;  // past ';'
    std::size_t eq = content_type.find_first_of("=;", pos);
    // A last parameter without '=' ends the search with no charset.
    if (eq == std::string_view::npos) return std::nullopt;
    if (content_type[eq] == ';') {
      pos = eq;
      continue;
    }
    std::string_view name = trim_blanks(content_type.substr(pos, eq - pos));
    std::size_t start = eq + 1;
    while (start < content_type.size() && (content_type[start] == ' ' || content_type[start] == '\t')) ++start;
    std::string value;
    std::size_t next;
    if (start < content_type.size() && content_type[start] == '"') {
      std::size_t i = start + 1;
      for (; i < content_type.size() && content_type[i] != '"'; ++i) {
        // A backslash takes the next character literally; a backslash at the very end is kept as
        // it is.
        if (content_type[i] == '\\' && i + 1 < content_type.size()) ++i;
        value += content_type[i];
      }
      // For an unterminated quote, i reaches the end, find gives npos and the loop stops after
      // this parameter.
      next = content_type.find(';', i);
    } else {
      next = content_type.find(';', start);
      // When there is no later ';', npos is passed as the length, which takes the rest of the
      // string.
      value = std::string(trim_blanks(content_type.substr(start, next == std::string_view::npos ? next : next - start)));
    }
    if (ascii_iequal(name, "charset")) return value;
    pos = next;
  }
  return std::nullopt;
}

std::string decode_body(std::string_view body, const std::optional<std::string>& content_type) {
  struct Bom {
    std::string_view bytes;
    const char* encoding;
  };
  static constexpr Bom kBoms[] = {{"\xEF\xBB\xBF", "UTF-8"}, {"\xFE\xFF", "UTF-16BE"}, {"\xFF\xFE", "UTF-16LE"}};
  // A byte-order mark outranks any charset in the header, and its bytes are removed before
  // decoding.
  for (const Bom& bom : kBoms) {
    if (body.substr(0, bom.bytes.size()) == bom.bytes) {
      body.remove_prefix(bom.bytes.size());
      if (auto decoded = decode_with(body, bom.encoding)) return *decoded;
      // This is reached only when no converter opens for the mark's encoding.
      return text::decode_lossy(body);
    }
  }
  std::optional<std::string> charset = content_type ? charset_of(*content_type) : std::nullopt;
  if (charset) {
    // The windows-1252 test comes before ICU, so ASCII and Latin-1 labels always use the local
    // table.
    if (is_windows_1252_label(*charset)) return decode_windows_1252(body);
    if (auto decoded = decode_with(body, *charset)) return *decoded;
    // A charset that no converter knows, or that is refused as not plain, falls through to lossy
    // UTF-8.
    logger()->debug("unknown charset {}, reading the body as UTF-8", platform::log::lazy([&] { return text::debug_quote(*charset); }));
  }
  return text::decode_lossy(body);
}

JsonReply github_api_get_json(const std::optional<std::string>& token, const std::string& url,
                              const settings::Settings& settings, http::Client* client) {
  if (!token) console::stop("Github API key should be provided.");
  // The token goes wherever the address points: never in clear text to another machine.
  VARNELO_TRY(http::check_address(url));

  auto spinner = progress::Bar::spinner();
  spinner.enable_steady_tick(std::chrono::milliseconds(100));
  // No shared deadline applies here; a single request has only the per-request limits from
  // settings.
  http::Result result = send_get(*token, url, client, settings.limits, std::nullopt);
  // The spinner is finished before any error is returned, so error text never mixes with its
  // ticks.
  spinner.finish();
  if (!result) return platform::Error{result.error().message};
  // Only the JSON value is kept; a next-page link in the reply is ignored.
  return VARNELO_TRY(read_page(*result)).value;
}

SpacesResult spaces_from_json(const json::Value& reply) {
  if (!reply.is_array()) return platform::Error{"Spaces is not an array"};
  std::vector<GithubSpace> spaces;
  spaces.reserve(reply.size());
  for (const json::Value& element : reply) {
    // Each element is logged before it is checked, so the one that fails is visible in the debug
    // log.
    logger()->debug("{}", element.dump(-1, ' ', false, json::Value::error_handler_t::replace));
    spaces.push_back(VARNELO_TRY(space_from_element(element)));
  }
  return spaces;
}

JsonReply github_api_get_list(const std::optional<std::string>& token, std::string_view path,
                              const settings::Settings& settings, http::Client& client) {
  const std::string& base = settings.github_api_url;
  if (!token) console::stop("Github API key should be provided.");
  // The token is checked before the base address, so a missing token stops the run even when the
  // address is bad.
  if (auto checked = http::check_base_url(base); !checked) {
    return platform::Error{fmt::format("VARNELO_GITHUB_API_URL: {}", checked.error().message)};
  }
  auto spinner = progress::Bar::spinner();
  spinner.enable_steady_tick(std::chrono::milliseconds(100));
  JsonReply list = read_all_pages(*token, base, base + with_per_page(path), settings.limits, client);
  spinner.finish();
  return list;
}

SpacesResult github_fetch_spaces(const std::string& base_directory, const std::optional<std::string>& token,
                                 const settings::Settings& settings, http::Client* client) {
  console::BufferedWriter out;
  // `own` is used only when the caller gives no client, and it lives until the function returns.
  http::Client own;
  JsonReply reply = github_api_get_list(token, "/user/repos", settings, client != nullptr ? *client : own);
  if (!reply.ok()) {
    out.print("Error making API request: {}\n", text::escape_controls(reply.error().message));
    out.flush();
    // Buffered output is flushed before the exit, so the error line is printed.
    console::exit_with(1);
  }
  SpacesResult result = spaces_from_json(*reply);
  if (!result.ok()) {
    // A reply that fails the element checks returns here, so nothing is saved.
    out.flush();
    return result;
  }
  logger()->info("github spaces {}", debug_list(*result));
  // Saving happens only after every element has passed its checks.
  storage::storage_save_github_spaces(base_directory, *result);
  out.flush();
  return result;
}

}  // namespace varnelo::utils::extract_github_spaces_data
