#include "platform/console.hpp"
#include "platform/files.hpp"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <cerrno>

namespace varnelo::platform::console {
namespace {

// Write errors are ignored by design.
void write_all(int fd, std::string_view text) { (void)files::write_all(fd, text); }

}  // namespace

BufferedWriter::BufferedWriter(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity) {
  buffer_.reserve(capacity_);
}

BufferedWriter::~BufferedWriter() { flush(); }

void BufferedWriter::write(std::string_view text) {
  if (buffer_.size() + text.size() > capacity_) flush();
  if (text.size() >= capacity_) {
    write_all(fd_, text);
    return;
  }
  buffer_.append(text);
}

void BufferedWriter::flush() {
  write_all(fd_, buffer_);
  buffer_.clear();
}

void print_direct(std::string_view text) { write_all(1, text); }

void print_error(std::string_view text) { write_all(2, text); }

void stop(std::string_view message) {
  std::string line(message);
  line += '\n';
  write_all(2, line);
  exit_with(101);
}

void stop(std::string_view message, std::string_view error) {
  std::string line(message);
  line += ": ";
  line += error;
  line += '\n';
  write_all(2, line);
  exit_with(101);
}

void exit_with(int status) {
  std::fflush(nullptr);
  // Skips static destructors: ticker threads and loggers may still be alive.
  std::_Exit(status);
}

}  // namespace varnelo::platform::console
