#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

namespace varnelo::platform::files {
namespace {


// Opens a new temporary file next to `path`, with the permission bits given (the umask
// applies). Its name has a fixed, short length (".tmp-" and eight hex digits), so a target whose
// name is near the file-name limit still gets one; the leading dot hides it from listings.
int open_temporary(const std::string& path, mode_t mode, std::string& temp_path) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path target(path);
  const std::string folder = target.parent_path().string();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto now = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    const unsigned tag = (static_cast<unsigned>(::getpid()) * 2654435761u) ^ (counter.fetch_add(1) * 40503u) ^ now;
    temp_path = fmt::format("{}.tmp-{:08x}", folder.empty() ? std::string() : folder + "/", tag);
    const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

OsStatus write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (written == 0) return os_error(EIO);
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return Done{};
}

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

OsError os_error(int error_number) { return OsError{error_number, os_error_text(error_number)}; }

bool exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::string join(const std::string& folder, std::string_view name) {
  return (std::filesystem::path(folder) / std::filesystem::path(std::string(name))).string();
}

namespace {

// Everything left to read from `fd`; an error without a message when it holds more than
// `max_size` bytes (a file may grow while it is read). `expected` is the size the file had:
// the buffer is made that size plus one byte, so a regular file that kept its size is read
// whole by one read, whose short count is its end; a pipe or a file that grows goes on in
// steps that double the buffer.
ReadResult read_all(int fd, std::size_t max_size, std::size_t expected) {
  // One byte over the limit is room enough to tell that a file is too large.
  const std::size_t limit = max_size == std::numeric_limits<std::size_t>::max() ? max_size : max_size + 1;
  std::string content;
  std::size_t used = 0;
  content.resize(expected > 0 ? std::min(expected, max_size) + 1 : std::min<std::size_t>(8192, limit));
  while (true) {
    if (used == content.size()) content.resize(content.size() > limit / 2 ? limit : content.size() * 2);
    const ssize_t count = ::read(fd, content.data() + used, content.size() - used);
    if (count < 0) {
      if (errno == EINTR) continue;
      return Error{os_error_text(errno)};
    }
    if (count == 0) break;
    if (static_cast<std::size_t>(count) > max_size - used) return Error{};
    used += static_cast<std::size_t>(count);
    // A regular file ends where a read of it comes short.
    if (expected > 0 && used == expected && used < content.size()) break;
  }
  content.resize(used);
  return content;
}

// The size of an open regular file; 0 for anything else (its size says nothing).
std::size_t regular_size(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) return 0;
  return static_cast<std::size_t>(info.st_size);
}

}  // namespace

ReadResult read_regular_file(const std::string& path, std::size_t max_size) {
  // O_NONBLOCK: opening a FIFO or a device must not wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) return Error{"it is a symbolic link, which is not followed"};
    return Error{os_error_text(error)};
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    ::close(fd);
    return Error{os_error_text(error)};
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return Error{"it is not a regular file"};
  }
  const auto too_large = [&] {
    return Error{fmt::format("it is larger than {} bytes", max_size)};
  };
  if (static_cast<std::uintmax_t>(info.st_size) > max_size) {
    ::close(fd);
    return too_large();
  }
  ReadResult content = read_all(fd, max_size, static_cast<std::size_t>(info.st_size));
  ::close(fd);
  if (!content && content.error().message.empty()) return too_large();
  return content;
}

ReadResult read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error{os_error_text(errno)};
  ReadResult content = read_all(fd, std::numeric_limits<std::size_t>::max(), regular_size(fd));
  ::close(fd);
  return content;
}

namespace {

// Writes the content to a fresh temporary next to `path` (created with `create_mode`), gives it
// `final_mode` when set, syncs it when `sync` is set and renames it over `path`.
WriteFailure write_failure(WriteStage stage, int error) { return WriteFailure{stage, error, os_error_text(error)}; }

WriteStatus replace_file(const std::string& path, std::string_view content, mode_t create_mode,
                         std::optional<mode_t> final_mode, bool sync = true) {
  std::string temp_path;
  const int fd = open_temporary(path, create_mode, temp_path);
  if (fd < 0) return write_failure(WriteStage::create, errno);

  const OsStatus written = write_all(fd, content);
  int error = written ? 0 : written.error().number;
  if (error == 0 && final_mode && ::fchmod(fd, *final_mode) != 0) error = errno;
  if (error == 0 && sync && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(temp_path.c_str());
    return write_failure(WriteStage::write, error);
  }
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    error = errno;
    ::unlink(temp_path.c_str());
    return write_failure(WriteStage::replace, error);
  }
  return Done{};
}

}  // namespace

WriteStatus write_file_atomic(const std::string& path, std::string_view content) {
  struct stat existing {};
  std::optional<mode_t> keep_mode;
  // lstat: a link at the name is replaced by the rename, so its target's mode is not taken.
  if (::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) keep_mode = existing.st_mode & 07777;
  return replace_file(path, content, 0666, keep_mode);
}

WriteStatus write_file_unsynced(const std::string& path, std::string_view content) {
  struct stat existing {};
  std::optional<mode_t> keep_mode;
  if (::lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) keep_mode = existing.st_mode & 07777;
  return replace_file(path, content, 0666, keep_mode, false);
}

TempFile::~TempFile() {
  unlink();
  if (fd_ >= 0) ::close(fd_);
}

OsStatus TempFile::create(const std::string& folder, std::string_view stem, std::string_view suffix) {
  std::string name = folder + "/" + std::string(stem) + "XXXXXX" + std::string(suffix);
  // mkostemps opens with O_EXCL and mode 0600; O_CLOEXEC keeps it out of children unless handed over.
  const int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  fd_ = fd;
  path_ = std::move(name);
  linked_ = true;
  return Done{};
}

OsStatus TempFile::write(std::string_view content) {
  if (fd_ < 0) return os_error(EBADF);
  if (OsStatus written = write_all(fd_, content); !written) return written;
  if (::lseek(fd_, 0, SEEK_SET) < 0) return os_error(errno);
  return Done{};
}

void TempFile::unlink() {
  if (!linked_) return;
  ::unlink(path_.c_str());
  linked_ = false;
}

Status<> create_directories(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return Error{os_error_text(error.value())};
  // create_directories reports success when the path exists as something else.
  if (!std::filesystem::is_directory(path, error)) return Error{os_error_text(ENOTDIR)};
  return Done{};
}

}  // namespace varnelo::platform::files
