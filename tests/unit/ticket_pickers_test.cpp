// The pure pieces of the pickers: the milestone titles read from gh's answer.

#include "ticket/ticket.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.hpp"

namespace ticket = varnelo::ticket;
namespace json = varnelo::platform::json;

TEST(TicketPickers, MilestoneTitlesKeepOnlyTextTitles) {
  // Only objects whose "title" is a JSON string count; null or numeric titles, bare strings,
  // arrays and objects without a title are all skipped.
  const std::vector<json::Value> milestones = {
      json::Value::parse(R"({"title": null, "number": 1})"),
      json::Value::parse(R"({"title": "v1.0"})"),
      json::Value::parse(R"({"title": 3})"),
      json::Value::parse(R"("title")"),
      json::Value::parse(R"(["title"])"),
      json::Value::parse(R"({"name": "x"})"),
      json::Value::parse(R"({"title": "Sprint 2 – ü"})"),
  };
  // Kept titles stay in input order, and their dash and umlaut come through unchanged.
  EXPECT_EQ(ticket::ticket_milestone_titles(milestones), (std::vector<std::string>{"v1.0", "Sprint 2 – ü"}));
}
