/*
 * Runs the inbound server. NewServer opens a TCP listener and a UDP socket on one address,
 * registers a cancel hook that closes both, and spawns the accept loop and the UDP dispatch loop.
 * Each accepted connection gets its own strand and a serveConn task, which reads the first byte,
 * runs the HTTP or SOCKS5 exchange and passes the connection through connChan to AcceptConn. UDP
 * datagrams are grouped into PacketConn sessions by source address in `mapping`, guarded by `mu`.
 * A new session goes through packetChan to AcceptPacket and gets a packetWriter, which sends
 * replies and removes the entry when it ends.
 */
#include "proxy/socks/server.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <span>

#include "proxy/socks/common.h"
#include "proxy/socks/http.h"
#include "proxy/task.h"

namespace ostrel::socks {

using namespace asio::experimental::awaitable_operators;

namespace {

// Completions return a tuple of error code and values instead of throwing, so every caller checks
// the error itself.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Accept errors that leave the listener usable. Running out of descriptors or memory is
// retried after a short pause so that the accept task does not spin.
enum class AcceptRetry { no, now, later };
// An error outside the system category always ends the accept loop. Within it, per-connection
// failures retry at once, and descriptor or memory exhaustion retries after a pause.
AcceptRetry classifyAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return AcceptRetry::no;
  switch (ec.value()) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case ECONNRESET:
    case ETIMEDOUT:
    case EPROTO:
      return AcceptRetry::now;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptRetry::later;
    default:
      return AcceptRetry::no;
  }
}

struct ListenAddr {
  asio::ip::address ip;
  unsigned short port = 0;
  Error err;
};

ListenAddr parseListenAddr(std::string_view addr) {
  ListenAddr r;
  std::string host, port;
  if (!tunnel::SplitHostPort(addr, host, port)) {
    r.err = Error("address " + std::string(addr) + ": missing port in address");
    return r;
  }
  unsigned long p = 0;
  try {
    std::size_t used = 0;
    p = std::stoul(port, &used);
    // "80x" fails the used-length check and "70000" fails the range check. Both land in the catch
    // and give "invalid port".
    if (used != port.size() || p > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    r.err = Error("address " + std::string(addr) + ": invalid port");
    return r;
  }
  r.port = static_cast<unsigned short>(p);
  if (host.empty()) {
    r.ip = asio::ip::address_v4::any();
    return r;
  }
  boost::system::error_code ec;
  r.ip = asio::ip::make_address(host, ec);
  // Only the literal name localhost gets this fallback; any other host name is never resolved and
  // is an error.
  if (ec && host == "localhost") {
    r.ip = asio::ip::address_v4::loopback();
    ec.clear();
  }
  if (ec) r.err = Error("address " + std::string(addr) + ": " + ec.message(), ec);
  return r;
}

}  // namespace

NewServerResult NewServer(std::string_view addr, asio::any_io_executor ex, std::shared_ptr<Context> parent,
                          std::shared_ptr<proxy::Logger> log) {
  // A child context, so Close stops only this server. On failure, fail cancels it before any
  // cancel hook is registered.
  auto ctx = Context::WithCancel(parent);
  auto fail = [&](const char* format, const Error& err) {
    ctx->Cancel();
    return NewServerResult{nullptr, Error::Wrap(proxy::Sprintf(format, err), err)};
  };
  auto s = std::make_shared<Server>(ex, ctx, log);

  auto where = parseListenAddr(addr);
  if (where.err) return fail("failed to create tcp listener %v", where.err);
  const std::string text(addr);
  boost::system::error_code ec;
  asio::ip::tcp::endpoint tcpEp(where.ip, where.port);
  auto& acceptor = s->tcpListener;
  // step names the call that failed, giving errors like "listen tcp :80: bind: " followed by the
  // system message.
  const char* step = "socket";
  acceptor.open(tcpEp.protocol(), ec);
  if (!ec) {
    step = "setsockopt";
    // reuse_address must be set before bind so a restarted server can bind while old connections
    // on the port are in TIME_WAIT.
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) {
    step = "bind";
    acceptor.bind(tcpEp, ec);
  }
  if (!ec) {
    step = "listen";
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    return fail("failed to create tcp listener %v",
                Error("listen tcp " + text + ": " + step + ": " + ec.message(), ec));
  }
  // Port 0: the UDP socket takes the port the TCP listener got.
  asio::ip::udp::endpoint udpEp(where.ip, acceptor.local_endpoint().port());
  step = "socket";
  s->udpListener.open(udpEp.protocol(), ec);
  if (!ec) {
    step = "bind";
    s->udpListener.bind(udpEp, ec);
  }
  // The TCP acceptor is already listening, so it is closed here to leave no socket behind a failed
  // server.
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return fail("failed to create udp listener %v",
                Error("listen udp " + text + ": " + step + ": " + ec.message(), ec));
  }
  // Read from the bound endpoint, so with port 0 Addr() shows the real port.
  s->addr_ = tunnel::EndpointText(acceptor.local_endpoint());

  // Cancelling the server's context closes both sockets on their own strands, which ends
  // the accept task (and the UDP reader) with "exiting".
  std::weak_ptr<Server> weak = s;
  // The weak_ptr stops the context's callback from keeping the server alive. Each close is posted
  // to its socket's strand so it does not run alongside that socket's pending operations.
  ctx->OnCancel([weak] {
    auto srv = weak.lock();
    if (!srv) return;
    asio::post(srv->tcpListener.get_executor(), [srv] {
      boost::system::error_code ignored;
      srv->tcpListener.close(ignored);
    });
    asio::post(srv->udpListener.get_executor(), [srv] {
      boost::system::error_code ignored;
      srv->udpListener.close(ignored);
    });
  });

  log->Info("listening start tcp/udp ", text);
  // Each loop runs on the strand of the socket it drives.
  asio::co_spawn(s->tcpListener.get_executor(), s->acceptConnLoop(), proxy::LogTaskEnd(log, "socks accept"));
  asio::co_spawn(s->udpListener.get_executor(), s->packetDispatchLoop(), proxy::LogTaskEnd(log, "socks udp"));
  return {s, {}};
}

Server::Server(asio::any_io_executor ex, std::shared_ptr<Context> ctx, std::shared_ptr<proxy::Logger> log)
    : tcpListener(asio::make_strand(ex)),
      udpListener(asio::make_strand(ex)),
      connChan(ex, kQueueCapacity),
      packetChan(ex, kQueueCapacity),
      log(std::move(log)),
      ctx(std::move(ctx)),
      ex_(ex) {}

asio::awaitable<void> Server::acceptConnLoop() {
  auto self = shared_from_this();
  for (;;) {
    boost::system::error_code ec;
    // The strand is created before accept; the connection's task and later the relay run on it.
    asio::ip::tcp::socket socket(asio::make_strand(ex_));
    co_await tcpListener.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // After cancellation the closed acceptor makes accept fail. Checking Done first ends the
      // loop quietly instead of classifying that error.
      if (ctx->Done()) {
        log->Debug("exiting");
        co_return;
      }
      switch (classifyAcceptError(ec)) {
        case AcceptRetry::now:
          continue;
        case AcceptRetry::later: {
          // A 50 ms wait gives other connections time to free descriptors or memory before the
          // next accept.
          asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
          co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          continue;
        }
        case AcceptRetry::no:
          log->Errorf("socks accept error %v", ec.message());
          co_return;
      }
    }
    // A no_delay failure is ignored; ec is redeclared on the next pass.
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    auto conn = std::make_shared<Conn>(std::move(socket));
    asio::co_spawn(conn->get_executor(), serveConn(conn), proxy::LogTaskEnd(log, "socks connection"));
  }
}

asio::awaitable<void> Server::serveConn(std::shared_ptr<Conn> conn) {
  auto self = shared_from_this();
  std::uint8_t first = 0;
  // The byte is consumed here, so the HTTP path receives it as `first`; the value 5 selects
  // SOCKS5.
  if (auto err = co_await conn->ReadFull(asio::buffer(&first, 1))) {
    log->Errorf("failed to read socks first char %v", err);
    conn->Close();
    co_return;
  }
  if (first != Version5) {
    log->Debug("http connection");
    auto r = co_await HttpOnceAccept(first, *conn);
    if (r.err) {
      log->Errorf("failed to http connection %v", r.err);
      conn->Close();
      co_return;
    }
    conn->SetMetadata(std::make_shared<tunnel::Metadata>(tunnel::CommandConnect, std::move(r.address)));
    // The payload (rebuilt request or early tunnel data) is what the relay writes to the target
    // first.
    conn->SetPayload(std::move(r.payload));
    co_await enqueue(std::move(conn));
    co_return;
  }

  log->Debug("socks5 connection");
  auto hs = co_await handshake(*conn);
  if (hs.err) {
    conn->Close();
    log->Errorf("socks failed to handshake with client %v", hs.err);
    co_return;
  }
  // Any other command, such as BIND, is logged and the connection is closed.
  switch (hs.command) {
    case CommandConnect: {
      // The CONNECT reply goes to the client before the connection is queued, so the client may
      // send data that waits in the socket until the relay reads.
      if (auto err = co_await connect(*conn)) {
        log->Errorf("socks failed to respond CONNECT %v", err);
        conn->Close();
        co_return;
      }
      conn->SetMetadata(std::make_shared<tunnel::Metadata>(tunnel::CommandConnect, std::move(hs.address)));
      co_await enqueue(std::move(conn));
      co_return;
    }
    case CommandUDPAssociate:
      // The control connection is never queued; only UDP sessions reach the relay.
      co_await serveAssociate(std::move(conn));
      co_return;
    default:
      log->Errorf("unknown socks command %d", hs.command);
      conn->Close();
      co_return;
  }
}

asio::awaitable<void> Server::enqueue(std::shared_ptr<Conn> conn) {
  // A full channel (kQueueCapacity waiting) suspends this task until the relay takes one or the
  // context is cancelled.
  auto sent = co_await (connChan.async_send(boost::system::error_code{}, conn, kTuple) || ctx->Wait());
  if (sent.index() == 0 && !std::get<0>(std::get<0>(sent))) co_return;  // the relay owns it now
  // Reached on cancellation or a send error: the connection never reached the relay, so this task
  // closes it.
  conn->Close();
}

asio::awaitable<void> Server::serveAssociate(std::shared_ptr<Conn> conn) {
  // The reply advertises the control connection's local IP. The UDP socket shares that address and
  // port.
  auto local = tunnel::ResolveAddr("udp", conn->LocalAddr());
  if (local.err) {
    conn->Close();
    co_return;
  }
  if (auto err = co_await associate(*conn, *local.address)) {
    log->Errorf("socks failed to respond to associate request %v", err);
    conn->Close();
    co_return;
  }
  // Any data, the end of the stream or an error ends the control connection.
  char buf[16];
  // A single read of up to 16 bytes; its result is not inspected.
  co_await conn->Read(asio::buffer(buf));
  log->Debug("socks udp session ends");
  conn->Close();
}

namespace {

// A UDP source address as text: "ip:port", an IPv6 address in square brackets.
std::string udpAddrText(const asio::ip::udp::endpoint& ep) {
  const auto ip = ep.address();
  const auto port = std::to_string(ep.port());
  return ip.is_v6() ? "[" + ip.to_string() + "]:" + port : ip.to_string() + ":" + port;
}

// RSV (2 bytes) and FRAG in front of the address of a SOCKS5 UDP datagram.
constexpr std::size_t kUdpHeadSize = 3;
// The shortest datagram worth decoding: the head and an IPv4 address with its port.
constexpr std::size_t kMinUdpDatagram = kUdpHeadSize + 1 + 4 + 2;

}  // namespace

asio::awaitable<void> Server::packetDispatchLoop() {
  auto self = shared_from_this();
  const auto ex = udpListener.get_executor();
  for (;;) {
    // A fresh buffer per datagram: a queued payload never shares memory with a later read.
    auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kPacketBufferSize);
    asio::ip::udp::endpoint from;
    auto [ec, n] = co_await udpListener.async_receive_from(asio::buffer(buf.get(), kPacketBufferSize), from, kTuple);
    if (ec) {
      if (ctx->Done()) {
        log->Debug("exiting");
        co_return;
      }
      // A transient error retries; any other error ends the only UDP reader, so no session
      // receives further datagrams.
      if (ec == asio::error::timed_out || ec == asio::error::would_block || ec == asio::error::interrupted) continue;
      log->Errorf("socks read udp packet error %v", ec.message());
      co_return;
    }
    const std::string key = udpAddrText(from);
    log->Debug("socks recv udp packet from", key);
    // Datagrams under 10 bytes are dropped before any session is looked up or created.
    if (n < kMinUdpDatagram) continue;

    // This loop is the only inserter into mapping, so no second session can appear for a key
    // between the lookup and the insert.
    std::shared_ptr<PacketConn> session;
    {
      std::shared_lock lock(mu);
      if (auto it = mapping.find(key); it != mapping.end()) session = it->second;
    }
    if (!session) {
      session = PacketConn::New(ex, from, addr_, ctx);
      {
        std::unique_lock lock(mu);
        mapping[key] = session;
      }
      // The writer is spawned before the session is queued. It shares this strand and cleans up
      // the mapping entry however the session ends.
      asio::co_spawn(ex, packetWriter(session, key), proxy::LogTaskEnd(log, "socks udp writer"));
      // While this waits for the relay to take the session, the socket is not read, so every
      // client's datagrams wait.
      auto sent = co_await (packetChan.async_send(boost::system::error_code{}, session, kTuple) || ctx->Wait());
      // The session is closed and this datagram dropped; its writer sees Closed and removes the
      // entry.
      if (sent.index() != 0 || std::get<0>(std::get<0>(sent))) {
        session->Close();  // the server is closing
        continue;
      }
      log->Info("socks new udp session from", key);
    }

    // Skipping 3 bytes starts the span at the address type. The earlier length check keeps n - 3
    // at 7 or more.
    std::span<const std::uint8_t> rest(buf.get() + kUdpHeadSize, n - kUdpHeadSize);  // RSV and FRAG unchecked
    auto target = std::make_shared<tunnel::Address>();
    if (auto err = target->ReadFrom(rest)) {
      log->Errorf("socks failed to parse incoming packet %v", err);
      continue;
    }
    target->NetworkType = "udp";
    packetInfo info{std::make_shared<tunnel::Metadata>(tunnel::CommandNone, std::move(target)),
                    std::string(reinterpret_cast<const char*>(rest.data()), rest.size())};
    // try_send never waits, so a slow session cannot stall the shared reader; a datagram that does
    // not fit is dropped.
    if (!session->in.try_send(boost::system::error_code{}, std::move(info))) {
      // A session that has just ended loses the datagram; a live one is full.
      if (!session->Closed()) log->Info("socks udp queue full");
    }
  }
}

asio::awaitable<void> Server::packetWriter(std::shared_ptr<PacketConn> session, std::string key) {
  auto self = shared_from_this();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    packetInfo info;
    // Takes a reply that is already queued without waiting; only an empty queue leads to the timed
    // wait.
    bool got = false, closed = session->Closed();
    if (!closed) {
      session->out.try_receive([&](boost::system::error_code ec, packetInfo p) {
        if (ec) return;
        info = std::move(p);
        got = true;
      });
    }
    if (!got && !closed) {
      // A fresh 5-second limit each time round: only replies keep a session alive.
      timer.expires_after(kPacketSessionTimeout);
      // The timer winning the race ends the session; a reply restarts the limit on the next pass.
      auto r = co_await (session->out.async_receive(kTuple) || timer.async_wait(kTuple));
      if (r.index() == 1) {
        log->Info("socks udp session timeout, closed");
        break;
      }
      auto [ec, p] = std::get<0>(std::move(r));
      // An error here means the out channel is closed, which is treated like a closed session.
      if (ec) {
        closed = true;
      } else {
        info = std::move(p);
        got = true;
      }
    }
    if (closed || session->Closed()) {
      log->Info("socks udp session closed");
      break;
    }

    std::string reply;
    // Reply layout: three zero bytes for RSV and FRAG, the encoded source address of the reply,
    // then the payload.
    reply.reserve(std::max(kPacketBufferSize, info.payload.size() + 3 + 1 + 255 + 2));
    reply.append(kUdpHeadSize, '\0');
    // Missing metadata or an address that fails to encode ends the session, not just this
    // datagram.
    if (!info.metadata || !info.metadata->Address || info.metadata->Address->WriteTo(reply)) break;
    reply.append(info.payload);
    // Replies leave from the shared UDP socket, so the client sees them coming from the address it
    // sent to.
    auto [ec, sent] = co_await udpListener.async_send_to(asio::buffer(reply), session->Src(), kTuple);
    if (ec) {
      log->Error("socks failed to respond packet to", key);
      break;
    }
    log->Debug("socks respond udp packet to", key, "addr", info.metadata);
  }
  {
    std::unique_lock lock(mu);
    // Compares the pointer so the erase never removes a different session stored under the same
    // key.
    if (auto it = mapping.find(key); it != mapping.end() && it->second == session) mapping.erase(it);
  }
  session->Close();
}

namespace {

// The next item on `chan`, or "socks server closed" once `ctx` is cancelled.
template <class Result, class Channel>
asio::awaitable<Result> receiveOrClosed(Channel& chan, Context& ctx) {
  // Once cancelled, this returns "socks server closed" without draining items still in the
  // channel.
  if (!ctx.Done()) {
    auto r = co_await (chan.async_receive(kTuple) || ctx.Wait());
    if (r.index() == 0) {
      auto [ec, item] = std::get<0>(std::move(r));
      // An error or a null item gives the same closed result as cancellation.
      if (!ec && item) co_return Result{std::move(item), {}};
    }
  }
  co_return Result{nullptr, Error("socks server closed")};
}

}  // namespace

// self keeps the server, its channels and its context alive while the caller waits.
asio::awaitable<AcceptConnResult> Server::AcceptConn() {
  auto self = shared_from_this();
  co_return co_await receiveOrClosed<AcceptConnResult>(connChan, *ctx);
}

asio::awaitable<AcceptPacketResult> Server::AcceptPacket() {
  auto self = shared_from_this();
  co_return co_await receiveOrClosed<AcceptPacketResult>(packetChan, *ctx);
}

}  // namespace ostrel::socks
