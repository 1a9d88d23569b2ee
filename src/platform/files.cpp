#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace varnelo::platform::files {
namespace {

bool write_all(int fd, std::string_view content, int& error) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Opens a new temporary file next to `path`, named after it and hidden from listings by a
// leading dot, with the permission bits given (the umask applies).
int open_temporary(const std::string& path, mode_t mode, std::string& temp_path) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path target(path);
  const std::string folder = target.parent_path().string();
  const std::string name = target.filename().string();
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_path = fmt::format("{}.{}.{}.{}.tmp", folder.empty() ? std::string() : folder + "/", name, ::getpid(),
                            counter.fetch_add(1));
    const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

ReadResult read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ReadResult{std::nullopt, errno};
  std::string content;
  char buffer[8192];
  while (true) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return ReadResult{std::nullopt, error};
    }
    if (count == 0) break;
    content.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  return ReadResult{std::move(content), 0};
}

std::optional<WriteFailure> write_file_atomic(const std::string& path, std::string_view content) {
  struct stat existing {};
  const bool replacing = ::stat(path.c_str(), &existing) == 0;
  std::string temp_path;
  const int fd = open_temporary(path, 0666, temp_path);
  if (fd < 0) return WriteFailure{WriteStage::create, errno};

  int error = 0;
  bool ok = write_all(fd, content, error);
  if (ok && replacing && ::fchmod(fd, existing.st_mode & 07777) != 0) {
    error = errno;
    ok = false;
  }
  if (ok && ::fsync(fd) != 0) {
    error = errno;
    ok = false;
  }
  if (::close(fd) != 0 && ok) {
    error = errno;
    ok = false;
  }
  if (!ok) {
    ::unlink(temp_path.c_str());
    return WriteFailure{WriteStage::write, error};
  }
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    error = errno;
    ::unlink(temp_path.c_str());
    return WriteFailure{WriteStage::replace, error};
  }
  return std::nullopt;
}

std::optional<int> create_directories(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return error.value();
  // create_directories reports success when the path exists as something else.
  if (!std::filesystem::is_directory(path, error)) return ENOTDIR;
  return std::nullopt;
}

}  // namespace varnelo::platform::files
