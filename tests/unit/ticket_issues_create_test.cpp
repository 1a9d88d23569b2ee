// The pure pieces of issues create: the body markers and the texts sent to claude.

#include "ticket/ticket.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.hpp"

namespace ticket = varnelo::ticket;
namespace json = varnelo::platform::json;

TEST(TicketBody, MarkerExtraction) {
  struct Case {
    std::string answer;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"Here it is:\n<!-- DESCRIPTION START -->\n  The body\n\n<!-- DESCRIPTION END -->\nbye", "The body"},
      // Without an end marker after the start, or without a start marker: the whole answer.
      {"  text <!-- DESCRIPTION START --> body  \n", "  text <!-- DESCRIPTION START --> body  \n"},
      {"  body <!-- DESCRIPTION END --> rest ", "  body <!-- DESCRIPTION END --> rest "},
      {"<!-- DESCRIPTION END --> a <!-- DESCRIPTION START --> b", "<!-- DESCRIPTION END --> a <!-- DESCRIPTION START --> b"},
      {"", ""},
      // Two start markers: from the first up to the first end after it.
      {"<!-- DESCRIPTION START -->a <!-- DESCRIPTION START --> b<!-- DESCRIPTION END -->x<!-- DESCRIPTION END -->",
       "a <!-- DESCRIPTION START --> b"},
      {"<!-- DESCRIPTION START --><!-- DESCRIPTION END -->", ""},
      {"<!-- DESCRIPTION START -->\u00a0über\u3000<!-- DESCRIPTION END -->", "über"},
  };
  for (const auto& c : cases) EXPECT_EQ(ticket::issue_body_from_answer(c.answer), c.body) << c.answer;
}

TEST(TicketTexts, FixedTextsKeepTheirLengths) {
  EXPECT_EQ(ticket::issue_body_instructions.size(), 1192u);
  EXPECT_EQ(ticket::issue_body_system_text.size(), 104u);
  EXPECT_EQ(ticket::issue_title_system_text.size(), 131u);
  EXPECT_EQ(ticket::issue_body_start_marker.size(), 26u);
  EXPECT_EQ(ticket::issue_body_end_marker.size(), 24u);
  // The summary follows one empty line after the instructions.
  const std::string prompt = ticket::issue_body_prompt("Fix it");
  EXPECT_TRUE(prompt.starts_with(ticket::issue_body_instructions));
  EXPECT_TRUE(prompt.ends_with("is the following:\n\nFix it")) << prompt;
}
