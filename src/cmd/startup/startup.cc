#include "cmd/startup/startup.h"

#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <thread>
#include <vector>

#include "common/dns/dns.h"
#include "config/config.h"

namespace ostrel::startup {

Error Start(Engine& e, const profile::Profile& p, const Options& opts) {
  // The UDP resolver pool for "DIRECT"-ruled names: answers live 60 s, the cache is emptied
  // now and every hour.
  dns::WithBackground(dns::New(p.resolvers, kResolverAnswerLife), kResolverClearing, e.io.get_executor());

  // Logging: standard output, at the chosen threshold.
  log::SetOutput(std::make_shared<log::FdSink>(STDOUT_FILENO));
  log::SetOutputLevel(opts.logLevel);

  // The rule filter: built-in rules, the system hosts file, GeoIP. A failed step leaves the
  // filter as far as it got (or none, when even the rules are missing); it is used as is.
  auto filter = config::NewFilter("client", true, true);
  e.filter = filter.filter;

  e.ctx = Context::WithCancel(Context::Background());

  auto inbound = socks::NewServer(p.socks_listen, e.io.get_executor(), e.ctx, log::StdLogger());
  if (inbound.err) {
    log::Error("initial failed");
    return inbound.err;
  }
  e.inbound = inbound.server;

  e.controller = controller::NewServer(e.inbound, e.filter, controller::UserMode, e.ctx, log::StdLogger());
  e.controller->Initial();
  return {};
}

void Run(Engine& e, int threads) {
  boost::asio::signal_set signals(e.io, SIGINT, SIGTERM);
  signals.async_wait([&e](const boost::system::error_code& ec, int) {
    if (!ec) e.io.stop();
  });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&e] { e.io.run(); });
  e.io.run();
  for (auto& t : pool) t.join();
}

}  // namespace ostrel::startup
