// Timing helper of scripts/bench: runs commands itself, so that no other process is started
// inside a timed sample.
//
//   bench_timer time RUNS COMMAND… -- COMMAND…
//       runs the two commands in turn RUNS times (after two warm-up rounds), standard streams
//       on /dev/null, and prints the medians in nanoseconds of each one's wall time and of its
//       processor time (user + system, its children included): "WALL_A WALL_B CPU_A CPU_B".
//       Processor time varies less than wall time on a busy machine.
//   bench_timer rss COMMAND…
//       runs the command once and prints its own peak resident set in KiB and its own minor
//       page faults (its children's not counted: both are read from /proc when the process
//       exits): "KIB FAULTS".
//   bench_timer keys WAIT KEYS COMMAND…
//       runs the command on a pseudo-terminal, waits until its output holds WAIT and then until
//       a choice prompt has drawn its frame, and types KEYS one byte at a time (0x7f is
//       backspace), each time waiting for the redrawn frame. Prints, for the typed keys (not
//       the backspaces), the median and the longest time in nanoseconds from a key to its
//       complete frame and the median and the longest processor time the command's main thread
//       spent on it; then the median processor time of the backspaces and the processor time
//       spent before the first frame: "MEDIAN MAX CPU_MEDIAN CPU_MAX BACKSPACE_CPU FIRST_CPU".
//       Esc ends the prompt.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_timer: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(2);
}

std::int64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

struct Sample {
  std::int64_t wall_ns;
  std::int64_t cpu_ns;
};

std::int64_t ns(const timeval& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_usec * 1000; }

// One run; the exit status is not judged (the samples only time).
Sample time_one(char* const* argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  const std::int64_t start = now_ns();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ) != 0) fail(std::string("cannot start ") + argv[0]);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) < 0) fail("wait4");
  const std::int64_t elapsed = now_ns() - start;
  posix_spawn_file_actions_destroy(&actions);
  return {elapsed, ns(usage.ru_utime) + ns(usage.ru_stime)};
}

std::int64_t median(std::vector<std::int64_t> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// Minor page faults of a process so far (the tenth field of /proc/PID/stat).
long minor_faults(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');  // the command name may hold blanks
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 10; ++i) fields >> field;
  return std::strtol(field.c_str(), nullptr, 10);
}

long vm_hwm_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Own peak RSS: the process is traced so that it stops once more just before it exits, when
// its memory figures can still be read.
struct Own {
  long peak_kib = -1;
  long faults = -1;
};

Own own_peak_rss(char* const* argv) {
  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    for (int fd : {0, 1, 2}) dup2(null, fd);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(126);
    raise(SIGSTOP);
    execvp(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFSTOPPED(status)) fail("cannot trace the command");
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
  Own own;
  int deliver = 0;
  for (;;) {
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
    if (waitpid(pid, &status, 0) < 0) fail("waitpid");
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    deliver = 0;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      own.peak_kib = vm_hwm_kib(pid);
      own.faults = minor_faults(pid);
    } else if (WSTOPSIG(status) != SIGTRAP) {
      deliver = WSTOPSIG(status);  // an ordinary signal: hand it on
    }
  }
  return own;
}

// The choice prompt's frame ends with its help line and then the cursor placed on the question
// line ("\x1b[<n>C", the question is never empty).
bool frame_complete(const std::string& output) {
  const std::size_t help = output.rfind("type to filter]");
  return help != std::string::npos && !output.empty() && output.back() == 'C';
}

// Reads from the terminal until `done` holds for what was read since the call (10 s at most).
std::string read_until(int master, const std::function<bool(const std::string&)>& done) {
  std::string output;
  char buffer[65536];
  const std::int64_t give_up = now_ns() + 10'000'000'000;
  while (!done(output)) {
    pollfd ready{master, POLLIN, 0};
    const int left_ms = static_cast<int>((give_up - now_ns()) / 1'000'000);
    if (left_ms <= 0) fail("no complete frame within 10 s");
    if (poll(&ready, 1, left_ms) < 0 && errno != EINTR) fail("poll");
    if (!(ready.revents & (POLLIN | POLLHUP))) continue;
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) fail("the command left the terminal");
    output.append(buffer, static_cast<std::size_t>(n));
  }
  return output;
}

// Processor time of a process's main thread so far, in nanoseconds (0 when unknown).
std::int64_t thread_cpu_ns(pid_t pid) {
  std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
  long long ns = 0;
  schedstat >> ns;
  return ns;
}

void keystroke_times(const std::string& wait, const std::string& keys, char* const* argv) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) fail("posix_openpt");
  winsize size{};
  size.ws_row = 40;
  size.ws_col = 120;
  const std::string terminal = ptsname(master);
  pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    setsid();
    const int slave = open(terminal.c_str(), O_RDWR);
    if (slave < 0) _exit(126);
    ioctl(slave, TIOCSCTTY, 0);
    ioctl(slave, TIOCSWINSZ, &size);
    for (int fd : {0, 1, 2}) dup2(slave, fd);
    close(master);
    execvp(argv[0], argv);
    _exit(127);
  }
  read_until(master, [&](const std::string& out) { return out.find(wait) != std::string::npos && frame_complete(out); });
  // The first frame is drawn just before the prompt starts reading keys: let it get there.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::int64_t first_cpu = thread_cpu_ns(pid);
  std::vector<std::int64_t> times, cpu_times, backspace_cpu_times;
  for (const char key : keys) {
    const std::int64_t cpu_start = thread_cpu_ns(pid);
    const long faults_start = minor_faults(pid);
    const std::int64_t start = now_ns();
    if (write(master, &key, 1) != 1) fail("write");
    read_until(master, frame_complete);
    const std::int64_t elapsed = now_ns() - start;
    const std::int64_t cpu = thread_cpu_ns(pid) - cpu_start;
    // BENCH_TIMER_EACH set: every key's figures on standard error as well.
    if (std::getenv("BENCH_TIMER_EACH")) {
      std::fprintf(stderr, "key %d: %lld ns, processor %lld ns, %ld page faults\n", key, static_cast<long long>(elapsed),
                   static_cast<long long>(cpu), minor_faults(pid) - faults_start);
    }
    if (key == '\x7f') {
      backspace_cpu_times.push_back(cpu);
      continue;
    }
    times.push_back(elapsed);
    cpu_times.push_back(cpu);
  }
  if (times.empty()) fail("no typed key");
  if (backspace_cpu_times.empty()) backspace_cpu_times.push_back(0);
  if (write(master, "\x1b", 1) != 1) fail("write");
  int status = 0;
  // Reads the rest so the command is never blocked on a full terminal while it ends.
  std::thread drain([master] {
    char buffer[4096];
    while (read(master, buffer, sizeof buffer) > 0) {
    }
  });
  waitpid(pid, &status, 0);
  close(master);
  drain.join();
  const auto longest = [](const std::vector<std::int64_t>& v) { return static_cast<long long>(*std::max_element(v.begin(), v.end())); };
  std::printf("%lld %lld %lld %lld %lld %lld\n", static_cast<long long>(median(times)), longest(times),
              static_cast<long long>(median(cpu_times)), longest(cpu_times),
              static_cast<long long>(median(backspace_cpu_times)), static_cast<long long>(first_cpu));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv + 1, argv + argc);
  if (args.size() >= 2 && std::strcmp(args[0], "rss") == 0) {
    args.push_back(nullptr);
    const Own own = own_peak_rss(args.data() + 1);
    std::printf("%ld %ld\n", own.peak_kib, own.faults);
    return 0;
  }
  if (args.size() >= 4 && std::strcmp(args[0], "keys") == 0 && args[2][0] != '\0') {
    const std::string wait = args[1];
    const std::string keys = args[2];
    args.push_back(nullptr);
    keystroke_times(wait, keys, args.data() + 3);
    return 0;
  }
  if (args.size() >= 5 && std::strcmp(args[0], "time") == 0) {
    const int runs = std::atoi(args[1]);
    auto split = std::find_if(args.begin() + 2, args.end(), [](char* a) { return std::strcmp(a, "--") == 0; });
    if (runs > 0 && split != args.end() && split != args.begin() + 2 && split + 1 != args.end()) {
      std::vector<char*> a(args.begin() + 2, split);
      std::vector<char*> b(split + 1, args.end());
      a.push_back(nullptr);
      b.push_back(nullptr);
      std::vector<std::int64_t> wall_a, wall_b, cpu_a, cpu_b;
      for (int i = -2; i < runs; ++i) {
        const Sample x = time_one(a.data());
        const Sample y = time_one(b.data());
        if (i < 0) continue;
        wall_a.push_back(x.wall_ns);
        wall_b.push_back(y.wall_ns);
        cpu_a.push_back(x.cpu_ns);
        cpu_b.push_back(y.cpu_ns);
      }
      std::printf("%lld %lld %lld %lld\n", static_cast<long long>(median(wall_a)), static_cast<long long>(median(wall_b)),
                  static_cast<long long>(median(cpu_a)), static_cast<long long>(median(cpu_b)));
      return 0;
    }
  }
  std::fprintf(stderr,
               "usage: bench_timer time RUNS COMMAND... -- COMMAND...\n       bench_timer rss COMMAND...\n"
               "       bench_timer keys WAIT KEYS COMMAND...\n");
  return 2;
}
