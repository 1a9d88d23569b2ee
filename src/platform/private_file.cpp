/*
 * Writes a private file by making a fresh temporary with mkostemp beside the target, forcing mode
 * 0600, writing all of the content, closing it and renaming it onto the target path. A failure
 * before or during the rename unlinks the temporary, and the returned stage tells which step
 * failed.
 */
#include "platform/private_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

namespace varnelo::platform::private_file {
namespace {

// Loops because write() may take only part of the content; EINTR retries the same call, and any
// other failure stores errno in `error` and stops.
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

// "<folder>/.<name>.XXXXXX": hidden next to the target, so the rename stays in one file system.
std::vector<char> temporary_template(const std::string& path) {
  const std::filesystem::path target(path);
  const std::string folder = target.parent_path().string();
  std::string pattern = (folder.empty() ? std::string() : folder + "/") + "." + target.filename().string() + ".XXXXXX";
  // The terminating NUL is copied as well, because mkostemp rewrites the trailing XXXXXX in place
  // and needs a writable C string.
  return std::vector<char>(pattern.c_str(), pattern.c_str() + pattern.size() + 1);
}

}  // namespace

std::optional<files::WriteFailure> write(const std::string& path, std::string_view content) {
  std::vector<char> temp_path = temporary_template(path);
  const int fd = ::mkostemp(temp_path.data(), O_CLOEXEC);
  if (fd < 0) return files::WriteFailure{files::WriteStage::create, errno};

  int error = 0;
  // mkstemp already gives 0600; say so explicitly so no umask or libc default can widen it.
  bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 || ((error = errno), false);
  ok = ok && write_all(fd, content, error);
  // A close failure is recorded only when the earlier steps succeeded, so the first error is the
  // one reported.
  if (::close(fd) != 0 && ok) {
    error = errno;
    ok = false;
  }
  if (!ok) {
    ::unlink(temp_path.data());
    return files::WriteFailure{files::WriteStage::write, error};
  }
  if (::rename(temp_path.data(), path.c_str()) != 0) {
    error = errno;
    ::unlink(temp_path.data());
    return files::WriteFailure{files::WriteStage::replace, error};
  }
  return std::nullopt;
}

}  // namespace varnelo::platform::private_file
