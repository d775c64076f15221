#include "cmd/startup/startup.h"

#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <thread>
#include <vector>

#include "common/dns/dns.h"
#include "config/config.h"
#include "common/crypt/api.h"
#include "common/doh/doh.h"
#include "config/user.h"

namespace ostrel::startup {

std::optional<Credentials> ReadCredentials(std::istream& in) {
  Credentials c;
  if (!std::getline(in, c.username) || !std::getline(in, c.password)) return std::nullopt;
  for (auto* s : {&c.username, &c.password}) {
    if (!s->empty() && s->back() == '\r') s->pop_back();
  }
  return c;
}

void signInAtStart(Engine& e, std::optional<Credentials> login) {
  if (!login) {
    // The remembered settings, as the windowed client applies them: a stored user name and
    // password count as remembered too.
    auto cfg = config::NewMetadata();
    config::ReadFile(cfg);
    bool remember = cfg.Remember || (!cfg.Username.empty() && !cfg.Password.empty());
    if (!remember) return;
    login = Credentials{cfg.Username, cfg.Password};
  }
  std::thread([controller = e.controller, c = std::move(*login)] {
    auto r = controller->SignIn("", c.username, c.password);
    if (r.err) {
      log::Error(r.err.Message());
      return;
    }
    log::Std().Output("", log::Linfo, 2, "login success\n");
  }).detach();
}

Error Start(Engine& e, const profile::Profile& p, const Options& opts) {
  // Warm the DNS-over-HTTPS cache for the secondary API host; the outcome is discarded.
  std::thread([host = p.slave_server] {
    auto u = doh::ParseURL("https://" + host + "/");
    if (!u.err && !u.host.empty() && !doh::IsIPLiteral(u.host)) doh::Lookup(u.host);
  }).detach();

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
  e.controller->SetService(controller::NewApi(p.master_server, p.slave_server, p.server_path, p.socks_listen),
                           controller::NewAccessKey(p.access_id, p.access_key), crypt::New(p.seal_secret));
  e.controller->Initial();
  signInAtStart(e, opts.login);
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
