#pragma once
// Reads of the GitHub REST API with the user's token: one authenticated GET giving a JSON
// value, and the user's repositories ("spaces") stored in github.yaml. The token travels only
// in the Authorization header; it is never logged, shown or stored.
// Log target: "varnelo::utils::extract_github_spaces_data".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/expected.hpp"
#include "platform/http.hpp"
#include "platform/json_reader.hpp"
#include "state/settings.hpp"
#include "state/storage.hpp"

namespace varnelo::utils::extract_github_spaces_data {

namespace json = varnelo::platform::json;

// A JSON value, or the display text of the error that stopped the request.
using JsonReply = platform::Expected<json::Value>;

// The spaces read, or the error text of the first check that failed.
using SpacesResult = platform::Expected<std::vector<storage::GithubSpace>>;

// GET `url` with the GitHub headers and `token`. A 2xx reply gives its body as one JSON
// value; any other status the error "API request failed with status 401 Unauthorized: <body>",
// the body cut to its first 300 characters.
// Stops the run (status 101) when the token is absent, before anything is sent or drawn.
// A spinner runs on standard error while the request is in flight.
// `client` (when given) carries the request, so reads of one command share a connection;
// `settings` give its time limits.
JsonReply github_api_get_json(const std::optional<std::string>& token, const std::string& url,
                              const settings::Settings& settings, platform::http::Client* client = nullptr);

// GETs the list at `path` ("/user/repos") under the REST base address (VARNELO_GITHUB_API_URL)
// through `client`, asking for pages of 100 and following each reply's `Link: <...>;
// rel="next"`: the elements of every page in order, as one JSON array. A first reply that is
// not an array is given as it stands. The whole list is read or it is an error: a page that
// fails, a later page that is not an array, a next page on another scheme, host or port than
// the base address (not asked for, the token goes nowhere else), a next page read before, more
// than 100 pages, or all the pages together taking longer than VARNELO_HTTP_TOTAL_TIMEOUT.
// A base address with a query or a fragment is refused before anything is sent.
JsonReply github_api_get_list(const std::optional<std::string>& token, std::string_view path,
                              const settings::Settings& settings, platform::http::Client& client);

// Reads every page of `/user/repos` under the REST base address, checks every element and
// saves the list in `<base_directory>/.commit_message/github.yaml`. A failed request prints
// "Error making API request: ..." on standard output and ends the run with status 1; a reply
// that is not a list of valid repositories gives its error text and saves nothing.
SpacesResult github_fetch_spaces(const std::string& base_directory, const std::optional<std::string>& token,
                                 const settings::Settings& settings, platform::http::Client* client = nullptr);

// The spaces of a `/user/repos` reply, checked element by element in order (no saving).
SpacesResult spaces_from_json(const json::Value& reply);

// The `charset` parameter of a Content-Type value ("text/plain; charset=ISO-8859-1"), unquoted.
std::optional<std::string> charset_of(std::string_view content_type);

// A reply body as UTF-8 text: a byte-order mark decides the encoding (and is dropped), else
// the charset of `content_type`, else UTF-8; a label the converters do not know is read as
// UTF-8. As on the web, Latin-1 and ASCII labels ("iso-8859-1", "latin1", "us-ascii", ...)
// read as windows-1252. Malformed sequences become U+FFFD.
std::string decode_body(std::string_view body, const std::optional<std::string>& content_type);

}  // namespace varnelo::utils::extract_github_spaces_data
