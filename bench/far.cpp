// bench_far [PORT] [DELAY_MS] [IDLE_MS]: an HTTP origin on 127.0.0.1 that behaves as if it were
// far away, for the far-origin rows of the benchmark. A new connection waits one round trip
// (DELAY_MS, 20 by default) before its first request is read, as its handshake would take, and
// each answer goes out one round trip after its request arrived. "GET /N" is answered 200 with N
// bytes and a Content-Length; "GET /accepts" answers how many connections it has accepted. The
// connection then waits for the next request, unless the request said "Connection: close" or
// came as HTTP/1.0; one that stays quiet for IDLE_MS (1000 by default) is closed, as origins
// close idle connections. A thread per connection. Prints "port N" once listening and runs
// until killed.
#include "BenchNet.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <poll.h>

namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 64 * 1024 * 1024;
constexpr int kSendTimeoutSeconds = 30;

std::atomic<unsigned long> accepted{0};

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The value of a header line in an already lowered head, or "".
std::string field(const std::string &head, const std::string &name) {
  auto at = head.find("\r\n" + name + ":");
  if (at == std::string::npos)
    return "";
  at += name.size() + 3;
  auto end = head.find("\r\n", at);
  std::string value = head.substr(at, end - at);
  value.erase(0, value.find_first_not_of(" \t"));
  value.erase(value.find_last_not_of(" \t") + 1);
  return value;
}

class Connection {
public:
  Connection(bench::Fd fd, std::chrono::milliseconds delay, int idleMs)
      : fd_(std::move(fd)), delay_(delay), idleMs_(idleMs) {}

  void serve() {
    std::this_thread::sleep_for(delay_); // the handshake's round trip
    std::string head;
    while (nextHead(head)) {
      std::this_thread::sleep_for(delay_); // the answer's round trip
      std::string lower = lowered(head);
      std::string line = lower.substr(0, lower.find("\r\n"));
      std::string connection = field(lower, "connection");
      bool close = connection.find("close") != std::string::npos || line.ends_with(" http/1.0");
      if (!answer(head, close) || close)
        return;
    }
  }

private:
  // The next request head (its body, if any, skipped); false once the client has gone, stayed
  // quiet too long, or sent something that is not a request.
  bool nextHead(std::string &head) {
    for (;;) {
      auto end = in_.find("\r\n\r\n");
      if (end != std::string::npos) {
        head = in_.substr(0, end + 4);
        in_.erase(0, end + 4);
        std::string length = field(lowered(head), "content-length");
        size_t body = length.empty() ? 0 : std::stoull(length);
        while (in_.size() < body)
          if (!readMore())
            return false;
        in_.erase(0, body);
        return true;
      }
      if (in_.size() > kMaxHead || !readMore())
        return false;
    }
  }

  bool readMore() {
    pollfd p{fd_.get(), POLLIN, 0};
    if (poll(&p, 1, idleMs_) <= 0)
      return false;
    char buf[16 * 1024];
    ssize_t n = recv(fd_.get(), buf, sizeof buf, 0);
    if (n <= 0)
      return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  // False when the answer could not be sent.
  bool answer(const std::string &head, bool close) {
    auto space = head.find(' ');
    auto pathEnd = head.find(' ', space + 1);
    std::string method = head.substr(0, space);
    std::string target = head.substr(space + 1, pathEnd - space - 1);
    if (auto scheme = target.find("://"); scheme != std::string::npos)
      target = target.substr(std::min(target.size(), target.find('/', scheme + 3)));
    std::string status = "200 OK";
    std::string body;
    if (method != "GET") {
      status = "405 Method Not Allowed";
    } else if (target == "/accepts") {
      body = std::to_string(accepted.load()) + "\n";
    } else {
      size_t size = 0;
      try {
        size = std::stoull(target.substr(1));
      } catch (const std::exception &) {
        status = "404 Not Found";
      }
      body.assign(std::min(size, kMaxBody), 'f');
    }
    std::string out = "HTTP/1.1 " + status + "\r\nContent-Type: application/octet-stream\r\n" +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n" +
                      (close ? "Connection: close\r\n" : "") + "\r\n" + body;
    try {
      bench::sendAll(fd_.get(), out);
    } catch (const std::exception &) {
      return false;
    }
    return true;
  }

  bench::Fd fd_;
  std::chrono::milliseconds delay_;
  int idleMs_;
  std::string in_;
};

} // namespace

int main(int argc, char **argv) {
  try {
    bench::raiseFileLimit();
    auto port = static_cast<uint16_t>(argc > 1 ? std::stoul(argv[1]) : 0);
    std::chrono::milliseconds delay(argc > 2 ? std::stol(argv[2]) : 20);
    int idleMs = argc > 3 ? std::stoi(argv[3]) : 1000;
    bench::Fd listener = bench::listenLoopback(port);
    std::printf("port %u\n", bench::localPort(listener.get()));
    std::fflush(stdout);
    for (;;) {
      pollfd p{listener.get(), POLLIN, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR)
        throw bench::sysError("poll");
      int fd = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        continue; // EAGAIN after a spurious wake-up, or a client that left in the queue
      ++accepted;
      bench::setNoDelay(fd);
      bench::setTimeouts(fd, kSendTimeoutSeconds);
      std::thread([conn = Connection(bench::Fd(fd), delay, idleMs)]() mutable {
        conn.serve();
      }).detach();
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "bench_far: %s\n", e.what());
  }
  return 1;
}
