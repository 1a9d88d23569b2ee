/*
 * Checks link_target, which finds in a Link header the URL of the first link whose rel names a
 * given relation. It is tested both on a raw header string and across every Link header of a
 * Response.
 */
#include "platform/http_link.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace http = varnelo::platform::http;

TEST(HttpLink, TheTargetOfTheFirstLinkWithTheRelationIsFound) {
  struct Case {
    const char* header;
    std::optional<std::string> next;
  };
  // The relation is matched without regard to case, quoted or bare, and as one space-separated
  // token of rel. A rel= inside another parameter's quoted value does not count, and a comma
  // inside the angle brackets belongs to the URL.
  const Case cases[] = {
      // As GitHub sends it.
      {R"(<https://api.github.com/user/repos?per_page=100&page=2>; rel="next", )"
       R"(<https://api.github.com/user/repos?per_page=100&page=4>; rel="last")",
       "https://api.github.com/user/repos?per_page=100&page=2"},
      // The last page links back only.
      {R"(<https://h/x?page=1>; rel="first", <https://h/x?page=3>; rel="prev")", std::nullopt},
      {R"(<https://h/x?page=2>; rel=next)", "https://h/x?page=2"},
      {R"(<https://h/x?page=2> ; REL = "Next")", "https://h/x?page=2"},
      {R"(<https://h/x?page=9>; rel="last next")", "https://h/x?page=9"},
      {R"(<https://h/a>; title="rel=\"next\""; rel="prev", <https://h/b>; rel="next")", "https://h/b"},
      // Only a link's first rel counts.
      {R"(<https://h/a>; rel="prev"; rel="next")", std::nullopt},
      {R"(<https://h/a,b>; rel="next")", "https://h/a,b"},
      {R"(<https://h/a>; rel="nextpage")", std::nullopt},
      {"", std::nullopt},
      // What does not read as links ends the search there.
      {R"(https://h/a; rel="next")", std::nullopt},
      {R"(<https://h/a; rel="next")", std::nullopt},
      {R"(<https://h/a> junk, <https://h/b>; rel="next")", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(http::link_target(c.header, "next"), c.next) << c.header;
}

TEST(HttpLink, EveryLinkHeaderOfTheReplyIsRead) {
  http::Response response;
  response.headers = {{"Content-Type", "application/json"},
                      {"link", R"(<https://h/x?page=1>; rel="prev")"},
                      {"Link", R"(<https://h/x?page=3>; rel="next")"}};
  // Both "link" and "Link" are read, so the header name is matched without regard to case. Each
  // relation is found in its own header.
  EXPECT_EQ(http::link_target(response, "next"), "https://h/x?page=3");
  EXPECT_EQ(http::link_target(response, "prev"), "https://h/x?page=1");
  EXPECT_EQ(http::link_target(response, "last"), std::nullopt);
}
