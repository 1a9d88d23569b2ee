// What the issue flows share: the style of their step bars.

#include "ticket/ticket.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.hpp"

namespace ticket = varnelo::ticket;
namespace json = varnelo::platform::json;

TEST(TicketProgress, StepBarStyle) {
  namespace progress = varnelo::platform::progress_bars;
  progress::State state;
  state.position = 1;
  state.length = 4;
  // 3,723,000 ms is 3,723 s, or 1 h 2 min 3 s, which the style shows as 01:02:03.
  state.elapsed = std::chrono::milliseconds(3'723'000);
  state.message = "Create issue in Github";
  // At step 1 of 4 the 40-character bar has 11 '#' in cyan and 29 '-' in blue, each colour closed
  // by a reset.
  EXPECT_EQ(progress::render(ticket::step_bar_style(), state),
            "[1/4] 01:02:03 \x1b[36m" + std::string(11, '#') + "\x1b[0m\x1b[34m" + std::string(29, '-') +
                "\x1b[0m Create issue in Github");
}
