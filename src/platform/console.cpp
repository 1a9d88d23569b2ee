/*
 * Buffers output to a file descriptor and raises the Stop values that main turns into text and an
 * exit status. BufferedWriter gathers small writes and sends them together once its capacity would
 * be passed. No write failure throws or stops it; only the first errno is kept.
 */
#include "platform/console.hpp"
#include "platform/files.hpp"

#include <unistd.h>

namespace varnelo::platform::console {
namespace {

// Write errors are ignored by design.
void write_all(int fd, std::string_view text) { (void)files::write_all(fd, text); }

// The writer keeps the errno of its first failed write.
void keep_first_error(int& error, const files::OsStatus& written) {
  if (error == 0 && !written) error = written.error().number;
}

}  // namespace

BufferedWriter::BufferedWriter(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity) {
  buffer_.reserve(capacity_);
}

// Flushing here means buffered text still reaches the descriptor while a Stop unwinds the stack.
BufferedWriter::~BufferedWriter() { flush(); }

void BufferedWriter::write(std::string_view text) {
  if (buffer_.size() + text.size() > capacity_) flush();
  // With capacity 8192 and 8000 bytes buffered, a 300-byte text flushes first and is then
  // buffered. A 9000-byte text flushes and goes straight out, so the output keeps its order.
  if (text.size() >= capacity_) {
    keep_first_error(error_, files::write_all(fd_, text));
    return;
  }
  buffer_.append(text);
}

void BufferedWriter::flush() {
  if (!buffer_.empty()) keep_first_error(error_, files::write_all(fd_, buffer_));
  buffer_.clear();
}

void print_direct(std::string_view text) { write_all(1, text); }

void print_error(std::string_view text) { write_all(2, text); }

int report(const Stop& stop) {
  if (stop.fd >= 0) write_all(stop.fd, stop.text);
  return stop.status;
}

void stop(std::string_view message) {
  std::string line(message);
  line += '\n';
  throw Stop{.status = 101, .text = std::move(line), .fd = 2};
}

void stop(std::string_view message, std::string_view error) {
  std::string line(message);
  line += ": ";
  line += error;
  line += '\n';
  throw Stop{.status = 101, .text = std::move(line), .fd = 2};
}

// An fd of -1 makes report write nothing and only return the status.
void exit_with(int status) { throw Stop{.status = status, .text = {}, .fd = -1}; }

}  // namespace varnelo::platform::console
