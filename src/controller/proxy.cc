// Relay loops: every accepted stream gets one relay task and two copy tasks, all on the
// inbound connection's strand; every UDP session the same on a strand of its own.
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "controller/server.h"
#include "proxy/socks/conn.h"
#include "proxy/task.h"
#include "proxy/tunnel/tcp_conn.h"

namespace ostrel::controller {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Copy buffers are taken only while a direction moves bytes and given back as soon as its
// source has nothing more to read, so an idle relay holds none. A few free buffers are kept
// per thread; the rest go back to the allocator.
class BufferPool {
 public:
  using Buffer = std::unique_ptr<char[]>;
  static Buffer Take() {
    auto& free = list();
    if (free.empty()) return std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
    Buffer b = std::move(free.back());
    free.pop_back();
    return b;
  }
  static void Give(Buffer b) {
    auto& free = list();
    if (free.size() < kKeep) free.push_back(std::move(b));
  }

 private:
  static constexpr std::size_t kKeep = 8;
  static std::vector<Buffer>& list() {
    thread_local std::vector<Buffer> free;
    return free;
  }
};

// Results of the two copy directions: no error for a clean end of stream.
using ErrChan = asio::experimental::channel<void(boost::system::error_code, Error)>;

// What the tasks of one stream relay share; touched only on the relay's strand. Waiting
// costs no extra task: cancellation and the half-close idle time close the connections,
// which ends the copy tasks, whose results the relay task receives.
struct StreamRelay : std::enable_shared_from_this<StreamRelay> {
  StreamRelay(asio::any_io_executor ex, std::shared_ptr<tunnel::Conn> in, std::shared_ptr<tunnel::Conn> out)
      : inbound(std::move(in)), outbound(std::move(out)), errChan(ex, 2), idle(ex) {}

  void closeBoth() {
    outbound->Close();
    inbound->Close();
  }
  // Closes both sides once `limit` passes without a byte moved.
  void watchIdle(std::chrono::milliseconds limit) {
    seen = moved;
    idle.expires_after(limit);
    idle.async_wait([self = shared_from_this(), limit](const boost::system::error_code& ec) {
      if (ec || self->ended) return;
      if (self->moved != self->seen) return self->watchIdle(limit);
      self->idleEnded = true;
      self->closeBoth();
    });
  }

  std::shared_ptr<tunnel::Conn> inbound, outbound;
  ErrChan errChan;
  asio::steady_timer idle;
  std::uint64_t moved = 0;  // bytes moved by both directions
  std::uint64_t seen = 0;
  bool shutdown = false;   // the controller's context was cancelled
  bool idleEnded = false;  // the half-close idle time ran out
  bool ended = false;
};

// Copies src to dst until src ends or a read or write fails. A clean end of src is passed on
// as the end of dst's sending side, so the other direction can still finish.
asio::awaitable<void> copyConn(std::shared_ptr<tunnel::Conn> dst, std::shared_ptr<tunnel::Conn> src,
                               std::shared_ptr<StreamRelay> relay) {
  Error result;
  bool done = false;
  while (!done) {
    if (auto err = co_await src->WaitReadable()) {
      result = err;
      break;
    }
    auto buf = BufferPool::Take();
    for (;;) {
      auto r = co_await src->Read(asio::buffer(buf.get(), kCopyBufferSize));
      if (r.err) {
        if (r.err.IsEof()) {
          dst->CloseWrite();
        } else {
          result = r.err;
        }
        done = true;
        break;
      }
      relay->moved += r.n;
      auto w = co_await dst->Write(asio::buffer(buf.get(), r.n));
      if (w.err) {
        result = w.err;
        done = true;
        break;
      }
      // A short read drained the source: give the buffer back while waiting for more.
      if (r.n < kCopyBufferSize) break;
    }
    BufferPool::Give(std::move(buf));
  }
  relay->errChan.try_send(boost::system::error_code{}, std::move(result));
}

// Between two TCP connections the bytes go through a pipe with splice(2) and never enter
// this process. Like copy buffers, a pipe is held only while bytes move, and kept per thread.
class PipePool {
 public:
  struct Pipe {
    int r = -1, w = -1;
    ~Pipe() {
      if (r >= 0) ::close(r);
      if (w >= 0) ::close(w);
    }
  };
  using Handle = std::unique_ptr<Pipe>;
  static Handle Take() {
    auto& free = list();
    if (!free.empty()) {
      Handle p = std::move(free.back());
      free.pop_back();
      return p;
    }
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return nullptr;
    auto p = std::make_unique<Pipe>();
    p->r = fds[0];
    p->w = fds[1];
    ::fcntl(p->w, F_SETPIPE_SZ, static_cast<int>(kSpliceChunk));
    return p;
  }
  // Only empty pipes come back.
  static void Give(Handle p) {
    auto& free = list();
    if (free.size() < kKeep) free.push_back(std::move(p));
  }
  static constexpr std::size_t kSpliceChunk = 256 * 1024;

 private:
  static constexpr std::size_t kKeep = 8;
  static std::vector<Handle>& list() {
    thread_local std::vector<Handle> free;
    return free;
  }
};

boost::system::error_code lastError() { return {errno, boost::system::system_category()}; }

// The splice form of copyConn. Returns false (nothing done) when no pipe can be had.
asio::awaitable<bool> spliceConn(tunnel::TcpConn& dst, tunnel::TcpConn& src, std::shared_ptr<StreamRelay> relay) {
  boost::system::error_code ec;
  src.Socket().native_non_blocking(true, ec);
  if (!ec) dst.Socket().native_non_blocking(true, ec);
  auto pipe = ec ? nullptr : PipePool::Take();
  if (!pipe) co_return false;
  PipePool::Give(std::move(pipe));
  Error result;
  bool done = false;
  while (!done) {
    if (auto err = co_await src.WaitReadable()) {
      result = err;
      break;
    }
    pipe = PipePool::Take();
    if (!pipe) {
      result = src.ioError("read", lastError());
      break;
    }
    for (;;) {
      ssize_t n = ::splice(src.Socket().native_handle(), nullptr, pipe->w, nullptr, PipePool::kSpliceChunk,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n == 0) {
        dst.CloseWrite();
        done = true;
        break;
      }
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) break;  // drained: the pipe is empty
        result = src.ioError("read", lastError());
        done = true;
        break;
      }
      relay->moved += static_cast<std::size_t>(n);
      while (n > 0 && !done) {
        ssize_t m = ::splice(pipe->r, nullptr, dst.Socket().native_handle(), nullptr, static_cast<std::size_t>(n),
                             SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (m > 0) {
          n -= m;
        } else if (m < 0 && (errno == EAGAIN || errno == EINTR)) {
          co_await dst.Socket().async_wait(asio::socket_base::wait_write,
                                           asio::redirect_error(asio::use_awaitable, ec));
          if (ec) {
            result = dst.ioError("write", ec);
            done = true;
          }
        } else {
          result = dst.ioError("write", m < 0 ? lastError() : boost::system::error_code(asio::error::broken_pipe));
          done = true;
        }
      }
      if (done) break;
    }
    // A pipe that still holds bytes (the destination failed) is dropped.
    if (!done || !result) PipePool::Give(std::move(pipe));
  }
  relay->errChan.try_send(boost::system::error_code{}, std::move(result));
  co_return true;
}

// Copies src to dst, by splice between two TCP connections, else through a buffer.
asio::awaitable<void> relayDirection(std::shared_ptr<tunnel::Conn> dst, std::shared_ptr<tunnel::Conn> src,
                                     std::shared_ptr<StreamRelay> relay) {
  auto* s = dynamic_cast<tunnel::TcpConn*>(src.get());
  auto* d = dynamic_cast<tunnel::TcpConn*>(dst.get());
  if (s && d && co_await spliceConn(*d, *s, relay)) co_return;
  co_await copyConn(std::move(dst), std::move(src), std::move(relay));
}

// Takes what `accept` yields until the controller's context is cancelled and hands each to
// `start`. A failed accept is logged with `failText`; while the inbound server stays closed
// the loop does not spin.
template <class Accept, class Start>
asio::awaitable<void> relayLoop(Context& ctx, proxy::Logger& log, const char* failText, Accept accept, Start start) {
  for (;;) {
    auto next = co_await (accept() || ctx.Wait());
    if (next.index() == 1) break;
    auto r = std::get<0>(std::move(next));
    if (r.err) {
      if (ctx.Done()) break;
      log.Error(failText, r.err);
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      boost::system::error_code ec;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    start(std::move(r.conn));
  }
  log.Debug("exiting");
}

// Moves datagrams from src to dst, each with its peer, until src yields an empty datagram
// (a clean end) or a read or write fails. Every datagram gets its own buffer: the inbound
// session queues the written payload itself until its writer has sent it.
asio::awaitable<void> copyPacket(std::shared_ptr<tunnel::PacketConn> dst, std::shared_ptr<tunnel::PacketConn> src,
                                 std::shared_ptr<ErrChan> errChan) {
  Error result;
  for (;;) {
    auto r = co_await src->ReadWithMetadata(socks::kPacketBufferSize);
    if (r.err) {
      result = std::move(r.err);
      break;
    }
    if (r.payload.empty()) break;
    auto w = co_await dst->WriteWithMetadata(std::move(r.payload), std::move(r.metadata));
    if (w.err) {
      result = std::move(w.err);
      break;
    }
  }
  errChan->try_send(boost::system::error_code{}, std::move(result));
}

}  // namespace

asio::awaitable<void> Server::relayConnLoop() {
  auto self = shared_from_this();
  co_await relayLoop(
      *ctx, *log, "failed to accept connection", [this] { return source->AcceptConn(); },
      [this](std::shared_ptr<tunnel::Conn> conn) {
        auto ex = conn->get_executor();
        asio::co_spawn(ex, relayConn(std::move(conn)), proxy::LogTaskEnd(log, "conn relay"));
      });
}

asio::awaitable<void> Server::relayPacketLoop() {
  auto self = shared_from_this();
  co_await relayLoop(
      *ctx, *log, "failed to accept packet", [this] { return source->AcceptPacket(); },
      [this](std::shared_ptr<tunnel::PacketConn> conn) {
        // Each UDP session's relay and copies run on a strand of their own.
        asio::co_spawn(asio::make_strand(source->get_executor()), relayPacket(std::move(conn)),
                       proxy::LogTaskEnd(log, "packet relay"));
      });
}

asio::awaitable<void> Server::relayPacket(std::shared_ptr<tunnel::PacketConn> inbound) {
  auto self = shared_from_this();
  auto dialed = co_await DialPacket();
  if (dialed.err) {
    log->Error("proxy failed to dial packet", dialed.err);
    if (dialed.conn) dialed.conn->Close();
    inbound->Close();
    co_return;
  }
  auto outbound = std::move(dialed.conn);

  auto ex = co_await asio::this_coro::executor;
  auto errChan = std::make_shared<ErrChan>(ex, 2);
  asio::co_spawn(ex, copyPacket(outbound, inbound, errChan), proxy::LogTaskEnd(log, "packet copy"));
  asio::co_spawn(ex, copyPacket(inbound, outbound, errChan), proxy::LogTaskEnd(log, "packet copy"));

  auto first = co_await (errChan->async_receive(kTuple) || ctx->Wait());
  if (first.index() == 1) {
    log->Debug("shutting down packet reply");
  } else {
    auto [ec, err] = std::get<0>(std::move(first));
    if (err) log->Error(err);
    log->Debug("packet relay ends");
  }
  // Closing both ends the copy that is still running; its result stays in errChan.
  outbound->Close();
  inbound->Close();
}

asio::awaitable<void> Server::relayConn(std::shared_ptr<tunnel::Conn> inbound) {
  auto self = shared_from_this();
  std::string payload;
  if (auto* sc = dynamic_cast<socks::Conn*>(inbound.get())) payload = sc->Payload();
  auto dialed = co_await DialConn(std::move(payload), inbound->Metadata());
  if (dialed.err) {
    log->Error("proxy failed to dial connection", dialed.err);
    if (dialed.conn) dialed.conn->Close();
    inbound->Close();
    co_return;
  }
  auto outbound = std::move(dialed.conn);

  auto ex = co_await asio::this_coro::executor;
  auto relay = std::make_shared<StreamRelay>(ex, inbound, std::move(outbound));
  std::weak_ptr<StreamRelay> weak = relay;
  auto cancelId = ctx->OnCancel([weak, ex] {
    asio::post(ex, [weak] {
      auto r = weak.lock();
      if (!r || r->ended) return;
      r->shutdown = true;
      r->closeBoth();
    });
  });
  asio::co_spawn(ex, relayDirection(relay->inbound, relay->outbound, relay), proxy::LogTaskEnd(log, "copy"));
  asio::co_spawn(ex, relayDirection(relay->outbound, relay->inbound, relay), proxy::LogTaskEnd(log, "copy"));

  auto [ec, err] = co_await relay->errChan.async_receive(kTuple);
  if (relay->shutdown) {
    log->Debug("shutting down conn reply");
  } else if (err) {
    // A reset or failure ends both directions at once.
    log->Error(err);
  } else {
    // One direction ended cleanly and its destination saw the end of the stream; the other
    // direction runs to its own end, but not longer than halfCloseIdle (60 s) without a byte.
    relay->watchIdle(halfCloseIdle);
    auto [ec2, err2] = co_await relay->errChan.async_receive(kTuple);
    if (relay->shutdown) {
      log->Debug("shutting down conn reply");
    } else if (err2 && !relay->idleEnded) {
      log->Error(err2);
    } else {
      log->Debug("conn relay ends");
    }
  }
  ctx->Remove(cancelId);
  relay->ended = true;
  relay->idle.cancel();
  relay->closeBoth();
}

}  // namespace ostrel::controller
