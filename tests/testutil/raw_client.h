// Test helpers: a blocking loopback TCP client with time-outs, byte helpers, and waiting for
// a condition with a generous deadline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>

#include "testutil/wait.h"

namespace ostrel::testutil {

inline std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

inline std::string PortBytes(int port) { return Bytes({(port >> 8) & 0xff, port & 0xff}); }

class RawClient {
 public:
  RawClient() = default;
  explicit RawClient(int port) { Connect(port); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  RawClient(RawClient&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  static RawClient FromFd(int fd) {
    RawClient c;
    c.fd_ = fd;
    return c;
  }
  ~RawClient() { Close(); }

  bool Connect(int port) {
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool Send(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Closes with a reset instead of a clean end.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Reads exactly n bytes; returns fewer when the stream ends or the time-out passes.
  std::string Read(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    while (out.size() < n) {
      if (!waitReadable(deadline)) break;
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  // Reads until the peer ends the stream (true) or the time-out passes (false).
  bool ReadToEnd(std::string& out, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    for (;;) {
      if (!waitReadable(deadline)) return false;
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got == 0) return true;
      if (got < 0) return errno == ECONNRESET;
      out.append(buf, static_cast<std::size_t>(got));
    }
  }
  // True when the peer ended the stream (or reset it) within the time-out with no data.
  bool ClosedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::string rest;
    return ReadToEnd(rest, timeout) && rest.empty();
  }
  int fd() const { return fd_; }

 private:
  bool waitReadable(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }
  int fd_ = -1;
};

// A blocking loopback listener.
class RawListener {
 public:
  RawListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RawListener() { ::close(fd_); }
  int port() const { return port_; }
  // The next connection, or a closed client when none arrives within the time-out.
  RawClient Accept(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return RawClient();
    return RawClient::FromFd(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// SOCKS5 bytes.
inline std::string Greeting() { return Bytes({5, 1, 0}); }
inline std::string ConnectIPv4(int a, int b, int c, int d, int port) {
  return Bytes({5, 1, 0, 1, a, b, c, d}) + PortBytes(port);
}
inline std::string ConnectName(const std::string& host, int port) {
  return Bytes({5, 1, 0, 3, static_cast<int>(host.size())}) + host + PortBytes(port);
}
inline std::string ConnectReply() { return Bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}); }

}  // namespace ostrel::testutil
