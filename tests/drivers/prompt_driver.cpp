// Runs one terminal prompt or progress display so that tests can drive it on a pseudo-terminal.
// Prints "answer: <value>" or "failure: <description>" on standard output, then "terminal:
// cooked" or "terminal: raw" to show whether the terminal settings came back.
//
//   prompt_driver confirm <question> yes|no|none
//   prompt_driver text <question> [default] [--required]
//   prompt_driver select <question> <option>...
//   prompt_driver editor <question> [start text]
//   prompt_driver bars

#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/console.hpp"
#include "platform/progress_bars.hpp"
#include "platform/prompt.hpp"

namespace prompt = varnelo::platform::prompt;
namespace progress = varnelo::platform::progress_bars;

namespace {

// Prints the answer line, or the failure line with the error's message, then reads the settings of
// descriptor 0, so a test can see whether the prompt gave back the terminal; `value` is printed
// only when `answer` holds something.
template <typename T>
int report(const prompt::Answer<T>& answer, const std::string& value) {
  if (answer) {
    std::printf("answer: %s\n", value.c_str());
  } else {
    std::printf("failure: %s\n", answer.error.message.c_str());
  }
  // Zero-initialised. When tcgetattr fails, for example because standard input is not a terminal,
  // the && stops at once and the line reads "raw".
  termios settings{};
  // Cooked needs all three flags: ICANON, ECHO and ISIG. Any one of them left cleared by the
  // prompt reports raw.
  const bool cooked = ::tcgetattr(0, &settings) == 0 && (settings.c_lflag & ICANON) && (settings.c_lflag & ECHO) &&
                      (settings.c_lflag & ISIG);
  std::printf("terminal: %s\n", cooked ? "cooked" : "raw");
  // Always 0: the printed lines, not the status, carry the outcome.
  return 0;
}

// args.at(0) throws std::out_of_range when no question is given. Any third word other than yes or
// no, such as "none", leaves the prompt without a default.
int run_confirm(const std::vector<std::string>& args) {
  prompt::ConfirmOptions options{args.at(0), std::nullopt, ""};
  if (args.at(1) == "yes") options.default_answer = true;
  if (args.at(1) == "no") options.default_answer = false;
  const auto answer = prompt::confirm(options);
  return report(answer, answer ? (*answer.value ? "yes" : "no") : "");
}

int run_text(const std::vector<std::string>& args) {
  // Every extra argument other than --required becomes the default, so the last one wins: "q a b"
  // defaults to "b".
  prompt::TextOptions options{args.at(0), std::nullopt, nullptr, ""};
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--required") {
      // Only with --required is an empty answer refused, with this text.
      options.validator = [](const std::string& s) -> std::optional<std::string> {
        if (s.empty()) return "An id is required";
        return std::nullopt;
      };
    } else {
      options.default_answer = args[i];
    }
  }
  const auto answer = prompt::text(options);
  return report(answer, answer.value.value_or(""));
}

int run_select(const std::vector<std::string>& args) {
  prompt::SelectOptions options;
  options.question = args.at(0);
  options.options.assign(args.begin() + 1, args.end());
  // Echoes the part of the chosen option before ": ", so "feat: new" echoes "feat". With no ": ",
  // find gives npos and the whole option stays. The lambda refers to `options`, which outlives the
  // select call.
  options.echo = [&](std::size_t i) { return options.options[i].substr(0, options.options[i].find(": ")); };
  const auto answer = prompt::select(options);
  // The answer is printed as the chosen index, not its text.
  return report(answer, answer ? std::to_string(*answer.value) : "");
}

int run_editor(const std::vector<std::string>& args) {
  prompt::EditorOptions options{args.at(0), std::nullopt, ""};
  if (args.size() > 1) options.start_text = args[1];
  const auto answer = prompt::editor(options);
  return report(answer, answer.value.value_or(""));
}

int run_bars() {
  using namespace std::chrono_literals;
  const auto style = progress::Style::default_bar()
                         .with_template("[{pos:>1}/{len:1}] {elapsed_precise} {bar:40.cyan/blue} {msg}")
                         .with_progress_chars("##-");
  // A length of 3 with one inc shows 1/3. The 250 ms sleep lets the 100 ms steady tick redraw
  // before the finish message.
  progress::Bar bar(3);
  bar.enable_steady_tick(100ms);
  bar.set_style(style);
  bar.set_message("Create issue in Github");
  bar.inc();
  std::this_thread::sleep_for(250ms);
  bar.finish_with_message("Created");
  progress::MultiProgress group;
  auto first = group.add(progress::Bar(5));
  first.set_style(style);
  first.set_message("Fetching projects");
  // The second bar keeps the default style, so the two bars in the group differ.
  auto second = group.add(progress::Bar(5));
  second.set_message("Getting values from Posthog");
  first.finish();
  second.finish();
  std::printf("done\n");
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  // Without a kind, and for any unknown kind below, the status is 2.
  if (argc < 2) return 2;
  const std::string kind = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (kind == "confirm") return run_confirm(args);
  if (kind == "text") return run_text(args);
  if (kind == "select") return run_select(args);
  if (kind == "editor") return run_editor(args);
  if (kind == "bars") return run_bars();
  return 2;
}

// A stop ends the driver as it ends varnelo: its text, then its status.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const varnelo::platform::console::Stop& stop) {
    return varnelo::platform::console::report(stop);
  }
}
