// Relay loops: every accepted stream gets one relay task and two copy tasks, all on the
// inbound connection's strand.
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "controller/server.h"
#include "proxy/socks/conn.h"
#include "proxy/task.h"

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

// Bytes moved so far by each direction (touched only on the relay's strand).
using Moved = std::array<std::uint64_t, 2>;

// Copies src to dst until src ends or a read or write fails. A clean end of src is passed on
// as the end of dst's sending side, so the other direction can still finish.
asio::awaitable<void> copyConn(std::shared_ptr<tunnel::Conn> dst, std::shared_ptr<tunnel::Conn> src,
                               std::shared_ptr<ErrChan> errChan, std::shared_ptr<Moved> moved, int dir) {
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
      (*moved)[dir] += r.n;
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
  errChan->try_send(boost::system::error_code{}, std::move(result));
}

}  // namespace

asio::awaitable<void> Server::relayConnLoop() {
  auto self = shared_from_this();
  for (;;) {
    auto next = co_await (source->AcceptConn() || ctx->Wait());
    if (next.index() == 1) break;
    auto r = std::get<0>(std::move(next));
    if (r.err) {
      if (ctx->Done()) break;
      log->Error("failed to accept connection", r.err);
      // The inbound server stopped on its own: do not spin while it stays closed.
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      boost::system::error_code ec;
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    auto ex = r.conn->get_executor();
    asio::co_spawn(ex, relayConn(std::move(r.conn)), proxy::LogTaskEnd(log, "conn relay"));
  }
  log->Debug("exiting");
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
  auto errChan = std::make_shared<ErrChan>(ex, 2);
  auto moved = std::make_shared<Moved>();
  asio::co_spawn(ex, copyConn(inbound, outbound, errChan, moved, 0), proxy::LogTaskEnd(log, "copy"));
  asio::co_spawn(ex, copyConn(outbound, inbound, errChan, moved, 1), proxy::LogTaskEnd(log, "copy"));

  auto first = co_await (errChan->async_receive(kTuple) || ctx->Wait());
  if (first.index() == 1) {
    log->Debug("shutting down conn reply");
  } else if (auto err = std::get<1>(std::get<0>(first)); err) {
    // A reset or failure ends both directions at once.
    log->Error(err);
  } else {
    // One direction ended cleanly and its destination saw the end of the stream; the other
    // direction runs to its own end, but not longer than halfCloseIdle (60 s) without a byte.
    std::uint64_t seen = (*moved)[0] + (*moved)[1];
    for (;;) {
      asio::steady_timer idle(ex, halfCloseIdle);
      auto next = co_await (errChan->async_receive(kTuple) || idle.async_wait(asio::use_awaitable) || ctx->Wait());
      if (next.index() == 0) {
        if (auto err2 = std::get<1>(std::get<0>(next)); err2) {
          log->Error(err2);
        } else {
          log->Debug("conn relay ends");
        }
        break;
      }
      if (next.index() == 2) {
        log->Debug("shutting down conn reply");
        break;
      }
      std::uint64_t now = (*moved)[0] + (*moved)[1];
      if (now == seen) {
        log->Debug("conn relay ends");
        break;
      }
      seen = now;
    }
  }
  outbound->Close();
  inbound->Close();
}

}  // namespace ostrel::controller
