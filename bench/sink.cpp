// bench_sink [PORT]: upload origin on 127.0.0.1 for the upload rows of the benchmark. Reads a
// request's head, then its whole body, framed by Content-Length or chunked, and drops the
// bytes; only then answers "200 OK" with an empty body and closes. A body cut short or framed
// badly gets no answer, only the close, so a 200 means every byte arrived. One thread, one
// epoll set. Prints "port N" once listening and runs until killed.
#include "EpollServer.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

constexpr size_t kReadSize = 256 * 1024;
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxLine = 4096; // a chunk-size line or a trailer
constexpr int kReadsPerWake = 16;
constexpr std::string_view kAnswer = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The value of a header line in a lowered head ("\r\nname:" up to its CR), trimmed.
std::optional<std::string_view> headerValue(std::string_view head, std::string_view name) {
  std::string key = "\r\n" + std::string(name) + ":";
  auto at = head.find(key);
  if (at == std::string_view::npos)
    return std::nullopt;
  auto start = at + key.size();
  auto end = head.find("\r\n", start);
  std::string_view value = head.substr(start, end - start);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
    value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
    value.remove_suffix(1);
  return value;
}

// How the rest of a connection's bytes are read.
enum class Phase {
  Head,      // up to the empty line
  Counted,   // `left` bytes of a Content-Length body
  ChunkSize, // a chunk-size line
  ChunkData, // `left` bytes of chunk data, then its CRLF
  ChunkEnd,  // the CRLF behind a chunk's data
  Trailers,  // trailer lines up to the empty one
  Draining,  // answered and shut for writing; reading until the peer closes
};

struct Connection {
  bench::Fd fd;
  Phase phase = Phase::Head;
  std::string line; // the head, or the current chunk-size or trailer line
  uint64_t left = 0;
};

class Sink : public bench::EpollServer {
public:
  using EpollServer::EpollServer;

private:
  void adopt(bench::Fd client) override {
    int fd = client.get();
    connections_[fd].fd = std::move(client);
    watch(fd, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD);
  }

  void serve(int fd, uint32_t) override {
    auto it = connections_.find(fd);
    if (it == connections_.end())
      return;
    if (!readAll(it->second))
      connections_.erase(it); // closing the fd also drops it from the epoll set
  }

  // Reads what is waiting, a bounded number of times so that one busy upload cannot keep the
  // others waiting (the level-triggered set wakes us again); false once the connection is done
  // with.
  bool readAll(Connection &c) {
    for (int reads = 0; reads < kReadsPerWake; ++reads) {
      ssize_t n = recv(c.fd.get(), buffer_.data(), buffer_.size(), 0);
      if (n == 0)
        return false;
      if (n < 0)
        return errno == EAGAIN || errno == EINTR;
      if (c.phase == Phase::Draining)
        continue;
      if (!consume(c, std::string_view(buffer_.data(), static_cast<size_t>(n))))
        return false;
    }
    return true;
  }

  // Moves through the request; false on a framing error (the close, and no answer).
  bool consume(Connection &c, std::string_view data) {
    while (!data.empty() && c.phase != Phase::Draining) {
      switch (c.phase) {
      case Phase::Counted:
      case Phase::ChunkData: {
        auto take = static_cast<size_t>(std::min<uint64_t>(c.left, data.size()));
        data.remove_prefix(take);
        c.left -= take;
        if (c.left == 0) {
          if (c.phase == Phase::Counted)
            answer(c);
          else
            c.phase = Phase::ChunkEnd;
        }
        break;
      }
      case Phase::Head:
      case Phase::ChunkSize:
      case Phase::ChunkEnd:
      case Phase::Trailers: {
        auto lf = data.find('\n');
        c.line.append(data.substr(0, lf == std::string_view::npos ? data.size() : lf + 1));
        data.remove_prefix(lf == std::string_view::npos ? data.size() : lf + 1);
        if (c.line.size() > (c.phase == Phase::Head ? kMaxHead : kMaxLine))
          return false;
        if (lf == std::string_view::npos)
          break;
        if (!lineDone(c))
          return false;
        break;
      }
      case Phase::Draining:
        break;
      }
    }
    return true;
  }

  // c.line ends with a LF: acts on it. False when it cannot be what the phase expects.
  bool lineDone(Connection &c) {
    std::string_view line = c.line;
    switch (c.phase) {
    case Phase::Head:
      if (line.size() < 4 || line.substr(line.size() - 4) != "\r\n\r\n")
        return true; // the head goes on
      if (!startBody(c))
        return false;
      break;
    case Phase::ChunkSize: {
      // The line ends with a LF, so the search always stops; extensions are skipped.
      auto end = line.find_first_of("; \t\r\n");
      uint64_t size = 0;
      auto [ptr, ec] = std::from_chars(line.data(), line.data() + end, size, 16);
      if (end == 0 || ec != std::errc() || ptr != line.data() + end)
        return false;
      c.left = size;
      c.phase = size == 0 ? Phase::Trailers : Phase::ChunkData;
      break;
    }
    case Phase::ChunkEnd:
      if (line != "\r\n")
        return false;
      c.phase = Phase::ChunkSize;
      break;
    case Phase::Trailers:
      if (line == "\r\n")
        answer(c);
      break;
    default:
      break;
    }
    c.line.clear();
    return true;
  }

  // The head is in c.line: reads its framing. False for one we do not take.
  bool startBody(Connection &c) {
    std::string head = lowered(c.line);
    auto encoding = headerValue(head, "transfer-encoding");
    auto length = headerValue(head, "content-length");
    if (encoding) {
      if (*encoding != "chunked")
        return false;
      c.phase = Phase::ChunkSize;
    } else if (length) {
      auto [ptr, ec] = std::from_chars(length->data(), length->data() + length->size(), c.left);
      if (length->empty() || ec != std::errc() || ptr != length->data() + length->size())
        return false;
      c.phase = Phase::Counted;
      if (c.left == 0)
        answer(c);
    } else {
      answer(c); // no body
    }
    return true;
  }

  // The answer fits any socket buffer. Shutting our side, not closing: unread bytes at a
  // close would reset the connection and could destroy the answer before it is read.
  void answer(Connection &c) {
    send(c.fd.get(), kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
    shutdown(c.fd.get(), SHUT_WR);
    c.phase = Phase::Draining;
    c.line.clear();
  }

  std::vector<char> buffer_ = std::vector<char>(kReadSize);
  std::unordered_map<int, Connection> connections_;
};

} // namespace

int main(int argc, char **argv) { return bench::serveMain<Sink>("bench_sink", argc, argv); }
