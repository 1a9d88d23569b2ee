/*
 * Serves HTTP/1.1 on a kernel-chosen loopback port so tests can answer the program's calls and
 * inspect what was sent. The constructor binds and starts an acceptor thread. Each connection gets
 * a worker thread that reads one request, records it, calls the current handler and writes the
 * reply before half-closing. Recorded requests, handler and worker list share one mutex. The
 * destructor closes a pipe's write end, waking every poll on its read end, so acceptor and blocked
 * workers return before being joined.
 */
#include "http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace varnelo::test {
namespace {

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Unlisted codes get the word "Status".
const char* common_reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer an error instead of SIGPIPE; an error or zero-byte send
    // drops the rest silently.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads from a connection until the shutdown pipe fires or the peer closes.
class Reader {
 public:
  Reader(int fd, int wake) : fd_(fd), wake_(wake) {}

  // Appends more bytes to the buffer; false on end of stream, error or shutdown.
  bool fill() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      int ready = ::poll(fds, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      // Any event on the pipe means shutdown and wins over data waiting on the socket.
      if (ready < 0 || (fds[1].revents != 0)) return false;
      break;
    }
    char chunk[8192];
    ssize_t n;
    do {
      n = ::recv(fd_, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  // Takes one CRLF-terminated line (without the CRLF).
  std::optional<std::string> line() {
    for (;;) {
      std::size_t end = buffer.find("\r\n");
      if (end != std::string::npos) {
        std::string result = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        return result;
      }
      if (!fill()) return std::nullopt;
    }
  }

  std::optional<std::string> exactly(std::size_t count) {
    while (buffer.size() < count) {
      if (!fill()) return std::nullopt;
    }
    std::string result = buffer.substr(0, count);
    buffer.erase(0, count);
    return result;
  }

  std::string buffer;

 private:
  int fd_;
  int wake_;
};

std::optional<std::string> read_chunked(Reader& reader) {
  std::string body;
  for (;;) {
    auto size_line = reader.line();
    if (!size_line) return std::nullopt;
    // Chunk extensions after ';' are cut before the hex size: "1a;name=x" gives 26.
    std::size_t size = std::stoul(size_line->substr(0, size_line->find(';')), nullptr, 16);
    if (size == 0) {
      // Trailer lines up to the empty line.
      for (;;) {
        auto trailer = reader.line();
        if (!trailer) return std::nullopt;
        if (trailer->empty()) return body;
      }
    }
    // The CRLF after each chunk is read but left out, so "5\r\nhello\r\n0\r\n\r\n" yields "hello".
    auto data = reader.exactly(size + 2);
    if (!data) return std::nullopt;
    body.append(*data, 0, size);
  }
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // First match only; duplicates stay in arrival order for header_count.
    if (iequal(key, name)) return value;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  std::size_t count = 0;
  for (const auto& entry : headers) count += iequal(entry.first, name) ? 1 : 0;
  return count;
}

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  wake_read_ = pipe_fds[0];
  wake_write_ = pipe_fds[1];
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname reads it back for url().
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error(std::string("bind/listen failed: ") + std::strerror(errno));
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  stopping_ = true;
  ::close(wake_write_);  // every poll on wake_read_ now sees the end of the pipe
  // Only the acceptor adds workers, so joining it first means none appear after the swap.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    workers.swap(workers_);
  }
  // Joined outside the lock because each worker takes mutex_ to record its request.
  for (auto& worker : workers) worker.join();
  ::close(listen_fd_);
  ::close(wake_read_);
}

std::string HttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpServer::set_handler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // serve copies the handler per request, so a swap affects only requests not yet recorded.
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::size_t HttpServer::request_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

void HttpServer::clear_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

void HttpServer::accept_loop() {
  while (!stopping_) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    // The worker owns fd and closes it however serve returns.
    workers_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void HttpServer::serve(int fd) {
  Reader reader(fd, wake_read_);
  auto request_line = reader.line();
  if (!request_line) return;
  RecordedRequest request;
  {
    std::string_view line = *request_line;
    std::size_t first = line.find(' ');
    std::size_t last = line.rfind(' ');
    // Splitting at the first and last spaces keeps a target containing spaces; a line with one
    // space or none is dropped unanswered.
    if (first == std::string_view::npos || last == first) return;
    request.method = std::string(line.substr(0, first));
    request.target = std::string(line.substr(first + 1, last - first - 1));
    request.version = std::string(line.substr(last + 1));
  }
  for (;;) {
    auto line = reader.line();
    if (!line) return;
    if (line->empty()) break;
    std::size_t colon = line->find(':');
    // Lines without a colon are skipped; names and values lose surrounding spaces and tabs.
    if (colon == std::string::npos) continue;
    request.headers.emplace_back(std::string(trim(std::string_view(*line).substr(0, colon))),
                                 std::string(trim(std::string_view(*line).substr(colon + 1))));
  }
  // Sent before reading the body, for clients that wait for it.
  if (auto expect = request.header("Expect"); expect && iequal(*expect, "100-continue")) {
    send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  auto encoding = request.header("Transfer-Encoding");
  // Chunked wins over Content-Length; with neither, the body stays empty.
  if (encoding && iequal(*encoding, "chunked")) {
    auto body = read_chunked(reader);
    if (!body) return;
    request.body = std::move(*body);
  } else if (auto length = request.header("Content-Length")) {
    auto body = reader.exactly(std::stoul(*length));
    if (!body) return;
    request.body = std::move(*body);
  }

  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the handler runs, so replies that close without answering still show up; the
    // handler runs unlocked and may call requests().
    requests_.push_back(request);
    handler = handler_;
  }
  Reply reply = handler ? handler(request) : Reply{};
  // The worker then closes the socket, so the client sees the connection end with no response.
  if (reply.close_without_reply) return;

  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                    (reply.reason.empty() ? common_reason(reply.status) : reply.reason) + "\r\n";
  bool has_length = false;
  bool has_connection = false;
  for (const auto& [name, value] : reply.headers) {
    has_length = has_length || iequal(name, "Content-Length");
    has_connection = has_connection || iequal(name, "Connection");
    out += name + ": " + value + "\r\n";
  }
  // Even for HEAD the length is the body's size, though the body is left out below.
  if (!has_length) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  if (!has_connection) out += "Connection: close\r\n";
  out += "\r\n";
  if (reply.trickle.count() > 0) {
    send_all(fd, out);
    if (request.method != "HEAD") send_trickling(fd, reply.body, reply.trickle);
    ::shutdown(fd, SHUT_WR);
    return;
  }
  if (request.method != "HEAD") out += reply.body;
  send_all(fd, out);
  ::shutdown(fd, SHUT_WR);
}

void HttpServer::send_trickling(int fd, std::string_view body, std::chrono::milliseconds pause) const {
  for (char byte : body) {
    if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return;
    pollfd wake = {wake_read_, POLLIN, 0};
    // Every byte is followed by a pause that doubles as the stop check: 0 means timeout, anything
    // else stops. Three bytes at 100 ms take about 300 ms.
    if (::poll(&wake, 1, static_cast<int>(pause.count())) != 0) return;  // stopping (or a poll error)
  }
}

}  // namespace varnelo::test
