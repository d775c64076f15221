#include <boost/asio/this_coro.hpp>

#include "controller/server.h"
#include "proxy/tunnel/tcp_conn.h"

namespace ostrel::controller {

asio::awaitable<DialConnResult> Server::DialConn(std::string payload,
                                                 std::shared_ptr<const tunnel::Metadata> metadata) {
  if (!metadata || !metadata->Address) co_return DialConnResult{nullptr, Error("no target")};
  const auto& target = *metadata->Address;
  auto ex = co_await asio::this_coro::executor;
  auto d = co_await tunnel::DialTcp(ex, target.Host(), std::to_string(target.Port), kDialTimeout);
  if (d.err) co_return DialConnResult{nullptr, d.err};
  d.conn->SetMetadata(metadata);
  if (!payload.empty()) {
    auto w = co_await d.conn->Write(asio::buffer(payload));
    if (w.err) co_return DialConnResult{d.conn, w.err};
  }
  co_return DialConnResult{d.conn, {}};
}

}  // namespace ostrel::controller
