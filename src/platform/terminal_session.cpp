#include "platform/terminal_session.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/files.hpp"

namespace varnelo::platform::prompt::detail {

namespace {

constexpr int kEscapeWaitMs = 50;

// Drawing is best effort: write errors are ignored.
void write_all(int fd, std::string_view bytes) { (void)files::write_all(fd, bytes); }

std::size_t terminal_columns() {
  winsize size{};
  if (::ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  if (::ioctl(0, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// What a fatal signal needs to put the terminal back while a prompt holds it in raw mode.
// A signal handler can reach nothing but statics; only one prompt is open at a time.
namespace fatal {

constexpr std::array<int, 4> kSignals = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
termios saved_terminal{};
std::array<struct sigaction, kSignals.size()> previous{};
std::array<bool, kSignals.size()> installed{};

// Restores the terminal, puts the signal's previous disposition back and raises it again, so
// the process ends as the signal says (its status stays the signal's).
extern "C" void restore_terminal_and_reraise(int signal_number) {
  ::tcsetattr(0, TCSANOW, &saved_terminal);
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (kSignals[i] == signal_number && installed[i]) {
      ::sigaction(signal_number, &previous[i], nullptr);
      installed[i] = false;
    }
  }
  ::raise(signal_number);  // delivered once this handler returns
}

void install(const termios& settings) {
  saved_terminal = settings;
  struct sigaction action {};
  action.sa_handler = restore_terminal_and_reraise;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kSignals) sigaddset(&action.sa_mask, signal_number);
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (installed[i]) continue;
    struct sigaction before {};
    if (::sigaction(kSignals[i], nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
    previous[i] = before;
    installed[i] = ::sigaction(kSignals[i], &action, nullptr) == 0;
  }
}

void uninstall() {
  for (std::size_t i = 0; i < kSignals.size(); ++i) {
    if (!installed[i]) continue;
    ::sigaction(kSignals[i], &previous[i], nullptr);
    installed[i] = false;
  }
}

}  // namespace fatal

enum class ReadStatus { byte, timeout, end, error };

// One byte from standard input, waiting at most `timeout_ms` (-1: no limit). Bytes are read
// one at a time so that nothing typed ahead for the next prompt is swallowed.
ReadStatus read_byte(int timeout_ms, char& byte, int& error_number) {
  for (;;) {
    pollfd watch{0, POLLIN, 0};
    const int ready = ::poll(&watch, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return error_number = errno, ReadStatus::error;
    if (ready == 0) return ReadStatus::timeout;
    const ssize_t n = ::read(0, &byte, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return error_number = errno, ReadStatus::error;
    return n == 0 ? ReadStatus::end : ReadStatus::byte;
  }
}

}  // namespace

Status<Error> RawMode::enter() {
  if (!saved_) {
    if (::tcgetattr(0, &original_) != 0) return io_error("Reading the terminal settings", errno);
    saved_ = true;
  }
  termios raw = original_;
  raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | ISTRIP | BRKINT);
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  fatal::install(original_);
  if (::tcsetattr(0, TCSANOW, &raw) != 0) {
    const int error_number = errno;
    fatal::uninstall();
    return io_error("Setting the terminal to raw mode", error_number);
  }
  active_ = true;
  return Done{};
}

void RawMode::leave() {
  if (active_) {
    ::tcsetattr(0, TCSANOW, &original_);
    fatal::uninstall();
  }
  active_ = false;
}

std::optional<detail::Key> KeyReader::next(Error& error) {
  for (;;) {
    if (pending_.empty() && !read_into(-1, error)) return std::nullopt;
    detail::Decoded d = detail::decode_key(pending_, true);
    if (d.consumed == 0) {
      // Maybe the start of an escape or UTF-8 sequence: wait briefly for the rest.
      bool timed_out = false;
      if (!read_into(kEscapeWaitMs, error, &timed_out) && !timed_out) return std::nullopt;
      if (!timed_out) continue;
      d = detail::decode_key(pending_, false);
    }
    pending_.erase(0, d.consumed);
    if (d.key.kind != detail::KeyKind::other) return d.key;
  }
}

bool KeyReader::read_into(int timeout_ms, Error& error, bool* timed_out) {
  char byte = 0;
  int error_number = 0;
  switch (read_byte(timeout_ms, byte, error_number)) {
    case ReadStatus::byte: pending_ += byte; return true;
    case ReadStatus::timeout: if (timed_out) *timed_out = true; return false;
    case ReadStatus::end: error = error_of(Failure::io_error, "Unexpected end of input"); return false;
    case ReadStatus::error: error = io_error("Reading the terminal", error_number); return false;
  }
  return false;
}

Status<Error> Session::open() {
  if (::isatty(0) != 1) return error_of(Failure::not_a_terminal);  // standard input
  // The question is drawn on standard error: sent to a file, it would wait unseen.
  if (::isatty(2) != 1) return error_of(Failure::not_a_terminal);  // standard error
  return raw_.enter();
}

std::optional<detail::Key> Session::next_key(Error& error) { return keys_.next(error); }
void Session::draw(const detail::Frame& frame) { write_all(2, screen_.draw(frame, terminal_columns())); }
void Session::finish(std::string_view line) { write_all(2, screen_.finish(line)); }
void Session::clear() { write_all(2, screen_.clear()); }
void Session::leave_raw_mode() { raw_.leave(); }

}  // namespace varnelo::platform::prompt::detail
