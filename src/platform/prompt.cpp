/*
 * Runs the yes/no, text and choice prompts through one loop over a prompt state, and builds the
 * prompt errors. run() opens a terminal session, then repeatedly draws the state's frame, reads a
 * key and hands it to the state until the state submits, cancels or interrupts. Every way out
 * finishes the session with the question and either the echoed answer or the failure's echo.
 */
#include "platform/prompt.hpp"

#include <system_error>

#include <fmt/format.h>

#include "platform/prompt_states.hpp"
#include "platform/terminal_session.hpp"

namespace varnelo::platform::prompt {

namespace {

template <typename State>
Answer<typename State::Value> run(State& state) {
  using Value = typename State::Value;
  using Kind = typename detail::Outcome<Value>::Kind;
  detail::Session session;
  // A session that cannot open fails before anything is drawn.
  if (auto opened = session.open(); !opened) return failed<Value>(opened.error());
  for (;;) {
    session.draw(state.frame());
    Error error;
    const auto key = session.next_key(error);
    if (!key) {
      // A failed key read still finishes the session, so the failure's echo line is left.
      session.finish(detail::answered_line(state.question(), detail::failure_echo(error.kind)));
      return failed<Value>(error);
    }
    auto outcome = state.on_key(*key);
    if (outcome.kind == Kind::stay) continue;
    if (outcome.kind == Kind::submit) {
      session.finish(detail::answered_line(state.question(), state.echo(*outcome.value)));
      return Answer<Value>{std::move(outcome.value), {}};
    }
    // Any outcome that is neither stay nor submit counts as interrupted unless it is cancel.
    const Failure kind = outcome.kind == Kind::cancel ? Failure::cancelled : Failure::interrupted;
    session.finish(detail::answered_line(state.question(), detail::failure_echo(kind)));
    return failed<Value>(error_of(kind));
  }
}

}  // namespace

Error error_of(Failure kind, std::string_view detail) {
  switch (kind) {
    case Failure::cancelled: return Error{kind, "Operation was canceled by the user"};
    case Failure::interrupted: return Error{kind, "Operation was interrupted by the user"};
    case Failure::not_a_terminal: return Error{kind, "The input device is not a TTY"};
    case Failure::io_error: return Error{kind, "IO error: " + std::string(detail)};
    case Failure::no_options: return Error{kind, "Invalid configuration: " + std::string(detail)};
  }
  // Reached only for a value outside the listed kinds; the detail alone is the message.
  return Error{kind, std::string(detail)};
}

Error io_error(std::string_view what, int error_number) {
  return error_of(Failure::io_error, fmt::format("{}: {}", what, std::generic_category().message(error_number)));
}

Answer<bool> confirm(const ConfirmOptions& options) {
  detail::ConfirmState state(options);
  return run(state);
}

Answer<std::string> text(const TextOptions& options) {
  detail::TextState state(options);
  return run(state);
}

Answer<std::size_t> select(const SelectOptions& options) {
  // Checked before any session opens, so an empty list fails without touching the terminal.
  if (options.options.empty()) {
    return failed<std::size_t>(error_of(Failure::no_options, "Available options can not be empty"));
  }
  detail::SelectState state(options);
  return run(state);
}

}  // namespace varnelo::platform::prompt
