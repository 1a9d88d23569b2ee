/*
 * Tests the progress-bar module at three levels: rendering a State through a Style template into
 * one line, the Block that turns successive sets of lines into terminal redraw sequences, and live
 * Bar and MultiProgress objects that write those sequences to a Target. Live output is captured
 * through PipeTerminal, a pipe whose write end is handed to the bar as its terminal and whose read
 * end is drained after each call, so each expectation covers exactly the bytes that one call
 * wrote. Ticker tests also count the process's threads through /proc to check that finishing a bar
 * joins its background thread.
 */
#include "platform/progress_bars.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace progress = varnelo::platform::progress_bars;
using namespace std::chrono_literals;

namespace {

const std::string kCyan = "\x1b[36m";
const std::string kBlue = "\x1b[34m";
const std::string kReset = "\x1b[0m";

// Builds a State with only the fields the step-bar cases vary; every other field keeps the value a
// fresh State has.
progress::State bar_state(std::uint64_t position, std::uint64_t length, std::chrono::milliseconds elapsed = 0ms,
                          std::string message = "") {
  progress::State state;
  state.position = position;
  state.length = length;
  state.elapsed = elapsed;
  state.message = std::move(message);
  return state;
}

// Expected bar text: done cells of '#' inside cyan and rest cells of '-' inside blue, each colour
// run left out entirely when its count is zero, so bar(40, 0) has no blue run at all.
std::string bar(std::size_t done, std::size_t rest) {
  std::string out;
  if (done > 0) out += kCyan + std::string(done, '#') + kReset;
  if (rest > 0) out += kBlue + std::string(rest, '-') + kReset;
  return out;
}

// A pipe standing in for the terminal; everything written to it can be read back.
struct PipeTerminal {
  int read_end = -1;
  int write_end = -1;
  // Only the read end is made non-blocking, so drain() returns once the pipe is empty instead of
  // waiting for more; the write end stays blocking unless a test changes it.
  PipeTerminal() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end = fds[0];
    write_end = fds[1];
    ::fcntl(read_end, F_SETFL, O_NONBLOCK);
  }
  ~PipeTerminal() {
    ::close(read_end);
    ::close(write_end);
  }
  progress::Target target(std::size_t columns = 60) const { return progress::Target{write_end, columns}; }
  // Reads until read() returns 0 or -1 (an empty non-blocking pipe fails with EAGAIN), giving
  // every byte written since the previous drain.
  std::string drain() const {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(read_end, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }
};

// Overlapping occurrences are counted too, because each search restarts one byte after the
// previous hit.
std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// The threads of this process.
std::size_t thread_count() {
  std::size_t n = 0;
  // On Linux, /proc/self/task holds one entry per thread, so the number of entries is the live
  // thread count.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace

// 3'723'000 ms is 3723 s, which is 1 h 2 min 3 s and so reads 01:02:03; at 1 of 4 the 40-cell bar
// pins 11 filled cells and 29 empty ones.
TEST(ProgressRender, StepBarStyle) {
  progress::State state;
  state.position = 1;
  state.length = 4;
  state.elapsed = std::chrono::milliseconds(3'723'000);
  state.message = "Create issue in Github";
  EXPECT_EQ(progress::render(progress::step_bar_style(), state),
            "[1/4] 01:02:03 \x1b[36m" + std::string(11, '#') + "\x1b[0m\x1b[34m" + std::string(29, '-') +
                "\x1b[0m Create issue in Github");
}

// The cell counts always add up to 40 (0+40, 14+26, 27+13, 40+0); 59999 ms truncates to 59 s
// instead of rounding up, and 100 hours widens the hour field to three digits instead of wrapping.
TEST(ProgressRender, StepBarStyleAtEachPosition) {
  const auto style = progress::step_bar_style();
  EXPECT_EQ(progress::render(style, bar_state(0, 3)), "[0/3] 00:00:00 " + bar(0, 40) + " ");
  EXPECT_EQ(progress::render(style, bar_state(1, 3, 3725s, "Create issue in Github")),
            "[1/3] 01:02:05 " + bar(14, 26) + " Create issue in Github");
  EXPECT_EQ(progress::render(style, bar_state(2, 3, 59999ms, "x")), "[2/3] 00:00:59 " + bar(27, 13) + " x");
  EXPECT_EQ(progress::render(style, bar_state(3, 3, 100h)), "[3/3] 100:00:00 " + bar(40, 0) + " ");
}

// A position past the length draws a full bar while the label still reads 9/3, and a zero length
// also draws a full bar; a State with no length draws only empty cells.
TEST(ProgressRender, PositionBeyondLengthAndEmptyLengths) {
  const auto style = progress::step_bar_style();
  EXPECT_EQ(progress::render(style, bar_state(9, 3)), "[9/3] 00:00:00 " + bar(40, 0) + " ");
  EXPECT_EQ(progress::render(style, bar_state(0, 0)), "[0/0] 00:00:00 " + bar(40, 0) + " ");
  progress::State spinner_like;  // no length: nothing done
  EXPECT_EQ(progress::render(progress::Style::default_bar().with_template("{bar:4}"), spinner_like), "░░░░");
}

// Every template is rendered with pos 7, len 12 and msg "ab": a bare width left-aligns, a width
// narrower than the value does not cut it ("12" at width 1), centring puts the odd spare column on
// the right, dotted styles wrap the value in one SGR sequence, an unknown key renders as nothing,
// and an unclosed brace stays literal.
TEST(ProgressRender, AlignmentWidthAndStyles) {
  struct Case {
    std::string template_text;
    std::string expected;
  };
  const Case cases[] = {
      {"{pos:>4}|", "   7|"},
      {"{pos:<4}|", "7   |"},
      {"{pos:4}|", "7   |"},
      {"{msg:^7}|", "  ab   |"},
      {"{len:1}", "12"},
      {"{msg:.bold.red}", "\x1b[1;31mab\x1b[0m"},
      {"{msg:>4.green}", "\x1b[32m  ab\x1b[0m"},
      {"<{unknown}>", "<>"},
      {"open {brace", "open {brace"},
  };
  for (const auto& c : cases) {
    const auto style = progress::Style::default_bar().with_template(c.template_text);
    EXPECT_EQ(progress::render(style, bar_state(7, 12, 0ms, "ab")), c.expected) << c.template_text;
  }
}

TEST(ProgressRender, DefaultBarFillsTheTerminalWidth) {
  auto state = bar_state(5, 10);
  state.columns = 20;
  const std::string line = progress::render(progress::Style::default_bar(), state);
  // " 5/10" leaves 15 columns: 7 full, the head, 7 empty.
  EXPECT_EQ(line, "███████░░░░░░░░ 5/10");
  // The block characters are multi-byte but count one column each, so the line measures exactly
  // the 20 columns it was given.
  EXPECT_EQ(progress::display_width(line), 20u);
}

// Each of the 2 cells spans 4 of the 8 steps; '=' is a full cell, '-' an empty one, and the inner
// characters 4, 3, 2, 1 are partial heads ordered fullest first.
TEST(ProgressRender, PartialStepsGoFromFullestToEmptiest) {
  const auto style = progress::Style::default_bar().with_template("{bar:2}").with_progress_chars("=4321-");
  EXPECT_EQ(progress::render(style, bar_state(3, 8)), "4-");  // 0.75 of the first cell
  EXPECT_EQ(progress::render(style, bar_state(1, 8)), "2-");  // 0.25 of the first cell
  EXPECT_EQ(progress::render(style, bar_state(4, 8)), "=1");  // one full cell, head at its emptiest
  // Fewer than two characters keep the previous set.
  EXPECT_EQ(progress::Style::default_bar().with_progress_chars("#").progress_chars.size(), 2u);
}

// The frame is picked by the tick modulo the eight moving frames, and a finished spinner draws its
// final frame, a blank, which with the separator gives the two spaces before the message.
TEST(ProgressRender, SpinnerFramesCycleAndFinishOnTheLastFrame) {
  const auto style = progress::Style::default_spinner();
  progress::State state;
  state.message = "working";
  EXPECT_EQ(progress::render(style, state), "⠁ working");
  state.tick = 3;
  EXPECT_EQ(progress::render(style, state), "⡀ working");
  state.tick = 8;  // eight moving frames, then the cycle starts again
  EXPECT_EQ(progress::render(style, state), "⠁ working");
  state.finished = true;
  EXPECT_EQ(progress::render(style, state), "  working");
}

// Width skips SGR sequences and BEL-terminated OSC sequences, counts wide East Asian characters
// and the emoji as two columns, and counts combining marks as none.
TEST(ProgressDisplayWidth, IgnoresEscapesAndCountsWideCharacters) {
  EXPECT_EQ(progress::display_width("abc"), 3u);
  EXPECT_EQ(progress::display_width("\x1b[1;32mab\x1b[0m"), 2u);
  EXPECT_EQ(progress::display_width("日本"), 4u);
  EXPECT_EQ(progress::display_width("e\xcc\x81"), 1u);  // e + combining acute
  EXPECT_EQ(progress::display_width("🚦 ok"), 5u);
  EXPECT_EQ(progress::display_width("\x1b]0;title\a|"), 1u);
}

// A fresh block only returns to column 0 and erases each line; later redraws first move up over
// the rows drawn last time (one here, since the cursor stays on the last line) and erase to the
// end of the screen, so a shorter set leaves no stale line behind. commit keeps the lines by
// ending them with a newline, and the next redraw starts a fresh block; a second clear has nothing
// left to erase.
TEST(ProgressBlock, RedrawsInPlaceAndStartsANewBlockAfterCommit) {
  progress::detail::Block block;
  EXPECT_EQ(block.redraw({"one", "two"}, 80), "\r\x1b[2Kone\n\x1b[2Ktwo");
  EXPECT_EQ(block.redraw({"one", "two!"}, 80), "\x1b[1A\r\x1b[J\x1b[2Kone\n\x1b[2Ktwo!");
  EXPECT_EQ(block.redraw({"only"}, 80), "\x1b[1A\r\x1b[J\x1b[2Konly");
  EXPECT_EQ(block.commit(), "\n");
  EXPECT_EQ(block.redraw({"next"}, 80), "\r\x1b[2Knext");
  EXPECT_EQ(block.clear(), "\r\x1b[J");
  EXPECT_EQ(block.clear(), "");
}

TEST(ProgressBlock, CountsWrappedRows) {
  progress::detail::Block block;
  block.redraw({std::string(25, 'x'), "y"}, 10);  // 3 rows + 1 row
  // Back to the first row, and every old row cleared: ESC[2K alone would leave the
  // continuation rows of the wrapped line.
  EXPECT_EQ(block.redraw({"a"}, 10), "\x1b[3A\r\x1b[J\x1b[2Ka");
  // An empty line still takes one row, and a line exactly as wide as the terminal does not wrap,
  // while one more character does.
  EXPECT_EQ(progress::detail::rows_of("", 10), 1u);
  EXPECT_EQ(progress::detail::rows_of(std::string(10, 'x'), 10), 1u);
  EXPECT_EQ(progress::detail::rows_of(std::string(11, 'x'), 10), 2u);
}

// With a hidden target the bar keeps its state without drawing; finish moves the position to the
// current length, here the updated 5 and not the 4 it was built with.
TEST(ProgressBar, KeepsStateAndFinishesAtItsLength) {
  progress::Bar bar(4, progress::Target::hidden());
  bar.inc();
  bar.inc(2);
  EXPECT_EQ(bar.position(), 3u);
  bar.set_position(1);
  bar.set_length(5);
  bar.finish_with_message("done");
  EXPECT_TRUE(bar.is_finished());
  EXPECT_EQ(bar.position(), 5u);
  EXPECT_EQ(bar.message(), "done");
  bar.finish_with_message("again");  // finishing twice changes nothing
  EXPECT_EQ(bar.message(), "done");

  auto spinner = progress::Bar::spinner(progress::Target::hidden());
  EXPECT_FALSE(spinner.length().has_value());
  spinner.enable_steady_tick(100ms);  // hidden: no thread, nothing drawn
  spinner.finish();
  EXPECT_TRUE(spinner.is_finished());
}

// The first draw has nothing above it to clear, later draws erase from column 0 downward before
// redrawing, and finish draws the final state and then the newline; after that, updates and
// destruction write nothing.
TEST(ProgressBar, StandaloneBarRedrawsItsLineAndEndsItWithALineBreak) {
  PipeTerminal terminal;
  {
    progress::Bar bar(2, terminal.target());
    bar.set_style(progress::Style::default_bar().with_template("{pos}/{len} {msg}"));
    EXPECT_EQ(terminal.drain(), "\r\x1b[2K0/2 ");
    bar.set_message("step");
    EXPECT_EQ(terminal.drain(), "\r\x1b[J\x1b[2K0/2 step");
    bar.finish();
    EXPECT_EQ(terminal.drain(), "\r\x1b[J\x1b[2K2/2 step\n");
    bar.set_message("late");  // a finished bar stays as it was
    EXPECT_EQ(terminal.drain(), "");
  }
  EXPECT_EQ(terminal.drain(), "");
}

// Dropping an unfinished bar still redraws its current state and ends the line, so the last
// progress stays visible.
TEST(ProgressBar, DroppedUnfinishedBarStaysOnScreen) {
  PipeTerminal terminal;
  {
    progress::Bar bar(3, terminal.target());
    bar.set_style(progress::Style::default_bar().with_template("{pos}/{len}"));
    bar.inc();
    terminal.drain();
  }
  EXPECT_EQ(terminal.drain(), "\r\x1b[J\x1b[2K1/3\n");
}

// finish_and_clear erases the line and writes no newline, yet still moves the position to the
// length.
TEST(ProgressBar, FinishAndClearRemovesTheLine) {
  PipeTerminal terminal;
  progress::Bar bar(3, terminal.target());
  bar.set_message("x");
  terminal.drain();
  bar.finish_and_clear();
  EXPECT_EQ(terminal.drain(), "\r\x1b[J");
  EXPECT_EQ(bar.position(), 3u);
}

TEST(ProgressBar, SteadyTickRedrawsUntilFinished) {
  PipeTerminal terminal;
  const std::size_t threads_before = thread_count();
  auto spinner = progress::Bar::spinner(terminal.target());
  spinner.enable_steady_tick(10ms);
  // Nothing but the ticker draws: wait (on the pipe, however slow the machine) until it has
  // redrawn a few times and the frame has moved on.
  std::string drawn;
  // The 20 s deadline only bounds a ticker that never draws; a working one leaves the loop after a
  // few redraws.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((count(drawn, "\x1b[2K") < 3 || drawn.find("⠂") == std::string::npos) &&
         std::chrono::steady_clock::now() < deadline) {
    // poll waits up to a second for output, so the loop neither spins nor depends on exact tick
    // timing.
    pollfd readable{terminal.read_end, POLLIN, 0};
    ::poll(&readable, 1, 1000);
    drawn += terminal.drain();
  }
  EXPECT_GE(count(drawn, "\x1b[2K"), 3u);
  EXPECT_NE(drawn.find("⠂"), std::string::npos);  // the frame moved on
  spinner.finish();
  drawn += terminal.drain();
  EXPECT_EQ(drawn.substr(drawn.size() - 2), " \n");  // finished frame, then the line break
  // finish() has joined the ticker: its thread is gone, so nothing can draw any more.
  EXPECT_EQ(thread_count(), threads_before);
  EXPECT_EQ(terminal.drain(), "");
}

// The lambda captures the bar handle by value, so each thread holds its own copy; a final position
// of 1000 from two threads of 500 shows that the copies share one state and no increment was lost
// while the 1 ms ticker redrew.
TEST(ProgressBar, UpdatesFromSeveralThreadsWhileTheTickerDraws) {
  PipeTerminal terminal;
  ::fcntl(terminal.write_end, F_SETFL, O_NONBLOCK);  // a full pipe drops frames instead of blocking
  progress::MultiProgress group(terminal.target());
  // The bar's own target is hidden; once the bar is in the group, its drawing appears on the
  // group's target.
  auto bar = group.add(progress::Bar(1000, progress::Target::hidden()));
  bar.enable_steady_tick(1ms);
  const auto work = [bar]() mutable {
    for (int i = 0; i < 500; ++i) {
      bar.inc();
      bar.set_message(std::to_string(i));
    }
  };
  std::thread a(work);
  std::thread b(work);
  a.join();
  b.join();
  EXPECT_EQ(bar.position(), 1000u);
  bar.finish();
  EXPECT_TRUE(bar.is_finished());
}

// Bars in one group are drawn as one block of lines: adding a bar redraws the earlier lines and
// appends its own, and each update moves up over the earlier rows and redraws them all.
TEST(ProgressMulti, DrawsBarsAsOneBlockAndKeepsFinishedOnes) {
  PipeTerminal terminal;
  progress::MultiProgress group(terminal.target());
  const auto style = progress::Style::default_bar().with_template("{msg} {pos}/{len}");
  auto first = group.add(progress::Bar(5, progress::Target::hidden()));
  first.set_style(style);
  first.set_message("Fetching projects");
  // The draw on add shows the still-empty message; set_message then redraws the one-line block in
  // place.
  EXPECT_EQ(terminal.drain(), "\r\x1b[2K 0/5\r\x1b[J\x1b[2KFetching projects 0/5");
  auto second = group.add(progress::Bar(5, progress::Target::hidden()));
  second.set_style(style);
  EXPECT_EQ(terminal.drain(), "\r\x1b[J\x1b[2KFetching projects 0/5\n\x1b[2K 0/5");
  first.finish();
  EXPECT_EQ(terminal.drain(), "\x1b[1A\r\x1b[J\x1b[2KFetching projects 5/5\n\x1b[2K 0/5");
  second.finish_with_message("AWS");
  // Every bar of the block is finished: the block ends with a line break.
  EXPECT_EQ(terminal.drain(), "\x1b[1A\r\x1b[J\x1b[2KFetching projects 5/5\n\x1b[2KAWS 5/5\n");
  auto third = group.add(progress::Bar(5, progress::Target::hidden()));
  third.set_message("Posthog");
  EXPECT_EQ(terminal.drain().substr(0, 5), "\r\x1b[2K");  // a new block: nothing above is cleared
}
