// A blocking SOCKS5 UDP client for loopback tests and benchmarks: the control connection with
// its UDP ASSOCIATE, and a UDP socket that sends and receives datagrams in the SOCKS5 UDP
// request header.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

namespace ostrel::testutil {

// The SOCKS5 address encoding of an IP literal (dotted IPv4 or IPv6 text) and a port.
inline std::string SocksAddr(const std::string& ip, int port) {
  std::string out;
  in_addr a4{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, ip.c_str(), &a4) == 1) {
    out.push_back(1);
    out.append(reinterpret_cast<const char*>(&a4), 4);
  } else if (::inet_pton(AF_INET6, ip.c_str(), &a6) == 1) {
    out.push_back(4);
    out.append(reinterpret_cast<const char*>(&a6), 16);
  } else {
    out.push_back(3);
    out.push_back(static_cast<char>(ip.size()));
    out.append(ip);
  }
  out.push_back(static_cast<char>((port >> 8) & 0xff));
  out.push_back(static_cast<char>(port & 0xff));
  return out;
}

class SocksUdpClient {
 public:
  // Associates over a control connection to the proxy at `proxyIp`:`proxyPort` and opens the
  // client's UDP socket on the same loopback family. Throws when the proxy is not reachable.
  SocksUdpClient(const std::string& proxyIp, int proxyPort) {
    v6_ = proxyIp.find(':') != std::string::npos;
    const int family = v6_ ? AF_INET6 : AF_INET;
    control_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage proxy = sockaddr(proxyIp, proxyPort);
    if (::connect(control_, reinterpret_cast<const ::sockaddr*>(&proxy), len()) != 0)
      throw std::runtime_error("cannot reach the proxy");
    std::string req{5, 1, 0, 5, 3, 0};
    req += SocksAddr(v6_ ? "::" : "0.0.0.0", 0);
    sendAll(req);
    const std::size_t replyLen = 2 + 4 + (v6_ ? 16 : 4) + 2;
    reply_ = readN(replyLen);
    if (reply_.size() != replyLen) throw std::runtime_error("no ASSOCIATE reply");
    reply_ = reply_.substr(2);  // past the method selection
    // The relay address of the reply: where datagrams go.
    const auto* p = reinterpret_cast<const std::uint8_t*>(reply_.data());
    relayPort_ = (p[reply_.size() - 2] << 8) | p[reply_.size() - 1];
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, p + 4, text, sizeof text);
    relay_ = sockaddr(text, relayPort_);
    udp_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage local = sockaddr(v6_ ? "::1" : "127.0.0.1", 0);
    ::bind(udp_, reinterpret_cast<const ::sockaddr*>(&local), len());
  }
  ~SocksUdpClient() {
    CloseControl();
    if (udp_ >= 0) ::close(udp_);
  }
  SocksUdpClient(const SocksUdpClient&) = delete;
  SocksUdpClient& operator=(const SocksUdpClient&) = delete;

  // The ASSOCIATE reply as received: 05 00 00, ATYP, address, port.
  const std::string& AssociateReply() const { return reply_; }
  int RelayPort() const { return relayPort_; }
  // The client's UDP source address as the proxy prints it ("ip:port", IPv6 in brackets).
  std::string SourceText() const {
    sockaddr_storage a{};
    socklen_t l = sizeof a;
    ::getsockname(udp_, reinterpret_cast<::sockaddr*>(&a), &l);
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET6) {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&a);
      ::inet_ntop(AF_INET6, &s6->sin6_addr, text, sizeof text);
      return "[" + std::string(text) + "]:" + std::to_string(ntohs(s6->sin6_port));
    }
    auto* s4 = reinterpret_cast<sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &s4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(s4->sin_port));
  }

  void CloseControl() {
    if (control_ >= 0) ::close(control_);
    control_ = -1;
  }

  // One datagram as it is, to the relay address.
  bool SendRaw(const std::string& datagram) {
    return ::sendto(udp_, datagram.data(), datagram.size(), 0, reinterpret_cast<const ::sockaddr*>(&relay_), len()) ==
           static_cast<ssize_t>(datagram.size());
  }
  // `payload` for the target `ip`:`port` with the given FRAG byte.
  bool SendTo(const std::string& ip, int port, const std::string& payload, int frag = 0) {
    return SendRaw(std::string{0, 0, static_cast<char>(frag)} + SocksAddr(ip, port) + payload);
  }
  // The next datagram from the relay as received, header included; none within `timeout`.
  std::optional<std::string> RecvRaw(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    pollfd p{udp_, POLLIN, 0};
    for (;;) {
      int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      break;
    }
    std::string buf(65536, '\0');
    ssize_t n = ::recv(udp_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }
  // The payload of the next datagram whose header names an IPv4 or IPv6 peer; `from` gets
  // that peer's encoding.
  std::optional<std::string> Recv(std::string* from = nullptr,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto raw = RecvRaw(timeout);
    if (!raw || raw->size() < 4) return std::nullopt;
    std::size_t addrLen = (*raw)[3] == 1 ? 7 : (*raw)[3] == 4 ? 19 : 0;
    if (addrLen == 0 || raw->size() < 3 + addrLen) return std::nullopt;
    if (from) *from = raw->substr(3, addrLen);
    return raw->substr(3 + addrLen);
  }

 private:
  sockaddr_storage sockaddr(const std::string& ip, int port) const {
    sockaddr_storage s{};
    if (v6_) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&s);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&s);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    }
    return s;
  }
  socklen_t len() const { return v6_ ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }
  void sendAll(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(control_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("control connection write failed");
      off += static_cast<std::size_t>(n);
    }
  }
  std::string readN(std::size_t n) {
    std::string out;
    char buf[64];
    while (out.size() < n) {
      pollfd p{control_, POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) break;
      ssize_t got = ::recv(control_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }

  bool v6_ = false;
  int control_ = -1;
  int udp_ = -1;
  int relayPort_ = 0;
  std::string reply_;
  sockaddr_storage relay_{};
};

}  // namespace ostrel::testutil
