// Whole-file reads and writes on real files, and what unwinding a stop does with pending output.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/progress_bars.hpp"
#include "test_util.hpp"

namespace fs = std::filesystem;
namespace files = varnelo::platform::files;
namespace console = varnelo::platform::console;
namespace progress = varnelo::platform::progress_bars;
using varnelo::test::stop_of;
using varnelo::test::TempDir;

namespace {

// Counts the folder's direct entries. The write tests use it to show that no temporary file is
// left beside the target.
std::size_t entries(const fs::path& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Reads until read gives 0 (end of file, once every write end is closed) or an error. Callers
// therefore close their write ends first, or this call would block.
std::string drain(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// Runs `body` in a forked child; gives its exit status.
int in_child(const std::function<void()>& body) {
  // Flushes stdio buffers before the fork, so text still buffered is not written twice, once by
  // each process.
  fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A normal exit gives its exit status. A death by signal gives 128 plus the signal number, so
  // SIGKILL (9) reads as 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(Files, NameNearTheLimitIsWrittenWithAShortTemporary) {
  TempDir dir("files_test.");
  // 250 'n's plus ".yaml" make a 255-byte name. The test expects both writes to succeed at that
  // length and to leave nothing but the target.
  const fs::path target = dir.path() / (std::string(250, 'n') + ".yaml");  // 255 bytes
  ASSERT_TRUE(files::write_file_atomic(target.string(), "first\n").ok());
  // The second write replaces an existing file. Reading "second\n" back and finding one entry
  // shows the content was swapped in and the temporary is gone.
  ASSERT_TRUE(files::write_file_atomic(target.string(), "second\n").ok());
  auto read = files::read_regular_file(target.string(), 1024);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, "second\n");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(Files, FileSizeLimitFailsTheWriteAndRemovesTheTemporary) {
  TempDir dir("files_test.");
  const std::string target = (dir.path() / "state.yaml").string();
  ASSERT_TRUE(files::write_file_atomic(target, "old\n").ok());
  const int status = in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // Soft and hard limits are both 4096 bytes, well under the 10000 written. The limit is set
    // only in the child, so the parent's checks afterwards are not bound by it.
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The child exits 0 only when the write fails at the write stage with EFBIG; any other outcome
    // makes it 1.
    const auto failure = files::write_file_atomic(target, std::string(10000, 'x'));
    ::_exit(!failure && failure.error().stage == files::WriteStage::write && failure.error().error == EFBIG ? 0 : 1);
  });
  EXPECT_EQ(status, 0);
  // The old content survives and the folder still holds one entry: a failed write leaves the
  // target as it was and removes its temporary.
  EXPECT_EQ(*files::read_regular_file(target, 1024), "old\n");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(Files, OnlyBoundedRegularFilesAreRead) {
  TempDir dir("files_test.");
  const fs::path plain = dir.path() / "plain";
  std::ofstream(plain) << "abc";
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link = dir.path() / "link";
  fs::create_symlink(plain, link);
  const fs::path zero = dir.path() / "zero";
  fs::create_symlink("/dev/zero", zero);
  const fs::path big = dir.path() / "big";
  std::ofstream(big).close();
  // One byte over 64 MiB (67108864). It is checked against a 64 MiB limit, so its size alone
  // refuses it.
  fs::resize_file(big, 64u * 1024u * 1024u + 1u);  // sparse: no disk used

  struct Case {
    fs::path path;
    std::size_t limit;
    std::string why;  // empty: read
  };
  // Each case is a path, a size limit and the expected message. A symlink is refused even when it
  // points at a regular file (link), and /dev/zero is refused both through a symlink and by its
  // own path.
  const std::vector<Case> cases = {
      {plain, 3, ""},
      {plain, 2, "it is larger than 2 bytes"},
      {fifo, 100, "it is not a regular file"},
      {dir.path(), 100, "it is not a regular file"},
      {link, 100, "it is a symbolic link, which is not followed"},
      {zero, 100, "it is a symbolic link, which is not followed"},
      {"/dev/zero", 100, "it is not a regular file"},
      {big, 64u * 1024u * 1024u, "it is larger than 67108864 bytes"},
      {dir.path() / "missing", 100, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    const auto started = std::chrono::steady_clock::now();
    auto read = files::read_regular_file(c.path.string(), c.limit);
    // The fifo has no writer and /dev/zero never ends. The five-second bound therefore requires
    // both to be refused without waiting on or streaming their content.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    if (c.why.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().message;
      EXPECT_EQ(*read, "abc");
    } else {
      EXPECT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message, c.why);
    }
  }
}

// Files are read into a buffer of their size; every size around the buffer's edges, and what a
// pipe or a /proc file (whose size says nothing) sends, must come back whole.
TEST(Files, WholeContentAtEverySize) {
  TempDir dir("files_test.");
  // 8191, 8192 and 8193 sit one byte below, at and above 8192. 300001 spans many such blocks, and
  // 0 is the empty file.
  for (const std::size_t size : {0u, 1u, 8191u, 8192u, 8193u, 300001u}) {
    SCOPED_TRACE(size);
    std::string content(size, 'a');
    // The content cycles through 23 letters, a period that does not divide 8192. A block read
    // twice or skipped then changes the bytes, not only the length.
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 23);
    const fs::path path = dir.path() / ("f" + std::to_string(size));
    std::ofstream(path, std::ios::binary) << content;
    EXPECT_EQ(files::read_file(path.string()).value(), content);
    // A limit equal to the size is accepted, so the limit is inclusive. One byte less fails just
    // below.
    EXPECT_EQ(files::read_regular_file(path.string(), size).value(), content);
    if (size > 0) {
      auto over = files::read_regular_file(path.string(), size - 1);
      ASSERT_FALSE(over.has_value());
      EXPECT_EQ(over.error().message, "it is larger than " + std::to_string(size - 1) + " bytes");
    }
  }
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sent(200000, 'p');
  fflush(nullptr);
  // Opening a fifo for writing waits for a reader, so the writer runs in a child while the parent
  // reads.
  const pid_t writer = ::fork();
  if (writer == 0) {
    std::ofstream(fifo, std::ios::binary) << sent;
    ::_exit(0);
  }
  EXPECT_EQ(files::read_file(fifo.string()).value(), sent);
  ::waitpid(writer, nullptr, 0);
  // The check only needs some content to come back. A /proc file reports no useful size, so it
  // must be read until end of file.
  EXPECT_NE(files::read_file("/proc/self/status").value().find("Name:"), std::string::npos);
}

// The errno and its text travel together: callers show the text, or word the number themselves.
TEST(Files, TempFileAndWriteAllGiveTheErrnoWithItsText) {
  TempDir dir("files_test.");
  files::TempFile missing_folder;
  // Creating a temporary in a missing folder fails with ENOENT. Its message is the system text
  // followed by "(os error N)".
  const auto created = missing_folder.create((dir.path() / "missing").string(), "edit-", ".txt");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().number, ENOENT);
  EXPECT_EQ(created.error().message, "No such file or directory (os error 2)");

  files::TempFile never_created;
  // write on a TempFile that was never created reports EBADF, with the same text that
  // os_error_text gives for that number.
  const auto unwritten = never_created.write("text");
  ASSERT_FALSE(unwritten);
  EXPECT_EQ(unwritten.error().number, EBADF);
  EXPECT_EQ(unwritten.error().message, files::os_error_text(EBADF));

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Writing to a pipe's read end fails with EBADF, and that failure is returned to the caller.
  const auto to_read_end = files::write_all(pipe_fds[0], "text");
  ASSERT_FALSE(to_read_end);
  EXPECT_EQ(to_read_end.error().number, EBADF);
  ASSERT_TRUE(files::write_all(pipe_fds[1], "text"));
  ::close(pipe_fds[1]);
  EXPECT_EQ(drain(pipe_fds[0]), "text");
  ::close(pipe_fds[0]);

  // A written file is read from its start through the descriptor a child would get.
  files::TempFile file;
  ASSERT_TRUE(file.create(dir.path().string(), "edit-", ".txt"));
  ASSERT_TRUE(file.write("first line\n"));
  EXPECT_EQ(drain(file.fd()), "first line\n");
}

TEST(ConsoleStop, UnwindingEndsARunningBarAndFlushesWritersBeforeTheText) {
  int bar_pipe[2];
  int out_pipe[2];
  ASSERT_EQ(::pipe(bar_pipe), 0);
  ASSERT_EQ(::pipe(out_pipe), 0);
  // The bar and the writer are locals of the body, so their destructors run while console::stop
  // unwinds out of it. stop_of returns what that stop carried.
  const auto stop = stop_of([&] {
    progress::Bar bar = progress::Bar::spinner(progress::Target{bar_pipe[1], 80});
    bar.set_message("working");
    // A single tick leaves the spinner on its second frame.
    bar.tick();
    console::BufferedWriter writer(out_pipe[1]);
    writer.write("Created worktree\n");
    // The two parts are joined with ": " and a newline is added. The stop also carries status 101
    // and fd 2, as checked below.
    console::stop("Failed to start process", "why");
  });
  ::close(bar_pipe[1]);
  ::close(out_pipe[1]);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 101);
  EXPECT_EQ(stop->text, "Failed to start process: why\n");
  EXPECT_EQ(stop->fd, 2);
  // The writer's buffered line reached its pipe during the unwinding, before the stop was
  // returned.
  EXPECT_EQ(drain(out_pipe[0]), "Created worktree\n");
  // The line is ended where it stands (the second frame), not drawn again as finished.
  const std::string err = drain(bar_pipe[0]);
  EXPECT_TRUE(err.ends_with("\x1b[2K⠂ working\n")) << err;
  ::close(bar_pipe[0]);
  ::close(out_pipe[0]);

  // exit_with carries only a status; fd -1 means there is no text to write.
  const auto quiet = stop_of([] { console::exit_with(3); });
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->status, 3);
  EXPECT_EQ(quiet->fd, -1);
}
