#pragma once
// What the storage tests share: whole-file reads and writes, and a run in a child process
// whose output is captured.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "platform/console.hpp"

namespace varnelo::test::storage_files {

namespace fs = std::filesystem;

inline std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

inline void write(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Runs `body` in a child process with standard output captured and standard input from
// /dev/null; gives the exit status and what it printed (standard error separately).
struct ChildResult {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t count;
  while ((count = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(count));
  ::close(fd);
  return text;
}

inline ChildResult run_child(const std::function<void()>& body) {
  fflush(nullptr);
  char out_name[] = "/tmp/storage_test_out.XXXXXX";
  char err_name[] = "/tmp/storage_test_err.XXXXXX";
  const int out_fd = ::mkstemp(out_name);
  const int err_fd = ::mkstemp(err_name);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    int status = 0;
    try {
      body();
    } catch (const varnelo::platform::console::Stop& stop) {
      status = varnelo::platform::console::report(stop);  // as main ends a stopped run
    }
    fflush(nullptr);
    ::_exit(status);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildResult result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ::lseek(out_fd, 0, SEEK_SET);
  ::lseek(err_fd, 0, SEEK_SET);
  result.out = drain(out_fd);
  result.err = drain(err_fd);
  ::unlink(out_name);
  ::unlink(err_name);
  return result;
}

}  // namespace varnelo::test::storage_files
