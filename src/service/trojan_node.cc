/*
 * Runs a TLS proxy node. An accept loop on the listener's strand hands each accepted socket,
 * according to the current mode, to one of three places: a stall list, an immediate reset, or a
 * Session served by its own coroutine on a fresh strand. Serve reads the TLS handshake and request
 * header under one timer, then relays either a TCP stream to the resolved target or length-framed
 * IPv4 datagrams over a UDP socket. AcceptLoop and the handlers posted by Start, Stop and SetMode
 * hold State by shared_ptr. The mutex guards only the session list, the stall list and the stopped
 * flag. Acceptor changes are posted to the listener's strand instead of being made directly.
 */
#include "service/trojan_node.h"

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <list>
#include <mutex>
#include <stdexcept>
#include <unordered_set>

#include "proxy/trojan/tls.h"
#include "proxy/tunnel/metadata.h"

namespace ostrel::service {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Completion token that yields (error_code, result...) tuples instead of throwing, so each failure
// is checked inline.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
// Per-direction relay buffer of 128 * 1024 = 131072 bytes, allocated once per direction in each
// CONNECT session.
constexpr std::size_t kRelayBuffer = 128 * 1024;
// Length of a hex password hash in the header; with its CRLF the header line is 58 bytes, read in
// one call.
constexpr std::size_t kHashSize = 56;

// One client connection and what it opened.
struct Session {
  // The target and UDP sockets are built on the accepted socket's executor, which the accept loop
  // made a fresh strand, so a session's I/O and CloseAll share one serialised executor.
  explicit Session(tcp::socket socket, std::shared_ptr<asio::ssl::context> ctx)
      : ex(socket.get_executor()),
        tls(std::make_unique<trojan::TLSConn>(std::move(socket), std::move(ctx), trojan::TLSConn::Role::Server)),
        target(ex),
        udp4(ex) {}

  // On the session's executor only.
  void CloseAll() {
    // Close errors are discarded because CloseAll can run several times on one session: from a
    // relay direction, from Serve's end and from Stop.
    boost::system::error_code ec;
    tls->Close();
    target.close(ec);
    udp4.close(ec);
  }

  asio::any_io_executor ex;
  std::unique_ptr<trojan::TLSConn> tls;
  tcp::socket target;
  // Opened only for UDP ASSOCIATE; it stays closed for CONNECT sessions.
  udp::socket udp4;
};

// ok is set only after every header field and the trailing CRLF were read and the command is
// CONNECT or UDP ASSOCIATE.
struct Request {
  bool ok = false;
  std::uint8_t command = 0;
  tunnel::Address address;
};

std::string EndpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

struct TrojanNode::State : std::enable_shared_from_this<TrojanNode::State> {
  State(asio::any_io_executor executor, TrojanNodeOptions opts)
      : ex(executor),
        strand(asio::make_strand(executor)),
        ctx(std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server)),
        acceptor(strand),
        options(std::move(opts)),
        hashes(options.hashes.begin(), options.hashes.end()) {}

  asio::any_io_executor ex;
  asio::any_io_executor strand;  // the listener's
  std::shared_ptr<asio::ssl::context> ctx;
  tcp::acceptor acceptor;
  // Holds the parsed address before Listen and the real bound endpoint after it, so a requested
  // port 0 reads back the chosen port and a relisten after Refuse reuses that port.
  tcp::endpoint bound;
  TrojanNodeOptions options;
  // Built once from the options for constant-time lookup of the header hash; never changed
  // afterwards.
  std::unordered_set<std::string> hashes;
  // Read by the accept loop for each accepted connection; written from any thread by SetMode.
  std::atomic<Mode> mode{Mode::Serve};
  std::atomic<std::size_t> accepted{0}, connects{0}, packets{0};

  std::mutex mu;  // guards the lists below
  // Makes Stop's closing work run once; later calls, including the destructor's, return early.
  bool stopped = false;
  // Weak, so a finished session is freed when its coroutine drops it; expired entries are pruned
  // on each new accept.
  std::list<std::weak_ptr<Session>> sessions;
  // Stalled sockets are owned here and stay open, never read, until Stop closes them.
  std::list<std::shared_ptr<tcp::socket>> stalled;

  // Throws on any failure; runs from the constructor and again on the strand when leaving Refuse
  // mode.
  void Listen() {
    acceptor.open(bound.protocol());
    // Lets the same port be bound again after Refuse closed the acceptor while earlier connections
    // on it may still linger.
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(bound);
    acceptor.listen();
    bound = acceptor.local_endpoint();
  }

  bool Resolve(const tunnel::Address& a, asio::ip::address& out) const {
    if (a.AddressType == tunnel::AtypIPv4 || a.AddressType == tunnel::AtypIPv6) {
      auto b = a.IP.To16();
      asio::ip::address_v6::bytes_type bytes;
      std::copy(b.begin(), b.end(), bytes.begin());
      auto v6 = asio::ip::make_address_v6(bytes);
      out = v6.is_v4_mapped() ? asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, v6))
                              : asio::ip::address(v6);
      return true;
    }
    auto it = options.hosts.find(a.DomainName);
    if (it == options.hosts.end()) return false;
    boost::system::error_code ec;
    out = asio::ip::make_address(it->second, ec);
    return !ec;
  }

  asio::awaitable<void> AcceptLoop();
  asio::awaitable<void> Serve(std::shared_ptr<Session> s);
  asio::awaitable<Request> ReadRequest(Session& s);
  asio::awaitable<void> RelayConnect(std::shared_ptr<Session> s, const tunnel::Address& target);
  asio::awaitable<void> RelayPacket(std::shared_ptr<Session> s);
};

// Each accepted socket gets its own new strand. An accept error ends the loop only once the
// acceptor is closed by Stop or Refuse; other errors just retry.
asio::awaitable<void> TrojanNode::State::AcceptLoop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ex), kUse);
    if (ec) {
      if (!acceptor.is_open()) co_return;
      continue;
    }
    // Counts every accepted connection, including ones that are then stalled or reset.
    ++accepted;
    switch (mode.load()) {
      case Mode::Stall: {
        std::lock_guard lk(mu);
        stalled.push_back(std::make_shared<tcp::socket>(std::move(socket)));
        break;
      }
      case Mode::Reset: {
        boost::system::error_code ignored;
        // Linger on with zero timeout makes close send a TCP RST instead of a normal FIN.
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
        break;
      }
      default: {
        auto s = std::make_shared<Session>(std::move(socket), ctx);
        {
          std::lock_guard lk(mu);
          sessions.remove_if([](const std::weak_ptr<Session>& w) { return w.expired(); });
          sessions.push_back(s);
        }
        // Serve runs detached on the session's strand; the shared_ptr it holds keeps the Session
        // alive until both relay directions finish.
        asio::co_spawn(s->ex, Serve(s), asio::detached);
      }
    }
  }
}

// Reads in wire order: handshake, hash plus CRLF, one command byte, the address, then a closing
// CRLF. Any read error, bad CRLF or unknown hash returns with ok false, so Serve closes without
// any reply.
asio::awaitable<Request> TrojanNode::State::ReadRequest(Session& s) {
  Request req;
  if (co_await s.tls->Handshake()) co_return req;
  std::array<char, kHashSize + 2> hash;
  if (co_await s.tls->ReadFull(asio::buffer(hash))) co_return req;
  if (hash[kHashSize] != '\r' || hash[kHashSize + 1] != '\n') co_return req;
  if (!hashes.count(std::string(hash.data(), kHashSize))) co_return req;
  if (co_await s.tls->ReadFull(asio::buffer(&req.command, 1))) co_return req;
  if (co_await req.address.ReadFrom(*s.tls)) co_return req;
  std::array<char, 2> crlf;
  if (co_await s.tls->ReadFull(asio::buffer(crlf)) || crlf[0] != '\r' || crlf[1] != '\n') co_return req;
  req.ok = req.command == tunnel::CommandConnect || req.command == tunnel::CommandUDPAssociate;
  co_return req;
}

asio::awaitable<void> TrojanNode::State::Serve(std::shared_ptr<Session> s) {
  asio::steady_timer timer(s->ex);
  timer.expires_after(options.handshakeTimeout);
  // One timer covers the handshake and the whole header; whichever finishes first cancels the
  // other, and index 1 means the timer won.
  auto got = co_await (ReadRequest(*s) || timer.async_wait(kUse));
  if (got.index() == 1 || !std::get<0>(got).ok) {
    s->CloseAll();
    co_return;
  }
  Request req = std::move(std::get<0>(got));
  if (req.command == tunnel::CommandConnect) {
    // Counted only after a valid header, unlike accepted.
    ++connects;
    co_await RelayConnect(s, req.address);
  } else {
    ++packets;
    co_await RelayPacket(s);
  }
  s->CloseAll();
}

// An unresolvable target, a failed connect or a connect timeout returns without relaying; Serve
// then closes the session.
asio::awaitable<void> TrojanNode::State::RelayConnect(std::shared_ptr<Session> s, const tunnel::Address& address) {
  asio::ip::address ip;
  if (!Resolve(address, ip)) co_return;
  tcp::endpoint ep(ip, static_cast<unsigned short>(address.Port));
  asio::steady_timer timer(s->ex);
  timer.expires_after(options.connectTimeout);
  auto connected = co_await (s->target.async_connect(ep, kUse) || timer.async_wait(kUse));
  if (connected.index() == 1 || std::get<0>(std::get<0>(connected))) co_return;
  boost::system::error_code ignored;
  // Disables Nagle so small relayed writes leave at once.
  s->target.set_option(tcp::no_delay(true), ignored);

  // Client to target. A clean end from the client half-closes the target's sending side so the
  // target can still answer; any other error closes everything, which also ends down.
  auto up = [](Session& s) -> asio::awaitable<void> {
    std::unique_ptr<char[]> buf(new char[kRelayBuffer]);
    for (;;) {
      auto r = co_await s.tls->Read(asio::buffer(buf.get(), kRelayBuffer));
      if (r.err) {
        boost::system::error_code ec;
        if (r.err.IsEof()) {
          s.target.shutdown(tcp::socket::shutdown_send, ec);
        } else {
          s.CloseAll();
        }
        co_return;
      }
      auto [ec, n] = co_await asio::async_write(s.target, asio::buffer(buf.get(), r.n), kUse);
      if (ec) {
        s.CloseAll();
        co_return;
      }
    }
  };
  // Target to client. Bytes returned together with an error are written first; eof becomes a TLS
  // write close, other errors close everything.
  auto down = [](Session& s) -> asio::awaitable<void> {
    std::unique_ptr<char[]> buf(new char[kRelayBuffer]);
    for (;;) {
      auto [ec, n] = co_await s.target.async_read_some(asio::buffer(buf.get(), kRelayBuffer), kUse);
      if (n > 0) {
        auto w = co_await s.tls->Write(asio::buffer(buf.get(), n));
        if (w.err) {
          s.CloseAll();
          co_return;
        }
      }
      if (ec) {
        if (ec == asio::error::eof) {
          s.tls->CloseWrite();
        } else {
          s.CloseAll();
        }
        co_return;
      }
    }
  };
  // Waits until both directions have ended; a half-close in one direction leaves the other
  // running.
  co_await (up(*s) && down(*s));
}

// Serves IPv4 only: the UDP socket is IPv4, datagrams to unresolvable or non-IPv4 targets are
// dropped, and replies carry an IPv4 address.
asio::awaitable<void> TrojanNode::State::RelayPacket(std::shared_ptr<Session> s) {
  boost::system::error_code ec;
  s->udp4.open(udp::v4(), ec);
  if (ec) co_return;
  auto up = [this](Session& s) -> asio::awaitable<void> {
    std::string payload;
    for (;;) {
      tunnel::Address addr;
      std::array<std::uint8_t, 4> lenCrlf;
      // A client frame is address, 2-byte big-endian length, CRLF, then the payload.
      if (co_await addr.ReadFrom(*s.tls) || co_await s.tls->ReadFull(asio::buffer(lenCrlf)) || lenCrlf[2] != '\r' ||
          lenCrlf[3] != '\n') {
        break;
      }
      // Big-endian length: bytes 0x01 0x2c give 256 + 44 = 300 payload bytes; at most 65535.
      payload.resize((std::size_t{lenCrlf[0]} << 8) | lenCrlf[1]);
      if (co_await s.tls->ReadFull(asio::buffer(payload))) break;
      asio::ip::address ip;
      if (!Resolve(addr, ip) || !ip.is_v4()) continue;
      co_await s.udp4.async_send_to(asio::buffer(payload), udp::endpoint(ip, static_cast<unsigned short>(addr.Port)),
                                    kUse);
    }
    // A malformed or ended client stream closes everything, which also ends the receive loop in
    // down.
    s.CloseAll();
  };
  auto down = [](Session& s) -> asio::awaitable<void> {
    // Large enough for any IPv4 UDP datagram, so a received datagram is never cut short.
    std::vector<char> buf(65536);
    std::string frame;
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await s.udp4.async_receive_from(asio::buffer(buf), from, kUse);
      if (ec) break;
      frame.clear();
      // Reply frame mirrors the client frame: IPv4 address type, 4 address bytes, big-endian port,
      // big-endian length, CRLF, payload.
      frame.push_back(static_cast<char>(tunnel::AtypIPv4));
      auto b = from.address().to_v4().to_bytes();
      frame.append(reinterpret_cast<const char*>(b.data()), b.size());
      frame.push_back(static_cast<char>(from.port() >> 8));
      frame.push_back(static_cast<char>(from.port() & 0xff));
      frame.push_back(static_cast<char>(n >> 8));
      frame.push_back(static_cast<char>(n & 0xff));
      frame.append("\r\n");
      frame.append(buf.data(), n);
      if ((co_await s.tls->Write(asio::buffer(frame))).err) break;
    }
    s.CloseAll();
  };
  co_await (up(*s) && down(*s));
}

// Requires TLS 1.2 or later, loads the PEM chain and key, parses the address at its last colon and
// binds at once. A bad certificate, missing port, bad host text, non-numeric port or bind failure
// throws here.
TrojanNode::TrojanNode(asio::any_io_executor ex, TrojanNodeOptions options)
    : state_(std::make_shared<State>(ex, std::move(options))) {
  auto& st = *state_;
  SSL_CTX_set_min_proto_version(st.ctx->native_handle(), TLS1_2_VERSION);
  st.ctx->use_certificate_chain(asio::buffer(st.options.certificate.cert_pem));
  st.ctx->use_private_key(asio::buffer(st.options.certificate.key_pem), asio::ssl::context::pem);
  auto colon = st.options.address.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("node address without port: " + st.options.address);
  std::string host = st.options.address.substr(0, colon);
  // Strips the brackets from an IPv6 host, so [::1]:0 gives ::1; rfind picks the port colon after
  // the address's own colons.
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  st.bound = tcp::endpoint(asio::ip::make_address(host),
                           static_cast<unsigned short>(std::stoi(st.options.address.substr(colon + 1))));
  st.Listen();
}

TrojanNode::~TrojanNode() { Stop(); }

void TrojanNode::Start() {
  // The loop is spawned from a handler posted to the listener's strand.
  asio::post(state_->strand, [st = state_] { asio::co_spawn(st->strand, st->AcceptLoop(), asio::detached); });
}

// Collects live sessions and stalled sockets under the lock, then posts each close to that
// object's own executor, so the acceptor, sessions and sockets are touched only on their strands.
void TrojanNode::Stop() {
  auto st = state_;
  std::list<std::shared_ptr<Session>> live;
  std::list<std::shared_ptr<tcp::socket>> stalled;
  {
    std::lock_guard lk(st->mu);
    if (st->stopped) return;
    st->stopped = true;
    for (auto& w : st->sessions) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
    stalled.swap(st->stalled);
  }
  asio::post(st->strand, [st] {
    boost::system::error_code ec;
    st->acceptor.close(ec);
  });
  for (auto& s : live) asio::post(s->ex, [s] { s->CloseAll(); });
  for (auto& sock : stalled) {
    asio::post(sock->get_executor(), [sock] {
      boost::system::error_code ec;
      sock->close(ec);
    });
  }
}

// Only a change into or out of Refuse touches the listener. Entering Refuse closes the acceptor,
// which ends the running accept loop. Leaving it relistens on bound, the port chosen earlier, and
// spawns a new loop. Stall and Reset only change how later accepts are handled.
void TrojanNode::SetMode(Mode mode) {
  auto previous = state_->mode.exchange(mode);
  if (mode == Mode::Refuse && previous != Mode::Refuse) {
    asio::post(state_->strand, [st = state_] {
      boost::system::error_code ec;
      st->acceptor.close(ec);
    });
  } else if (mode != Mode::Refuse && previous == Mode::Refuse) {
    asio::post(state_->strand, [st = state_] {
      st->Listen();
      asio::co_spawn(st->strand, st->AcceptLoop(), asio::detached);
    });
  }
}

unsigned short TrojanNode::Port() const { return state_->bound.port(); }
std::string TrojanNode::Address() const { return EndpointText(state_->bound); }
std::size_t TrojanNode::Accepted() const { return state_->accepted; }
std::size_t TrojanNode::ConnectSessions() const { return state_->connects; }
std::size_t TrojanNode::PacketSessions() const { return state_->packets; }

}  // namespace ostrel::service
