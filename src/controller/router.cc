// Route selection: per stream, direct or through a node; which node, by reusing the latest
// race's winner for a while and otherwise racing the node lists.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "common/dns/dns.h"
#include "controller/server.h"
#include "letsencrypt/cert.h"
#include "proxy/task.h"
#include "proxy/trojan/client.h"
#include "proxy/tunnel/tcp_conn.h"

namespace ostrel::controller {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kDecision = "[%s] => [%s] => [%s]";

Error connError() { return Error("conn error, check network connection"); }

asio::awaitable<trojan::DialResult> dialRoute(const std::string& network, const Route& route,
                                              std::chrono::nanoseconds timeout,
                                              std::shared_ptr<asio::ssl::context> tlsCfg) {
  return trojan::Dial(network, route.addr, route.domain, timeout, std::move(tlsCfg));
}

// What the tasks of one race share. The racing tasks and the waiter may run on different
// threads (when the caller's executor is not a strand), hence the lock and the channel.
struct Race {
  explicit Race(asio::any_io_executor ex) : results(ex, 1) {}

  // Hands a finished dial to the waiter, or closes it when the race is already decided.
  void offer(RouteConnInfo info) {
    {
      std::lock_guard lk(mu);
      if (decided) {
        info.conn->Close();
        return;
      }
      decided = true;
    }
    // Sent with no lock held: the waiter may resume inside this call.
    results.try_send(boost::system::error_code{}, std::move(info));
    bool late = false;
    {
      std::lock_guard lk(mu);
      late = expired;
    }
    if (late) drain();
  }
  // The time-out won: no later dial may be handed over; one that slipped in is closed.
  void expire() {
    {
      std::lock_guard lk(mu);
      decided = true;
      expired = true;
    }
    drain();
  }
  void drain() {
    results.try_receive([](boost::system::error_code, RouteConnInfo info) {
      if (info.conn) info.conn->Close();
    });
  }

  std::mutex mu;
  bool decided = false;  // a dial was handed over, or the time-out passed
  bool expired = false;  // the time-out passed
  asio::experimental::concurrent_channel<void(boost::system::error_code, RouteConnInfo)> results;
};

// Takes the re-selection semaphore on construction (awaited by the caller), gives it back on
// every way out.
class ReselectGuard {
 public:
  explicit ReselectGuard(asio::experimental::concurrent_channel<void(boost::system::error_code)>& sem) : sem_(sem) {}
  ~ReselectGuard() {
    sem_.try_receive([](boost::system::error_code) {});
  }
  ReselectGuard(const ReselectGuard&) = delete;
  ReselectGuard& operator=(const ReselectGuard&) = delete;

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)>& sem_;
};

}  // namespace

asio::awaitable<RouteDialResult> RouteDialConn(std::string network, std::vector<RoutePtr> routes,
                                               std::chrono::nanoseconds timeout,
                                               std::shared_ptr<asio::ssl::context> tlsCfg) {
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(ex);
  for (const RoutePtr& route : routes) {
    auto task = [](std::shared_ptr<Race> race, std::string network, RoutePtr route, std::chrono::nanoseconds timeout,
                   std::shared_ptr<asio::ssl::context> tlsCfg) -> asio::awaitable<void> {
      auto d = co_await dialRoute(network, *route, timeout, std::move(tlsCfg));
      if (d.err) co_return;
      race->offer(RouteConnInfo{std::move(d.conn), std::move(route)});
    };
    // Nothing in a racing task throws but an allocation failure; the race then just lacks it.
    asio::co_spawn(ex, task(race, network, route, timeout, tlsCfg), [](std::exception_ptr) {});
  }
  asio::steady_timer timer(ex);
  timer.expires_after(timeout);
  auto first = co_await (race->results.async_receive(kTuple) || timer.async_wait(kTuple));
  if (first.index() == 0) {
    auto [ec, info] = std::get<0>(std::move(first));
    if (!ec && info.conn) co_return RouteDialResult{std::move(info.node), std::move(info.conn), {}};
  }
  race->expire();
  co_return RouteDialResult{nullptr, nullptr, connError()};
}

Routes Server::Router() const {
  std::shared_lock lock(mu);
  return router;
}

asio::awaitable<RouteConnResult> Server::RouteConn(std::string network, std::chrono::nanoseconds timeout,
                                                   std::shared_ptr<asio::ssl::context> tlsCfg) {
  using Clock = std::chrono::steady_clock;
  RoutePtr server, session;
  Clock::time_point last;
  std::chrono::nanoseconds window{};
  {
    std::shared_lock lock(mu);
    if (!isLogin) co_return RouteConnResult{nullptr, Error("not unauthorized")};
    server = router.server;
    session = router.session;
    last = router.last;
    window = router.RetryTimes;
  }

  // Fast path: no waiting for anyone.
  if (server && server->mode == ModeDirect) {
    auto d = co_await dialRoute(network, *server, timeout, tlsCfg);
    if (!d.err) co_return RouteConnResult{std::move(d.conn), {}};
  }
  if (session) {
    bool tryIt = session->mode == ModeDirect ? session != server : Clock::now() - last < window;
    if (tryIt) {
      auto d = co_await dialRoute(network, *session, timeout, tlsCfg);
      if (!d.err) co_return RouteConnResult{std::move(d.conn), {}};
    }
  }

  // Re-selection, one at a time. A connection that waited here for another task's race uses
  // the node which that race chose.
  co_await reselect.async_send(boost::system::error_code{}, asio::use_awaitable);
  ReselectGuard guard(reselect);
  std::vector<RoutePtr> direct, forward;
  std::uint64_t generation = 0;
  {
    std::shared_lock lock(mu);
    session = router.session;
    last = router.last;
    window = router.RetryTimes;
  }
  if (session && Clock::now() - last < window) {
    auto d = co_await dialRoute(network, *session, timeout, tlsCfg);
    if (!d.err) co_return RouteConnResult{std::move(d.conn), {}};
  }
  {
    std::unique_lock lock(mu);
    router.last = Clock::now();
    switch (router.RetryCount) {
      case 0:
        router.RetryTimes = kRetryTimes;
        break;
      case 4:
        router.RetryTimes = kRetryTimesLong;
        router.RetryCount = 5;
        break;
      case 5:
        break;
      default:
        ++router.RetryCount;
    }
    direct = router.direct;
    forward = router.forward;
    generation = router.generation;
  }

  auto won = co_await RouteDialConn(network, std::move(direct), timeout, tlsCfg);
  {
    std::unique_lock lock(mu);
    if (router.generation == generation) {
      router.session = won.node;
      if (!won.err) {
        router.RetryCount = 0;
      } else if (router.RetryCount == 0) {
        // The direct race failed: count it, so that repeated failures lengthen the window.
        router.RetryCount = 1;
      }
    }
  }
  if (!won.err) co_return RouteConnResult{std::move(won.conn), {}};

  won = co_await RouteDialConn(network, std::move(forward), timeout, tlsCfg);
  {
    std::unique_lock lock(mu);
    if (router.generation == generation) router.session = won.node;
  }
  if (won.err) co_return RouteConnResult{nullptr, won.err};
  co_return RouteConnResult{std::move(won.conn), {}};
}

asio::awaitable<DialConnResult> Server::dialDirect(std::string host, std::string port, std::chrono::nanoseconds timeout,
                                                   std::shared_ptr<const tunnel::Metadata> m) {
  auto ex = co_await asio::this_coro::executor;
  auto d = co_await tunnel::DialTcp(ex, std::move(host), std::move(port),
                                    std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
  if (d.err) co_return DialConnResult{nullptr, d.err};
  d.conn->SetMetadata(std::move(m));
  co_return DialConnResult{std::move(d.conn), {}};
}

asio::awaitable<DialConnResult> Server::Forward(std::string network, std::shared_ptr<const tunnel::Metadata> m,
                                                std::chrono::nanoseconds timeout,
                                                std::shared_ptr<asio::ssl::context> tlsCfg) {
  if (!m || !m->Address) co_return DialConnResult{nullptr, Error("no target")};
  const tunnel::Address& target = *m->Address;
  const std::string host = target.Host();
  const std::string port = std::to_string(target.Port);
  // Without a rule filter every target is reached directly.
  if (!match) co_return co_await dialDirect(host, port, timeout, m);

  if (match->MatchBypass(host)) {
    log->Infof(kDecision, "bypass", "direct", target.String());
    co_return co_await dialDirect(host, port, timeout, m);
  }
  if (std::string hosts = match->MatchHosts(host); !hosts.empty()) {
    log->Infof(kDecision, "hosts", "direct", hosts);
    // The hosts-file address itself: the name would only resolve to it again.
    co_return co_await dialDirect(hosts, port, timeout, m);
  }
  if (!match->MatchPort(port)) {
    log->Infof(kDecision, "port", "direct", target.String());
    co_return co_await dialDirect(host, port, timeout, m);
  }
  auto rule = match->MatchRule(*m);
  const std::string adapter = rule->Adapter();
  log->Infof(kDecision, rule->String(), adapter, target.String());

  if (adapter == "DIRECT") {
    if (auto pool = dns::Current()) {
      auto ips = co_await pool->LookupHost(host);
      if (!ips.err) co_return co_await dialDirect(pool->Rand(ips.ips), port, timeout, m);
    }
    // IP literals (which the pool refuses) and names it cannot resolve: as they are.
    co_return co_await dialDirect(host, port, timeout, m);
  }

  // "PROXY" and every other word: through a node.
  auto node = co_await RouteConn(network, timeout, std::move(tlsCfg));
  if (node.err) co_return DialConnResult{nullptr, node.err};
  std::string hash;
  {
    std::shared_lock lock(mu);
    hash = secret;
  }
  // On failure the node connection is closed there.
  auto wrapped = trojan::DialConn(std::move(hash), target.String(), std::move(node.conn));
  if (wrapped.err) co_return DialConnResult{nullptr, wrapped.err};
  co_return DialConnResult{std::move(wrapped.conn), {}};
}

asio::awaitable<DialConnResult> Server::DialConn(std::string payload,
                                                 std::shared_ptr<const tunnel::Metadata> metadata) {
  auto r = co_await Forward("tcp", std::move(metadata), kDialTimeout, letsencrypt::TLSConfig());
  if (r.err) co_return r;
  // Through a node the request header leaves now, with the payload, even an empty one: the
  // node opens the target only when it has the header.
  if (!payload.empty() || dynamic_cast<trojan::OutboundConn*>(r.conn.get())) {
    auto w = co_await r.conn->Write(asio::buffer(payload));
    if (w.err) co_return DialConnResult{r.conn, w.err};
  }
  co_return r;
}

asio::awaitable<DialPacketResult> Server::DialPacket() {
  auto node = co_await RouteConn("tcp", kDialTimeout, letsencrypt::TLSConfig());
  if (node.err) co_return DialPacketResult{nullptr, node.err};
  std::string hash;
  {
    std::shared_lock lock(mu);
    hash = secret;
  }
  co_return DialPacketResult{trojan::DialPacket(std::move(hash), std::move(node.conn)), {}};
}

}  // namespace ostrel::controller
