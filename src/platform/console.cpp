#include "platform/console.hpp"
#include "platform/files.hpp"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

namespace varnelo::platform::console {
namespace {

// Write errors are ignored by design.
void write_all(int fd, std::string_view text) { (void)files::write_all(fd, text); }

// The process-wide list of exit hooks (the only state of this kind besides the loggers).
struct ExitHooks {
  struct Entry {
    std::uint64_t id;
    int order;
    std::function<void()> hook;
  };
  std::mutex mutex;
  std::vector<Entry> entries;
  std::uint64_t next_id = 1;
};

ExitHooks& exit_hooks() {
  static ExitHooks hooks;
  return hooks;
}

// Runs every hook once; the list is taken first, so a hook that ends the process again (or
// removes itself) finds nothing left to run.
void run_exit_hooks() {
  std::vector<ExitHooks::Entry> entries;
  {
    std::lock_guard lock(exit_hooks().mutex);
    entries.swap(exit_hooks().entries);
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ExitHooks::Entry& a, const ExitHooks::Entry& b) { return a.order < b.order; });
  for (auto& entry : entries) entry.hook();
}

}  // namespace

std::uint64_t add_exit_hook(int order, std::function<void()> hook) {
  std::lock_guard lock(exit_hooks().mutex);
  const std::uint64_t id = exit_hooks().next_id++;
  exit_hooks().entries.push_back({id, order, std::move(hook)});
  return id;
}

void remove_exit_hook(std::uint64_t id) {
  std::lock_guard lock(exit_hooks().mutex);
  std::erase_if(exit_hooks().entries, [id](const ExitHooks::Entry& entry) { return entry.id == id; });
}

BufferedWriter::BufferedWriter(int fd, std::size_t capacity)
    : fd_(fd), capacity_(capacity), exit_hook_(add_exit_hook(2, [this] { flush(); })) {
  buffer_.reserve(capacity_);
}

BufferedWriter::~BufferedWriter() {
  remove_exit_hook(exit_hook_);
  flush();
}

void BufferedWriter::write(std::string_view text) {
  if (buffer_.size() + text.size() > capacity_) flush();
  if (text.size() >= capacity_) {
    const int failed = files::write_all(fd_, text);
    if (error_ == 0) error_ = failed;
    return;
  }
  buffer_.append(text);
}

void BufferedWriter::flush() {
  if (!buffer_.empty()) {
    const int failed = files::write_all(fd_, buffer_);
    if (error_ == 0) error_ = failed;
  }
  buffer_.clear();
}

void print_direct(std::string_view text) { write_all(1, text); }

void print_error(std::string_view text) { write_all(2, text); }

void stop(std::string_view message) {
  run_exit_hooks();
  std::string line(message);
  line += '\n';
  write_all(2, line);
  exit_with(101);
}

void stop(std::string_view message, std::string_view error) {
  run_exit_hooks();
  std::string line(message);
  line += ": ";
  line += error;
  line += '\n';
  write_all(2, line);
  exit_with(101);
}

void exit_with(int status) {
  run_exit_hooks();
  std::fflush(nullptr);
  // Skips static destructors: ticker threads and loggers may still be alive.
  std::_Exit(status);
}

}  // namespace varnelo::platform::console
