#pragma once
// Whole-file reads and writes. A write goes to a temporary file in the same folder that is then
// renamed over the target, so a stop, a full disk or a kill never leaves a partial file behind.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/expected.hpp"

namespace varnelo::platform::files {

// An OS error in the form shown in stop messages: "Permission denied (os error 13)".
std::string os_error_text(int error_number);

// Whether the path's metadata can be read (it exists and its folder is searchable).
bool exists(const std::string& path);

// `name` inside `folder` ("a/b" and "c" give "a/b/c").
std::string join(const std::string& folder, std::string_view name);

// The whole file, or why it could not be read in the form shown in messages ("Permission
// denied (os error 13)", "it is not a regular file").
using ReadResult = Expected<std::string>;

// Reads a whole file.
ReadResult read_file(const std::string& path);

// Reads a whole file that must be a regular file of at most `max_size` bytes, opened without
// following a symbolic link at the name and without blocking (a FIFO or device is refused, not
// waited on or read forever).
ReadResult read_regular_file(const std::string& path, std::size_t max_size);

// Where an atomic write failed.
enum class WriteStage {
  create,   // the temporary file could not be created
  write,    // writing or syncing it failed (full disk, I/O error)
  replace,  // renaming it over the target failed
};

// Its own type because callers tell the stages apart.
struct WriteFailure {
  WriteStage stage;
  int error;            // the errno
  std::string message;  // the errno as shown: "No space left on device (os error 28)"
};
using WriteStatus = Status<WriteFailure>;

// Writes `content` as the whole new content of `path`: temporary file in the same folder,
// flushed to disk, then renamed over `path`. An existing file keeps its permission bits; a new
// one gets 0666 less the umask. On failure the old file is untouched and no temporary is left.
WriteStatus write_file_atomic(const std::string& path, std::string_view content);

// The same without flushing the temporary to disk before the rename, for files that are rebuilt
// when lost (the caches): after a system crash the file may hold the old content or be empty.
WriteStatus write_file_unsynced(const std::string& path, std::string_view content);

// The same for a file at a fixed name in a shared folder (such as /tmp) that only this user may
// read: the temporary is made with O_EXCL and mode 0600, so a link planted at the name is
// replaced by the rename, never followed, and nobody else ever sees the content.
WriteStatus write_file_private(const std::string& path, std::string_view content);

// Writes all bytes to a descriptor, retrying on interruption; gives 0 or the errno.
int write_all(int fd, std::string_view content);

// A private file of one run in a shared folder such as /tmp: a unique name made by mkostemps,
// mode 0600, so no other user can read it, block it or plant a link in its place. Its name is
// removed when the object goes, or earlier by unlink(); the open descriptor stays usable until
// then (a child can read it as its standard input after the name is gone).
class TempFile {
 public:
  TempFile() = default;
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates "<folder>/<stem>XXXXXX<suffix>" for reading and writing; gives 0 or the errno.
  int create(const std::string& folder, std::string_view stem, std::string_view suffix);
  // Writes the whole content and goes back to its start; gives 0 or the errno.
  int write(std::string_view content);
  // Removes the name now, before the object goes (say, before a child gets the descriptor).
  void unlink();
  // Keeps the file when this object goes (it is closed, not removed).
  void keep() { linked_ = false; }

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool linked_ = false;
};

// Creates a folder and its missing parents.
Status<> create_directories(const std::string& path);

}  // namespace varnelo::platform::files
