#include "proxy/socks/conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrel::socks {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Error closedError() { return Error("socks packet conn closed"); }

}  // namespace

std::shared_ptr<PacketConn> PacketConn::New(asio::any_io_executor ex, asio::ip::udp::endpoint src,
                                            std::string localAddr, const std::shared_ptr<Context>& parent) {
  auto pc = std::make_shared<PacketConn>(std::move(ex), src, std::move(localAddr), Context::WithCancel(parent));
  // Cancelling the context closes both queues: waiting reads fail at once and the writer's
  // wait on `out` ends (a write waiting for room watches the context itself).
  std::weak_ptr<PacketConn> weak = pc;
  pc->ctx->OnCancel([weak] {
    if (auto p = weak.lock()) {
      p->in.close();
      p->out.close();
    }
  });
  return pc;
}

PacketConn::PacketConn(asio::any_io_executor ex, asio::ip::udp::endpoint src, std::string localAddr,
                       std::shared_ptr<Context> ctx)
    : in(ex, kPacketQueueCapacity),
      out(ex, kPacketQueueCapacity),
      src(std::move(src)),
      ctx(std::move(ctx)),
      localAddr_(std::move(localAddr)) {}

asio::awaitable<tunnel::PacketResult> PacketConn::ReadWithMetadata(std::size_t limit) {
  auto self = shared_from_this();
  packetInfo info;
  bool got = false;
  if (!ctx->Done()) {
    // A queued datagram is taken without a trip through the scheduler.
    in.try_receive([&](boost::system::error_code ec, packetInfo p) {
      if (ec) return;
      info = std::move(p);
      got = true;
    });
    if (!got) {
      auto [ec, p] = co_await in.async_receive(kTuple);
      if (!ec) {
        info = std::move(p);
        got = true;
      }
    }
  }
  if (!got || ctx->Done()) co_return tunnel::PacketResult{{}, nullptr, closedError()};
  if (info.payload.size() > limit) info.payload.resize(limit);
  co_return tunnel::PacketResult{std::move(info.payload), std::move(info.metadata), {}};
}

asio::awaitable<tunnel::IoResult> PacketConn::WriteWithMetadata(std::string payload,
                                                                std::shared_ptr<const tunnel::Metadata> metadata) {
  auto self = shared_from_this();
  if (ctx->Done()) co_return tunnel::IoResult{0, closedError()};
  const std::size_t n = payload.size();
  packetInfo info{std::move(metadata), std::move(payload)};
  // try_send leaves `info` alone when the queue is full or closed. Closing the queue does not
  // end a send that waits for room, so that wait also watches the context.
  if (!out.try_send(boost::system::error_code{}, std::move(info))) {
    auto r = co_await (out.async_send(boost::system::error_code{}, std::move(info), kTuple) || ctx->Wait());
    if (r.index() != 0 || std::get<0>(std::get<0>(r))) co_return tunnel::IoResult{0, closedError()};
  }
  co_return tunnel::IoResult{n, {}};
}

Error PacketConn::Close() {
  ctx->Cancel();
  return {};
}

}  // namespace ostrel::socks
