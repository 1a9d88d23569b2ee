#include "platform/prompt_frame.hpp"

#include <string>

#include <gtest/gtest.h>

namespace prompt = varnelo::platform::prompt;

TEST(PromptScreen, RedrawsFromTheFramesFirstRow) {
  prompt::detail::Screen screen;
  prompt::detail::Frame frame{{"? Q abc", "[help]"}, 0, 5};
  EXPECT_EQ(screen.draw(frame, 80), "\r\x1b[J? Q abc\r\n[help]\x1b[1A\r\x1b[5C");
  // The cursor stands on the first row, so the next frame starts right there.
  EXPECT_EQ(screen.draw(frame, 80).substr(0, 4), "\r\x1b[J");
  EXPECT_EQ(screen.finish("> Q abc"), "\r\x1b[J> Q abc\r\n");

  prompt::detail::Frame wrapped{{"? " + std::string(48, 'x'), "a", "b"}, 0, 50};  // 50 columns at 20: 3 rows
  screen.draw(wrapped, 20);
  EXPECT_EQ(screen.clear(), "\x1b[2A\r\x1b[J");
}
