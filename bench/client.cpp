// bench_client: the measuring end of the benchmark. Sends requests and opens CONNECT tunnels
// through a proxy (or plain connections when no proxy is given) and prints its figures as
// key=value pairs on one line, for bench/compare to read.
#include "BenchNet.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/epoll.h>

namespace {

constexpr const char *kUsage =
    "usage: bench_client [--proxy HOST:PORT] MODE ARGS\n"
    "  get URL                   one GET of http://HOST:PORT/PATH; prints bytes, MB/s\n"
    "  kept URL CLIENTS N        CLIENTS clients one after another, each N GETs on one kept\n"
    "                            connection; prints seconds and the connections it took\n"
    "  post URL BYTES            one POST of a BYTES body (Content-Length); prints MB/s\n"
    "  burst URL N ROUNDS        N GETs connected at once, ROUNDS times; the slowest in ms\n"
    "  hold URL N                opens N connections one after another, each holding a\n"
    "                            request head without its end; prints the slowest connect,\n"
    "                            waits for a line on stdin, then checks each is still open\n"
    "  pingpong TARGET N SIZE    N round trips of SIZE bytes to an echo server; median, p99 in us\n"
    "  bulk TARGET BYTES         pulls BYTES from a byte source; prints MB/s\n"
    "  idle TARGET N             opens N tunnels to an echo server, prints established=, waits\n"
    "                            for a line on stdin, then checks each answers\n"
    "  concurrent TARGET N       opens N tunnels at once, then checks each answers\n";

using Clock = std::chrono::steady_clock;
using bench::Fd;
using bench::HostPort;

constexpr int kIoTimeoutSeconds = 30;
constexpr size_t kReadSize = 256 * 1024;
constexpr size_t kMaxHeader = 64 * 1024;
constexpr size_t kPingSize = 64;
constexpr size_t kPostBlock = 1024 * 1024;
constexpr int kBurstRoundSeconds = 15;
constexpr int kHoldOpenSeconds = 150; // for all the connections of a hold
constexpr int kConnectSeconds = 10;   // for one of them: a SYN retried at 1, 3 and 7 s

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool isStatus200(const std::string &header) {
  // "HTTP/1.1 200 Connection established", or with no reason phrase at all
  return header.size() > 12 && header.compare(0, 7, "HTTP/1.") == 0 &&
         header.compare(8, 4, " 200") == 0 && (header[12] == ' ' || header[12] == '\r');
}

// Reads until the blank line that ends a reply header. Returns the header; bytes that arrived
// after it are left in `rest`.
std::string readHeader(int fd, std::string &rest) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      rest = buf.substr(end + 4);
      buf.resize(end + 4);
      return buf;
    }
    if (buf.size() > kMaxHeader)
      throw std::runtime_error("reply header too long");
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n == 0)
      throw std::runtime_error("connection closed before the reply header ended");
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw bench::sysError("recv");
    }
    buf.append(chunk, static_cast<size_t>(n));
  }
}

std::string connectRequest(const HostPort &target) {
  std::string authority = target.host + ":" + target.port;
  return "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
}

// A connected socket whose bytes reach target, through the proxy when there is one. Bytes the
// target sent right behind the proxy's reply are left in `early`.
Fd openTunnel(const std::optional<HostPort> &proxy, const HostPort &target, std::string &early) {
  early.clear();
  if (!proxy)
    return bench::connectTo(target, kIoTimeoutSeconds);
  Fd fd = bench::connectTo(*proxy, kIoTimeoutSeconds);
  bench::sendAll(fd.get(), connectRequest(target));
  std::string header = readHeader(fd.get(), early);
  if (!isStatus200(header))
    throw std::runtime_error("CONNECT refused: " + header.substr(0, header.find('\r')));
  return fd;
}

size_t recvSome(int fd, char *buf, size_t size) {
  for (;;) {
    ssize_t n = recv(fd, buf, size, 0);
    if (n >= 0)
      return static_cast<size_t>(n);
    if (errno != EINTR)
      throw bench::sysError("recv");
  }
}

std::optional<size_t> contentLength(const std::string &header) {
  std::string lower(header);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos)
    return std::nullopt;
  return std::stoull(lower.substr(at + 17));
}

// An http:// URL and where a request for it goes.
struct Target {
  std::string url;
  std::string authority; // HOST:PORT
  std::string path;
  std::optional<HostPort> proxy;

  Target(std::optional<HostPort> through, const std::string &text)
      : url(text), proxy(std::move(through)) {
    const std::string scheme = "http://";
    if (url.compare(0, scheme.size(), scheme) != 0)
      throw std::runtime_error("only http:// URLs: " + url);
    auto slash = url.find('/', scheme.size());
    authority = url.substr(scheme.size(), slash - scheme.size());
    path = slash == std::string::npos ? "/" : url.substr(slash);
  }

  // The address we connect to: the proxy, or else the origin.
  HostPort peer() const { return proxy ? *proxy : bench::parseHostPort(authority); }

  // The request line and Host line; a proxy is sent the absolute URL, an origin the path, as
  // clients do.
  std::string head(const std::string &method, const std::string &host) const {
    return method + " " + (proxy ? url : path) + " HTTP/1.1\r\nHost: " + host + "\r\n";
  }
};

// One GET; the body is read until its Content-Length, or until the server closes.
void get(const std::optional<HostPort> &proxy, const std::string &url) {
  Target target(proxy, url);
  auto start = Clock::now();
  Fd fd = bench::connectTo(target.peer(), kIoTimeoutSeconds);
  bench::sendAll(fd.get(), target.head("GET", target.authority) + "Connection: close\r\n\r\n");
  std::string body;
  std::string header = readHeader(fd.get(), body);
  if (!isStatus200(header))
    throw std::runtime_error("GET failed: " + header.substr(0, header.find('\r')));
  auto expected = contentLength(header);
  size_t total = body.size();
  std::vector<char> buf(kReadSize);
  while (!expected || total < *expected) {
    size_t n = recvSome(fd.get(), buf.data(), buf.size());
    if (n == 0)
      break;
    total += n;
  }
  double seconds = secondsSince(start);
  if (expected && total < *expected)
    throw std::runtime_error("body cut short at " + std::to_string(total) + " bytes");
  std::printf("bytes=%zu seconds=%.3f mbps=%.1f\n", total, seconds,
              static_cast<double>(total) / seconds / 1e6);
}

// GETs on one connection while the server keeps it, as curl with several URLs does.
class KeptClient {
public:
  explicit KeptClient(const Target &target)
      : target_(target), request_(target.head("GET", target.authority) + "\r\n") {}

  // One GET and its whole answer. A new connection is opened when there is none; a kept one
  // that turns out closed before any byte of the answer is replaced once.
  void get() {
    bool reused = fd_.valid();
    if (!reused)
      open();
    std::string header;
    if (!exchange(header)) {
      if (!reused)
        throw std::runtime_error("connection closed before the reply header");
      open();
      if (!exchange(header))
        throw std::runtime_error("connection closed before the reply header");
    }
    if (!isStatus200(header))
      throw std::runtime_error("GET failed: " + header.substr(0, header.find('\r')));
    auto expected = contentLength(header);
    size_t total = rest_.size();
    rest_.clear();
    while (!expected || total < *expected) {
      size_t n = recvSome(fd_.get(), buf_.data(), buf_.size());
      if (n == 0)
        break;
      total += n;
    }
    if (expected && total < *expected)
      throw std::runtime_error("body cut short at " + std::to_string(total) + " bytes");
    if (!expected || closes(header))
      fd_.reset(); // read to the close, or the server said it closes
  }

  size_t connections() const { return connections_; }

private:
  void open() {
    fd_ = bench::connectTo(target_.peer(), kIoTimeoutSeconds);
    bench::setNoDelay(fd_.get());
    ++connections_;
  }

  // Sends the request and reads the reply header; false when the connection was closed before
  // any of it came.
  bool exchange(std::string &header) {
    if (send(fd_.get(), request_.data(), request_.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request_.size())) {
      if (errno == EPIPE || errno == ECONNRESET)
        return false;
      throw bench::sysError("send");
    }
    std::string buf;
    for (;;) {
      auto end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        rest_ = buf.substr(end + 4);
        header = buf.substr(0, end + 4);
        return true;
      }
      if (buf.size() > kMaxHeader)
        throw std::runtime_error("reply header too long");
      ssize_t n = recv(fd_.get(), buf_.data(), buf_.size(), 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) {
        if (buf.empty())
          return false;
        throw std::runtime_error("connection closed inside the reply header");
      }
      if (n < 0) {
        if (errno == EINTR)
          continue;
        throw bench::sysError("recv");
      }
      buf.append(buf_.data(), static_cast<size_t>(n));
    }
  }

  // An HTTP/1.0 reply without keep-alive, or one that says "Connection: close".
  static bool closes(const std::string &header) {
    std::string lower(header);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto at = lower.find("\r\nconnection:");
    std::string connection =
        at == std::string::npos ? "" : lower.substr(at, lower.find("\r\n", at + 2) - at);
    if (connection.find("close") != std::string::npos)
      return true;
    return lower.compare(0, 8, "http/1.0") == 0 &&
           connection.find("keep-alive") == std::string::npos;
  }

  const Target &target_;
  std::string request_;
  Fd fd_;
  std::string rest_;
  std::vector<char> buf_ = std::vector<char>(kReadSize);
  size_t connections_ = 0;
};

// `clients` clients one after another, each sending `requests` GETs one after another on one
// connection (a new one only where the server closes it); timed from the first connect to the
// last answer's last byte.
void kept(const std::optional<HostPort> &proxy, const std::string &url, size_t clients,
          size_t requests) {
  Target target(proxy, url);
  size_t connections = 0;
  auto start = Clock::now();
  for (size_t c = 0; c < clients; ++c) {
    KeptClient client(target);
    for (size_t r = 0; r < requests; ++r)
      client.get();
    connections += client.connections();
  }
  double seconds = secondsSince(start);
  std::printf("seconds=%.4f requests=%zu connections=%zu\n", seconds, clients * requests,
              connections);
}

// The status line of a reply that came while we were still sending, for the error message.
std::string earlyReply(int fd) {
  try {
    std::string rest;
    std::string header = readHeader(fd, rest);
    return "answered " + header.substr(0, header.find('\r'));
  } catch (const std::exception &e) {
    return e.what();
  }
}

// One POST of `bytes` from memory, as fast as the peer takes them, then its reply. No
// "Expect: 100-continue": the body follows the head at once.
void post(const std::optional<HostPort> &proxy, const std::string &url, size_t bytes) {
  Target target(proxy, url);
  std::vector<char> block(kPostBlock);
  for (size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<char>(i * 7 + i / 251);

  auto start = Clock::now();
  Fd fd = bench::connectTo(target.peer(), kIoTimeoutSeconds);
  bench::sendAll(fd.get(), target.head("POST", target.authority) +
                               "Content-Type: application/octet-stream\r\nContent-Length: " +
                               std::to_string(bytes) + "\r\nConnection: close\r\n\r\n");
  size_t sent = 0;
  auto failed = [&](const std::string &why) {
    return std::runtime_error(why + " after " + std::to_string(sent) + " of " +
                              std::to_string(bytes) + " body bytes");
  };
  while (sent < bytes) {
    // Anything to read before the body is all out is an early answer or the close.
    pollfd p{fd.get(), POLLIN | POLLOUT, 0};
    int ready = poll(&p, 1, kIoTimeoutSeconds * 1000);
    if (ready < 0 && errno != EINTR)
      throw bench::sysError("poll");
    if (ready == 0)
      throw failed("no progress in " + std::to_string(kIoTimeoutSeconds) + " s");
    if (p.revents & (POLLIN | POLLERR | POLLHUP))
      throw failed(earlyReply(fd.get()));
    if (!(p.revents & POLLOUT))
      continue;
    size_t size = std::min(block.size(), bytes - sent);
    ssize_t n = send(fd.get(), block.data(), size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN)
        continue;
      std::string why = std::strerror(errno);
      throw failed("send: " + why + " (" + earlyReply(fd.get()) + ")");
    }
    sent += static_cast<size_t>(n);
  }
  std::string rest;
  std::string header = readHeader(fd.get(), rest);
  double seconds = secondsSince(start);
  if (!isStatus200(header))
    throw std::runtime_error("POST failed: " + header.substr(0, header.find('\r')));
  std::printf("bytes=%zu seconds=%.3f mbps=%.1f\n", bytes, seconds,
              static_cast<double>(bytes) / seconds / 1e6);
}

// Rounds of `count` GETs whose connects all start at once, as a page with many parts or many
// clients waking together make them. Each is timed from its connect() to the last byte of its
// answer; a round ends when all have settled or after kBurstRoundSeconds.
class Burst {
public:
  Burst(const Target &target, size_t count) : count_(count), epoll_(epoll_create1(EPOLL_CLOEXEC)) {
    if (!epoll_.valid())
      throw bench::sysError("epoll_create1");
    request_ = target.head("GET", target.authority) + "Connection: close\r\n\r\n";
    address_ = bench::resolve(target.peer(), addressLen_);
  }

  // One round; returns the slowest answer's milliseconds and adds to answered().
  double round() {
    requests_.clear();
    requests_.resize(count_);
    auto deadline = Clock::now() + std::chrono::seconds(kBurstRoundSeconds);
    size_t settled = 0;
    for (size_t i = 0; i < count_; ++i)
      if (!start(i))
        ++settled;
    double worst = 0;
    while (settled < count_ && Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      epoll_event events[256];
      int n =
          epoll_wait(epoll_.get(), events, 256, static_cast<int>(std::max<long>(left.count(), 1)));
      if (n < 0 && errno != EINTR)
        throw bench::sysError("epoll_wait");
      for (int e = 0; e < n; ++e) {
        Request &r = requests_[static_cast<size_t>(events[e].data.u64)];
        if (r.fd.valid() && !r.sent)
          sendRequest(r);
        else if (r.fd.valid())
          readAnswer(r);
        if (!r.fd.valid()) {
          ++settled;
          if (r.answered) {
            ++answered_;
            worst = std::max(worst, r.millis);
          }
        }
      }
    }
    for (Request &r : requests_)
      if (r.fd.valid())
        worst = std::max(worst, kBurstRoundSeconds * 1000.0); // unanswered in time
    return worst;
  }

  size_t answered() const { return answered_; }

private:
  struct Request {
    Fd fd;
    Clock::time_point start;
    bool sent = false;
    bool answered = false;
    double millis = 0;
    std::string in;
  };

  // False when the connect failed at once.
  bool start(size_t i) {
    Request &r = requests_[i];
    r.fd = Fd(::socket(address_.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!r.fd.valid())
      throw bench::sysError("socket");
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = i;
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, r.fd.get(), &ev) < 0)
      throw bench::sysError("epoll_ctl");
    r.start = Clock::now();
    if (::connect(r.fd.get(), reinterpret_cast<const sockaddr *>(&address_), addressLen_) < 0 &&
        errno != EINPROGRESS) {
      std::fprintf(stderr, "bench_client: connect: %s\n", std::strerror(errno));
      r.fd.reset();
      return false;
    }
    return true;
  }

  void sendRequest(Request &r) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(r.fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0 || send(r.fd.get(), request_.data(), request_.size(), MSG_NOSIGNAL) !=
                        static_cast<ssize_t>(request_.size())) {
      r.fd.reset();
      return;
    }
    r.sent = true;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<uint64_t>(&r - requests_.data());
    epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, r.fd.get(), &ev);
  }

  // Ends the request (closes it) once the whole answer is in, or the connection failed.
  void readAnswer(Request &r) {
    char buf[4096];
    ssize_t n = recv(r.fd.get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
      return;
    if (n > 0)
      r.in.append(buf, static_cast<size_t>(n));
    auto end = r.in.find("\r\n\r\n");
    bool closed = n <= 0;
    if (end == std::string::npos) {
      if (closed || r.in.size() > kMaxHeader)
        r.fd.reset();
      return;
    }
    std::string header = r.in.substr(0, end + 4);
    auto expected = contentLength(header);
    size_t body = r.in.size() - header.size();
    bool complete = expected ? body >= *expected : closed;
    if (!complete && !closed)
      return;
    r.millis = secondsSince(r.start) * 1e3;
    r.answered = complete && isStatus200(header);
    r.fd.reset();
  }

  size_t count_;
  Fd epoll_;
  std::string request_;
  sockaddr_storage address_{};
  socklen_t addressLen_ = 0;
  std::vector<Request> requests_;
  size_t answered_ = 0;
};

void burst(const std::optional<HostPort> &proxy, const std::string &url, size_t count,
           size_t rounds) {
  Burst b(Target(proxy, url), count);
  double worst = 0;
  for (size_t i = 0; i < rounds; ++i) {
    if (i > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the last round's closes
    worst = std::max(worst, b.round());
  }
  std::printf("requests=%zu answered=%zu worst_ms=%.1f\n", count * rounds, b.answered(), worst);
}

// Connections opened one after another, each left holding a request head without its end, as
// slow clients and idle browser connections do. The slowest connect() (to established) is what
// a new client waits for the proxy to accept it while the others are held.
void hold(const std::optional<HostPort> &proxy, const std::string &url, size_t count) {
  Target target(proxy, url);
  const std::string partial = target.head("GET", "x");
  socklen_t addressLen = 0;
  sockaddr_storage address = bench::resolve(target.peer(), addressLen);
  std::vector<Fd> held;
  held.reserve(count);
  double worst = 0;
  size_t failed = 0;
  auto started = Clock::now();
  auto deadline = started + std::chrono::seconds(kHoldOpenSeconds);
  while (held.size() + failed < count && Clock::now() < deadline) {
    Fd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid())
      throw bench::sysError("socket");
    auto start = Clock::now();
    int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), addressLen);
    int err = rc < 0 ? errno : 0;
    if (err == EINPROGRESS) {
      pollfd p{fd.get(), POLLOUT, 0};
      if (poll(&p, 1, kConnectSeconds * 1000) == 1) {
        socklen_t len = sizeof err;
        getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      } else {
        err = ETIMEDOUT;
      }
    }
    worst = std::max(worst, secondsSince(start) * 1e3);
    if (err != 0 || send(fd.get(), partial.data(), partial.size(), MSG_NOSIGNAL) !=
                        static_cast<ssize_t>(partial.size())) {
      if (failed++ == 0)
        std::fprintf(stderr, "bench_client: connection %zu: %s\n", held.size() + 1,
                     std::strerror(err != 0 ? err : errno));
      continue;
    }
    held.push_back(std::move(fd));
  }
  std::printf("held=%zu failed=%zu worst_connect_ms=%.1f seconds=%.1f\n", held.size(), failed,
              worst, secondsSince(started));
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line); // the driver reads the proxy's memory meanwhile
  // A held connection is still open when the proxy has neither answered nor closed it.
  std::vector<pollfd> polls;
  for (const Fd &fd : held)
    polls.push_back({fd.get(), POLLIN, 0});
  poll(polls.data(), polls.size(), 0);
  auto open = std::count_if(polls.begin(), polls.end(), [](const pollfd &p) {
    return (p.revents & (POLLIN | POLLERR | POLLHUP)) == 0;
  });
  std::printf("open=%zu\n", static_cast<size_t>(open));
}

void pingpong(const std::optional<HostPort> &proxy, const HostPort &target, size_t count,
              size_t size) {
  std::string early;
  Fd fd = openTunnel(proxy, target, early);
  bench::setNoDelay(fd.get());
  std::string payload(size, 'p');
  std::string echoed(size, '\0');
  auto roundTrip = [&] {
    auto start = Clock::now();
    bench::sendAll(fd.get(), payload);
    for (size_t got = 0; got < size;) {
      size_t n = recvSome(fd.get(), echoed.data() + got, size - got);
      if (n == 0)
        throw std::runtime_error("tunnel closed during a round trip");
      got += n;
    }
    if (echoed != payload)
      throw std::runtime_error("echo differs from what was sent");
    return secondsSince(start) * 1e6;
  };
  // The first trips pay for lazy allocation along the path; they are not what we measure.
  for (size_t i = 0; i < count / 10; ++i)
    roundTrip();
  std::vector<double> micros(count);
  for (double &m : micros)
    m = roundTrip();
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<size_t>(q * double(count - 1))]; };
  std::printf("count=%zu median_us=%.1f p99_us=%.1f\n", count, at(0.5), at(0.99));
}

void bulk(const std::optional<HostPort> &proxy, const HostPort &target, size_t bytes) {
  std::string early;
  Fd fd = openTunnel(proxy, target, early);
  auto start = Clock::now();
  size_t total = early.size();
  std::vector<char> buf(kReadSize);
  while (total < bytes) {
    size_t n = recvSome(fd.get(), buf.data(), buf.size());
    if (n == 0)
      throw std::runtime_error("tunnel closed after " + std::to_string(total) + " bytes");
    total += n;
  }
  double seconds = secondsSince(start);
  std::printf("bytes=%zu seconds=%.3f mbps=%.1f\n", total, seconds,
              static_cast<double>(total) / seconds / 1e6);
}

// Many tunnels at once on one epoll set. Handshakes are started a window at a time so the
// proxy's listen backlog is not flooded (a dropped SYN costs a one-second retransmit). Only
// tunnels that wait for something are in the epoll set, so a settled one cannot spin the loop.
class TunnelSet {
public:
  TunnelSet(std::optional<HostPort> proxy, HostPort target)
      : proxy_(std::move(proxy)), target_(std::move(target)), epoll_(epoll_create1(EPOLL_CLOEXEC)) {
    if (!epoll_.valid())
      throw bench::sysError("epoll_create1");
    address_ = bench::resolve(proxy_ ? *proxy_ : target_, addressLen_);
  }

  // Opens count tunnels; returns how many are open when all have settled or time is up.
  size_t open(size_t count, std::chrono::seconds limit) {
    tunnels_.resize(count);
    auto deadline = Clock::now() + limit;
    size_t started = 0;
    size_t settled = 0;
    while (settled < count && Clock::now() < deadline) {
      while (started < count && started - settled < kWindow)
        start(started++);
      for (size_t i : wait(deadline)) {
        Tunnel &t = tunnels_[i];
        if (t.state == State::Connecting)
          connected(t);
        else if (t.state == State::AwaitingReply)
          readReply(t);
        if (t.state == State::Open || t.state == State::Failed)
          ++settled;
      }
    }
    return countIn(State::Open);
  }

  // Sends a ping down every open tunnel and waits for the echoes; returns how many came back.
  size_t ping(std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    size_t waiting = 0;
    for (Tunnel &t : tunnels_) {
      if (t.state != State::Open)
        continue;
      t.in.clear();
      if (send(t.fd.get(), kPing, kPingSize, MSG_NOSIGNAL) != static_cast<ssize_t>(kPingSize)) {
        fail(t);
        continue;
      }
      t.state = State::AwaitingEcho;
      watch(t, EPOLLIN);
      ++waiting;
    }
    while (waiting > 0 && Clock::now() < deadline) {
      for (size_t i : wait(deadline)) {
        Tunnel &t = tunnels_[i];
        if (!readInto(t)) {
          fail(t);
          --waiting;
        } else if (t.in.size() >= kPingSize) {
          if (t.in.compare(0, kPingSize, kPing, kPingSize) == 0)
            settle(t);
          else
            fail(t);
          --waiting;
        }
      }
    }
    return countIn(State::Open);
  }

private:
  enum class State { Idle, Connecting, AwaitingReply, Open, AwaitingEcho, Failed };
  struct Tunnel {
    Fd fd;
    State state = State::Idle;
    std::string in;
  };
  static constexpr size_t kWindow = 128;
  static constexpr const char *kPing =
      "ping-ping-ping-ping-ping-ping-ping-ping-ping-ping-ping-ping-ping!";

  void start(size_t i) {
    Tunnel &t = tunnels_[i];
    t.fd = Fd(::socket(address_.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    t.state = State::Connecting;
    if (!t.fd.valid() ||
        (::connect(t.fd.get(), reinterpret_cast<const sockaddr *>(&address_), addressLen_) < 0 &&
         errno != EINPROGRESS)) {
      std::fprintf(stderr, "bench_client: connect: %s\n", std::strerror(errno));
      fail(t);
      immediate_.push_back(i); // settled through the next wait()
      return;
    }
    watch(t, EPOLLOUT);
  }

  void connected(Tunnel &t) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(t.fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      fail(t);
      return;
    }
    if (!proxy_) {
      settle(t);
      return;
    }
    std::string request = connectRequest(target_);
    if (send(t.fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      fail(t);
      return;
    }
    t.state = State::AwaitingReply;
    watch(t, EPOLLIN);
  }

  void readReply(Tunnel &t) {
    if (!readInto(t)) {
      fail(t);
      return;
    }
    auto end = t.in.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (t.in.size() > kMaxHeader)
        fail(t);
      return;
    }
    // An echo server says nothing first, so anything behind the header is wrong too.
    if (!isStatus200(t.in) || t.in.size() != end + 4)
      fail(t);
    else
      settle(t);
  }

  // Appends what is waiting; false when the peer has closed or failed.
  bool readInto(Tunnel &t) {
    char buf[4096];
    ssize_t n = recv(t.fd.get(), buf, sizeof buf, 0);
    if (n > 0)
      t.in.append(buf, static_cast<size_t>(n));
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
  }

  void settle(Tunnel &t) {
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, t.fd.get(), nullptr);
    t.in.clear();
    t.state = State::Open;
  }

  void fail(Tunnel &t) {
    t.fd.reset(); // closing also leaves the epoll set
    t.state = State::Failed;
  }

  // Adds the tunnel to the epoll set, or changes what it waits for.
  void watch(Tunnel &t, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = static_cast<uint64_t>(&t - tunnels_.data());
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, t.fd.get(), &ev) < 0 &&
        epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, t.fd.get(), &ev) < 0)
      throw bench::sysError("epoll_ctl");
  }

  std::vector<size_t> wait(Clock::time_point deadline) {
    std::vector<size_t> ready;
    ready.swap(immediate_);
    if (!ready.empty())
      return ready;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    epoll_event events[512];
    int n =
        epoll_wait(epoll_.get(), events, 512, static_cast<int>(std::max<long>(left.count(), 0)));
    for (int i = 0; i < n; ++i)
      ready.push_back(static_cast<size_t>(events[i].data.u64));
    return ready;
  }

  size_t countIn(State s) const {
    return static_cast<size_t>(std::count_if(tunnels_.begin(), tunnels_.end(),
                                             [s](const Tunnel &t) { return t.state == s; }));
  }

  std::optional<HostPort> proxy_;
  HostPort target_;
  Fd epoll_;
  sockaddr_storage address_{};
  socklen_t addressLen_ = 0;
  std::vector<Tunnel> tunnels_;
  std::vector<size_t> immediate_;
};

void idle(const std::optional<HostPort> &proxy, const HostPort &target, size_t count) {
  TunnelSet set(proxy, target);
  size_t established = set.open(count, std::chrono::seconds(90));
  std::printf("established=%zu\n", established);
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line); // the driver reads the proxy's memory meanwhile
  std::printf("answered=%zu\n", set.ping(std::chrono::seconds(30)));
}

void concurrent(const std::optional<HostPort> &proxy, const HostPort &target, size_t count) {
  TunnelSet set(proxy, target);
  size_t established = set.open(count, std::chrono::seconds(90));
  size_t answered = set.ping(std::chrono::seconds(30));
  std::printf("established=%zu answered=%zu\n", established, answered);
}

size_t number(const char *text) { return static_cast<size_t>(std::stoull(text)); }

} // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    bench::raiseFileLimit();
    std::optional<HostPort> proxy;
    if (args.size() >= 2 && args[0] == "--proxy") {
      proxy = bench::parseHostPort(args[1]);
      args.erase(args.begin(), args.begin() + 2);
    }
    const std::string mode = args.empty() ? "" : args[0];
    if (mode == "get" && args.size() == 2)
      get(proxy, args[1]);
    else if (mode == "kept" && args.size() == 4)
      kept(proxy, args[1], number(args[2].c_str()), number(args[3].c_str()));
    else if (mode == "post" && args.size() == 3)
      post(proxy, args[1], number(args[2].c_str()));
    else if (mode == "burst" && args.size() == 4)
      burst(proxy, args[1], number(args[2].c_str()), number(args[3].c_str()));
    else if (mode == "hold" && args.size() == 3)
      hold(proxy, args[1], number(args[2].c_str()));
    else if (mode == "pingpong" && args.size() == 4)
      pingpong(proxy, bench::parseHostPort(args[1]), number(args[2].c_str()),
               number(args[3].c_str()));
    else if (mode == "bulk" && args.size() == 3)
      bulk(proxy, bench::parseHostPort(args[1]), number(args[2].c_str()));
    else if (mode == "idle" && args.size() == 3)
      idle(proxy, bench::parseHostPort(args[1]), number(args[2].c_str()));
    else if (mode == "concurrent" && args.size() == 3)
      concurrent(proxy, bench::parseHostPort(args[1]), number(args[2].c_str()));
    else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  } catch (const std::exception &e) {
    std::fprintf(stderr, "bench_client: %s\n", e.what());
    return 1;
  }
}
