/*
 * Builds the address of PostHog's query endpoint and posts one query body, turning the reply into
 * a JSON value or an error text. posthog_client_new trims and checks the base URL once per run.
 * posthog_post_query joins that base URL with the percent-encoded project id and sends the request
 * over the client's shared connection with its time limits. It then checks the status, the UTF-8
 * validity and the JSON parse in that order, and refusal_text phrases any non-2xx answer.
 */
#include "reports/queries.hpp"

#include <fmt/format.h>

#include "platform/http.hpp"
#include "platform/text.hpp"

namespace varnelo::utils::posthog::queries {
namespace {

// Characters a path segment takes as they are (RFC 3986 pchar less the dot, so that no
// "." or ".." segment can form).
bool keeps_as_is(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string encode_segment(std::string_view segment) {
  std::string out;
  for (char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (keeps_as_is(c)) {
      out += ch;
    } else {
      // Each byte is encoded on its own, including each byte of a multi-byte character: "a/b"
      // gives "a%2Fb" and a space gives "%20".
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// "the server answered 401 Unauthorized: Personal API key is invalid.": PostHog's own words
// (its "detail", "error" or "message" text) when the body is a JSON object that has them, else
// the start of the body.
std::string refusal_text(const platform::http::Response& response) {
  std::string said;
  auto value = platform::json::parse(response.body);
  if (value && value->is_object()) {
    // The keys are tried in this order, and the first one holding a non-empty string wins.
    for (const char* key : {"detail", "error", "message"}) {
      const platform::json::Value* member = platform::json::member(*value, key);
      if (member != nullptr && member->is_string() && !member->get_ref<const std::string&>().empty()) {
        said = member->get<std::string>();
        break;
      }
    }
  }
  if (said.empty()) {
    said = platform::text::excerpt(platform::text::trim(platform::text::decode_lossy(response.body)));
  }
  std::string text = "the server answered " + platform::http::status_text(response.status);
  if (!said.empty()) text += ": " + said;
  return text;
}

}  // namespace

ClientResult posthog_client_new(std::string base_url, const platform::http_limits::Limits& limits) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  VARNELO_TRY(platform::http::check_base_url(base_url));
  return Client{std::move(base_url), limits, std::make_shared<platform::http::Client>()};
}

std::string posthog_query_url(std::string_view base_url, std::string_view project_id) {
  return fmt::format("{}/api/projects/{}/query/", base_url, encode_segment(project_id));
}

QueryResult posthog_post_query(std::string_view body, std::string_view api_key, std::string_view project_id,
                               const Client& client) {
  platform::http::Request request;
  request.method = "POST";
  request.url = posthog_query_url(client.base_url, project_id);
  request.headers = {
      {"Authorization", fmt::format("Bearer {}", api_key)},
      {"Content-Type", "application/json"},
      {"User-Agent", "kulala.nvim/5.3.1"},
  };
  request.body = std::string(body);
  request.limits = client.limits;

  auto sent = client.connection->send(request);
  if (!sent) return std::move(sent).error();
  // Any status outside 200 to 299, redirects included, becomes an error text built from the reply.
  if (sent->status < 200 || sent->status > 299) return platform::Error{refusal_text(*sent)};
  const std::string& reply = sent->body;
  // UTF-8 is checked before parsing, so a body that is not UTF-8 gets its own message rather than
  // a parse error.
  if (!platform::text::is_valid_utf8(reply)) {
    return platform::Error{"error decoding response body: the reply is not valid UTF-8"};
  }
  auto value = platform::json::parse(reply);
  if (!value) return platform::Error{"error decoding response body: " + value.error().message};
  return QueryResult{std::move(value).value()};
}

}  // namespace varnelo::utils::posthog::queries
