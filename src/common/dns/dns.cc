#include "common/dns/dns.h"

#include <ldns/ldns.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdio>
#include <exception>

namespace ostrel::dns {

namespace {

using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

bool IsIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// "ip:port" / "[v6]:port" to an endpoint.
bool ParseEndpoint(const std::string& text, udp::endpoint& out) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto p = std::string_view(text).substr(colon + 1);
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (ec != std::errc{} || end != p.data() + p.size() || port > 65535) return false;
  boost::system::error_code aec;
  auto addr = asio::ip::make_address(host, aec);
  if (aec) return false;
  out = udp::endpoint(addr, static_cast<unsigned short>(port));
  return true;
}

std::string EndpointText(const udp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// The name in absolute form: a "." is appended unless the name already ends with an unescaped one.
std::string Fqdn(const std::string& host) {
  if (!host.empty() && host.back() == '.') {
    std::size_t slashes = 0;
    for (std::size_t i = host.size() - 1; i > 0 && host[i - 1] == '\\'; --i) ++slashes;
    if (slashes % 2 == 0) return host;
  }
  return host + ".";
}

struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;

struct Reply {
  int rcode = 0;
  std::vector<std::string> ips;
  Error err;
};

// One query/answer exchange over UDP with the connect, write and read limits.
asio::awaitable<Reply> Exchange(std::string server, std::string qname, std::uint16_t id, ExchangeLimits limits) {
  udp::endpoint remote;
  if (!ParseEndpoint(server, remote)) co_return Reply{0, {}, Error("dial udp " + server + ": invalid address")};

  ldns_rdf* name = ldns_dname_new_frm_str(qname.c_str());
  if (!name) co_return Reply{0, {}, Error("dns: domain must be fully qualified")};
  PktPtr query(ldns_pkt_query_new(name, LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD));
  if (!query) co_return Reply{0, {}, Error("dns: cannot build query")};
  ldns_pkt_set_id(query.get(), id);
  std::uint8_t* wire = nullptr;
  std::size_t wireLen = 0;
  if (ldns_pkt2wire(&wire, query.get(), &wireLen) != LDNS_STATUS_OK) {
    co_return Reply{0, {}, Error("dns: cannot pack query")};
  }
  std::string packed(reinterpret_cast<const char*>(wire), wireLen);
  std::free(wire);

  auto ex = co_await asio::this_coro::executor;
  udp::socket sock(ex);
  asio::steady_timer timer(ex);
  boost::system::error_code ec;
  sock.open(remote.protocol(), ec);
  if (ec) co_return Reply{0, {}, Error("dial udp " + server + ": " + ec.message(), ec)};

  timer.expires_after(limits.connect);
  auto connected = co_await (sock.async_connect(remote, kUse) || timer.async_wait(kUse));
  if (connected.index() == 1) co_return Reply{0, {}, Error("dial udp " + server + ": i/o timeout")};
  if (auto [cec] = std::get<0>(connected); cec) {
    co_return Reply{0, {}, Error("dial udp " + server + ": " + cec.message(), cec)};
  }
  const std::string pair = EndpointText(sock.local_endpoint(ec)) + "->" + server;

  timer.expires_after(limits.write);
  auto sent = co_await (sock.async_send(asio::buffer(packed), kUse) || timer.async_wait(kUse));
  if (sent.index() == 1) co_return Reply{0, {}, Error("write udp " + pair + ": i/o timeout")};
  if (auto [sec, n] = std::get<0>(sent); sec) {
    co_return Reply{0, {}, Error("write udp " + pair + ": " + sec.message(), sec)};
  }

  // Replies with another ID are skipped until the read time runs out.
  timer.expires_after(limits.read);
  std::array<std::uint8_t, 4096> buf;
  for (;;) {
    auto got = co_await (sock.async_receive(asio::buffer(buf), kUse) || timer.async_wait(kUse));
    if (got.index() == 1) co_return Reply{0, {}, Error("read udp " + pair + ": i/o timeout")};
    auto [rec, n] = std::get<0>(got);
    if (rec) co_return Reply{0, {}, Error("read udp " + pair + ": " + rec.message(), rec)};
    ldns_pkt* raw = nullptr;
    if (ldns_wire2pkt(&raw, buf.data(), n) != LDNS_STATUS_OK) {
      if (raw) ldns_pkt_free(raw);
      if (n >= 2 && ((buf[0] << 8) | buf[1]) != id) continue;
      co_return Reply{0, {}, Error("dns: bad message")};
    }
    PktPtr reply(raw);
    if (ldns_pkt_id(reply.get()) != id) continue;
    Reply out;
    out.rcode = static_cast<int>(ldns_pkt_get_rcode(reply.get())) & 0x0f;
    if (out.rcode != 0) co_return out;
    ldns_rr_list* answer = ldns_pkt_answer(reply.get());
    for (std::size_t i = 0; answer && i < ldns_rr_list_rr_count(answer); ++i) {
      ldns_rr* rr = ldns_rr_list_rr(answer, i);
      if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_A || ldns_rr_rd_count(rr) < 1) continue;
      ldns_rdf* rdf = ldns_rr_rdf(rr, 0);
      if (ldns_rdf_size(rdf) != 4) continue;
      const std::uint8_t* b = ldns_rdf_data(rdf);
      char text[16];
      std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
      out.ips.emplace_back(text);
    }
    co_return out;
  }
}

std::mutex currentMu;
std::shared_ptr<Server> current;

}  // namespace

std::string RcodeText(int rcode) {
  static const char* const kNames[] = {"",         "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED",
                                       "YXDOMAIN", "YXRRSET", "NXRRSET",  "NOTAUTH",  "NOTZONE"};
  if (rcode >= 0 && rcode < static_cast<int>(std::size(kNames))) return kNames[rcode];
  return "";
}

Server::Server(std::vector<std::string> servers, std::chrono::nanoseconds timeout)
    : servers_(std::move(servers)),
      timeout_(timeout),
      r_(static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count())) {
  for (auto& s : servers_) {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(s, ec);
    if (ec) continue;  // already "ip:port" / "[v6]:port"
    s = addr.is_v6() ? "[" + s + "]:53" : s + ":53";
  }
  RetryTimes = static_cast<int>(servers_.size()) * 2;
  cache_.reserve(1024);
}

std::shared_ptr<Server> New(std::vector<std::string> servers, std::chrono::nanoseconds timeout) {
  return std::make_shared<Server>(std::move(servers), timeout);
}

std::uint32_t Server::draw(std::uint32_t n) {
  std::lock_guard lk(rmu_);
  return static_cast<std::uint32_t>(std::uniform_int_distribution<std::uint64_t>(0, n - 1)(r_));
}

std::string Server::Rand(const std::vector<std::string>& ips) {
  if (ips.empty()) return {};
  if (ips.size() == 1) return ips[0];
  return ips[draw(static_cast<std::uint32_t>(ips.size()))];
}

std::optional<std::vector<std::string>> Server::Get(const std::string& host) const {
  std::shared_lock lk(lock_);
  auto it = cache_.find(host);
  if (it == cache_.end() || Clock::now() - it->second.last >= timeout_) return std::nullopt;
  return it->second.ips;
}

void Server::Set(const std::string& host, std::vector<std::string> ips) {
  if (ips.empty()) return;
  Resolver entry{std::move(ips), Clock::now()};
  std::unique_lock lk(lock_);
  cache_.insert_or_assign(host, std::move(entry));
}

void Server::cleaner() {
  std::unordered_map<std::string, Resolver> fresh;
  fresh.reserve(1024);
  std::unique_lock lk(lock_);
  cache_.swap(fresh);
  lk.unlock();  // the old table is freed outside the lock
}

void Server::dispatchLoop(asio::any_io_executor ex, std::chrono::nanoseconds interval) {
  cleaner();
  auto loop = [](std::weak_ptr<Server> weak, std::chrono::nanoseconds interval) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_after(interval);
      auto [ec] = co_await timer.async_wait(kUse);
      if (ec) co_return;
      auto self = weak.lock();
      if (!self) co_return;
      self->cleaner();
    }
  };
  asio::co_spawn(ex, loop(weak_from_this(), interval), [](std::exception_ptr e) {
    if (e) std::fprintf(stderr, "dns cache clearing ended by exception\n");
  });
}

asio::awaitable<LookupResult> Server::LookupHost(std::string host) {
  if (IsIPLiteral(host)) co_return LookupResult{{}, Error("lookup host " + host + " failed")};
  if (auto ips = Get(host)) co_return LookupResult{std::move(*ips), {}};
  if (servers_.empty()) co_return LookupResult{{}, Error("lookup host " + host + " failed, no dns servers")};
  auto res = co_await lookupHost(host, servers_.size(), RetryTimes);
  if (res.err)
    co_return LookupResult{{}, Error::Wrap("lookup host " + host + " failed, " + res.err.Message(), res.err)};
  if (res.ips.empty()) co_return LookupResult{{}, Error("lookup host " + host + " failed")};
  Set(host, res.ips);
  co_return res;
}

asio::awaitable<LookupResult> Server::lookupHost(std::string host, std::size_t serverLen, int triesLeft) {
  const std::string qname = Fqdn(host);
  if (serverLen == 0 || serverLen > servers_.size()) serverLen = servers_.size();
  if (serverLen == 0) co_return LookupResult{{}, Error("no dns servers")};
  for (;;) {
    auto id = static_cast<std::uint16_t>(draw(65536));
    const std::string& server = servers_[draw(static_cast<std::uint32_t>(serverLen))];
    Reply reply = co_await Exchange(server, qname, id, Limits);
    if (reply.err) {
      const auto& text = reply.err.Message();
      constexpr std::string_view kTimeout = "i/o timeout";
      bool timedOut =
          text.size() >= kTimeout.size() && text.compare(text.size() - kTimeout.size(), kTimeout.size(), kTimeout) == 0;
      if (timedOut && triesLeft > 0) {
        --triesLeft;
        continue;
      }
      co_return LookupResult{{}, reply.err};
    }
    if (reply.rcode != 0) co_return LookupResult{{}, Error(RcodeText(reply.rcode))};
    co_return LookupResult{std::move(reply.ips), {}};
  }
}

void WithBackground(std::shared_ptr<Server> server, std::chrono::nanoseconds interval, asio::any_io_executor ex) {
  {
    std::lock_guard lk(currentMu);
    current = server;
  }
  server->dispatchLoop(std::move(ex), interval);
}

std::shared_ptr<Server> Current() {
  std::lock_guard lk(currentMu);
  return current;
}

}  // namespace ostrel::dns
