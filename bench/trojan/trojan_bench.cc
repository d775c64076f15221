// Single-stream throughput, connect latency and client CPU per GB through a Trojan node.
//
// Clients: the full local proxy path of this project (SOCKS5 inbound server -> relay
// controller -> route selection with a rule filter -> Trojan over TLS to the signed-in node),
// in a child process like the real program, and Debian's trojan in client mode (SOCKS5) as the
// baseline. Nodes: this project's TrojanNode and Debian's trojan in server mode. The target
// is a loopback source/sink server. The measuring consumer speaks SOCKS5 to either client.
// The rule filter is the real one with a small bench rule set: the built-in rules send every
// loopback target direct, and Debian's node could only resolve a name through the system.
// Last, the cost of a "DIRECT"-ruled name (rule + cached resolver answer) over a plain
// direct dial through the same proxy.
//
//   trojan_bench [MiB per transfer, default 1024] [connect samples, default 300]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/context/context.h"
#include "common/dns/dns.h"
#include "common/log/logger.h"
#include "common/profile/profile.h"
#include "controller/server.h"
#include "proxy/rules/rules.h"
#include "proxy/socks/server.h"
#include "proxy/trojan/client.h"
#include "service/dns_server.h"
#include "service/trojan_node.h"
#include "testutil/net_peers.h"
#include "testutil/trojan_process.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace ostrel;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

namespace {

const std::string kPassword = "bench secret";
constexpr const char* kDirectName = "direct.test";

// Target: 9-byte request: 'd' + count (send count bytes) or 'u' + count (take count bytes,
// answer one byte); then waits for the client to close.
asio::awaitable<void> TargetSession(tcp::socket s) {
  s.set_option(tcp::no_delay(true));
  std::array<unsigned char, 9> req;
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(req), kUse);
  if (ec) co_return;
  std::uint64_t count = 0;
  for (int i = 1; i < 9; ++i) count = (count << 8) | req[i];
  std::vector<char> buf(256 * 1024, 'x');
  if (req[0] == 'd') {
    while (count > 0) {
      auto chunk = std::min<std::uint64_t>(count, buf.size());
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), chunk), kUse);
      if (wec) co_return;
      count -= chunk;
    }
  } else {
    while (count > 0) {
      auto [rec, r] =
          co_await s.async_read_some(asio::buffer(buf.data(), std::min<std::uint64_t>(count, buf.size())), kUse);
      if (rec) co_return;
      count -= r;
    }
    co_await asio::async_write(s, asio::buffer("k", 1), kUse);
  }
  co_await s.async_read_some(asio::buffer(buf), kUse);
}

asio::awaitable<void> TargetLoop(tcp::acceptor& a) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(kUse);
    if (ec) co_return;
    asio::co_spawn(a.get_executor(), TargetSession(std::move(s)), asio::detached);
  }
}

// Runs `body(port-writer)` in a child process; returns its pid and the port it reports.
template <class Body>
std::pair<pid_t, std::vector<unsigned short>> Child(Body body) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    body([fd = fds[1]](std::vector<unsigned short> ports) {
      std::string text;
      for (auto p : ports) text += std::to_string(p) + " ";
      text += "\n";
      if (write(fd, text.data(), text.size()) < 0) _exit(3);
    });
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') text += c;
  close(fds[0]);
  std::istringstream in(text);
  std::vector<unsigned short> ports;
  unsigned p;
  while (in >> p) ports.push_back(static_cast<unsigned short>(p));
  return {pid, ports};
}

double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  auto close = stat.rfind(')');
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15; ++i) {
    in >> field;
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The consumer: SOCKS5 CONNECT to the target (127.0.0.1, or the name `host`) through the
// client at `socksPort`.
tcp::socket Open(asio::io_context& ioc, unsigned short socksPort, unsigned short targetPort,
                 const std::string& host = "") {
  tcp::socket s(ioc);
  s.connect({asio::ip::make_address("127.0.0.1"), socksPort});
  s.set_option(tcp::no_delay(true));
  asio::write(s, asio::buffer("\x05\x01\x00", 3));
  std::array<unsigned char, 10> b;
  asio::read(s, asio::buffer(b.data(), 2));
  std::string req = host.empty() ? std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8)
                                 : std::string("\x05\x01\x00\x03", 4) + static_cast<char>(host.size()) + host;
  req.push_back(static_cast<char>(targetPort >> 8));
  req.push_back(static_cast<char>(targetPort & 0xff));
  asio::write(s, asio::buffer(req));
  asio::read(s, asio::buffer(b.data(), 10));
  return s;
}

void Request(tcp::socket& s, char cmd, std::uint64_t count) {
  unsigned char req[9] = {static_cast<unsigned char>(cmd)};
  for (int i = 0; i < 8; ++i) req[8 - i] = static_cast<unsigned char>(count >> (8 * i));
  asio::write(s, asio::buffer(req));
}

struct Setup {
  std::string client, node;
  unsigned short socksPort;
  pid_t clientPid;
  std::vector<double> connectMs;
  double downMBs = 0, upMBs = 0, cpuPerGB = 1e9;
};

// Samples are taken round-robin over the setups, so a busy machine weighs on all alike.
void Measure(std::vector<Setup>& setups, unsigned short targetPort, std::uint64_t bytes, int samples) {
  asio::io_context ioc;
  std::vector<char> buf(1 << 20);
  auto ping = [&](Setup& st) {
    auto s = Open(ioc, st.socksPort, targetPort);
    Request(s, 'd', 1);
    asio::read(s, asio::buffer(buf.data(), 1));
  };
  for (auto& st : setups) {
    for (int i = 0; i < 5; ++i) ping(st);  // warm-up; lets clients keep a session to resume
  }
  for (int i = 0; i < samples; ++i) {
    for (auto& st : setups) {
      auto t0 = Clock::now();
      ping(st);
      st.connectMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  for (int run = 0; run < 3; ++run) {
    for (auto& st : setups) {
      auto s = Open(ioc, st.socksPort, targetPort);
      double c0 = CpuSeconds(st.clientPid);
      auto t0 = Clock::now();
      Request(s, 'd', bytes);
      std::uint64_t got = 0;
      while (got < bytes) got += s.read_some(asio::buffer(buf));
      double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      double c1 = CpuSeconds(st.clientPid);
      st.downMBs = std::max(st.downMBs, bytes / secs / 1e6);
      st.cpuPerGB = std::min(st.cpuPerGB, (c1 - c0) / (bytes / 1e9));
    }
    for (auto& st : setups) {
      auto s = Open(ioc, st.socksPort, targetPort);
      auto t0 = Clock::now();
      Request(s, 'u', bytes);
      std::uint64_t sent = 0;
      while (sent < bytes) {
        sent += asio::write(s, asio::buffer(buf.data(), std::min<std::uint64_t>(buf.size(), bytes - sent)));
      }
      asio::read(s, asio::buffer(buf.data(), 1));
      double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      st.upMBs = std::max(st.upMBs, bytes / secs / 1e6);
    }
  }
}

double P50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The client library driven directly (no SOCKS front): TLS dial p50, and dial + header +
// first byte back from the target p50, against the node at `node`.
void Direct(const std::string& node, unsigned short targetPort, const std::string& caPem, const std::string& hash,
            int samples) {
  asio::io_context ioc;
  auto ctx = testutil::ClientContext(caPem);
  auto run = [&]() -> asio::awaitable<void> {
    std::vector<double> dial, full;
    int resumed = 0;
    std::string target = "127.0.0.1:" + std::to_string(targetPort);
    for (int i = 0; i < samples + 5; ++i) {
      auto t0 = Clock::now();
      auto d = co_await trojan::Dial("tcp", node, "node.test", 3s, ctx);
      auto t1 = Clock::now();
      if (d.err) {
        std::printf("dial: %s\n", d.err.Message().c_str());
        co_return;
      }
      resumed += d.conn->Resumed() ? 1 : 0;
      auto res = trojan::DialConn(hash, target, std::move(d.conn));
      unsigned char req[9] = {'d', 0, 0, 0, 0, 0, 0, 0, 1};
      co_await res.conn->Write(asio::buffer(req));
      char c;
      co_await res.conn->Read(asio::buffer(&c, 1));
      auto t2 = Clock::now();
      res.conn->Close();
      if (i < 5) continue;
      dial.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      full.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
    }
    std::sort(dial.begin(), dial.end());
    std::sort(full.begin(), full.end());
    std::printf(
        "library driven directly, node %s: TLS dial p50 %.3f ms, dial+request+first byte p50 %.3f ms, %d of %d "
        "resumed\n",
        node.c_str(), dial[dial.size() / 2], full[full.size() / 2], resumed, samples + 5);
  };
  asio::co_spawn(ioc, run(), asio::detached);
  ioc.run();
}

// The local proxy of this project in a child process: inbound server, relay controller with
// a rule filter ("direct.test" -> DIRECT, `targetPort` listed, everything else -> PROXY),
// the resolver pool over the loopback DNS server, and one signed-in node at `nodePort`.
std::pair<pid_t, std::vector<unsigned short>> OurProxy(unsigned short nodePort, unsigned short targetPort,
                                                       unsigned short dnsPort, const std::string& caFile) {
  return Child([&](auto report) {
    auto p = profile::Defaults();
    p.extra_roots = caFile;  // the bench CA joins the root pool
    p.resolvers = {"127.0.0.1:" + std::to_string(dnsPort)};
    p.doh_endpoints = {};
    p.master_server = p.slave_server = "127.0.0.1:1";
    profile::SetCurrent(p);
    const char* env = std::getenv("OSTREL_BENCH_THREADS");
    const int threads = env ? std::max(1, std::atoi(env)) : 2;  // ostrel-headless runs 2
    asio::io_context io(threads);
    dns::WithBackground(dns::New(p.resolvers, 60s), 3600s, io.get_executor());
    auto filter = rules::Filter::New("DOMAIN," + std::string(kDirectName) + ",DIRECT\n");
    filter->FromPort({std::to_string(targetPort)});
    filter->FromFinal("PROXY");
    auto logger = std::make_shared<log::Logger>(std::make_shared<log::FdSink>(STDERR_FILENO), "", 0, log::Lerror);
    auto ctx = Context::WithCancel(Context::Background());
    auto in = socks::NewServer("127.0.0.1:0", io.get_executor(), ctx, logger);
    if (in.err) _exit(4);
    auto ctl = controller::NewServer(in.server, filter, controller::UserMode, ctx, logger);
    ctl->Initial();
    controller::UserInfo user;
    user.Secret = kPassword;
    controller::ServerInfo node;
    node.Host = "node.test";
    node.IP = "127.0.0.1";
    node.Port = std::to_string(nodePort);
    node.Mode = "DIRECT";
    ctl->applyLogin(user, {node});
    const std::string& addr = in.server->Addr();
    report({static_cast<unsigned short>(std::stoi(addr.substr(addr.rfind(':') + 1)))});
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
  });
}

// Connect + one byte back p50 through our proxy: a "DIRECT"-ruled name (rule, cached resolver
// answer, dial) against a plain direct dial of an IP target on a port outside the port table
// (no rule, no resolver), and with no proxy at all.
void DirectOverhead(unsigned short socksPort, unsigned short listedPort, unsigned short unlistedPort, int samples) {
  asio::io_context ioc;
  char c;
  auto ping = [&](tcp::socket s) {
    Request(s, 'd', 1);
    asio::read(s, asio::buffer(&c, 1));
  };
  std::vector<double> named, plain, none;
  for (int i = 0; i < samples + 20; ++i) {
    auto t0 = Clock::now();
    ping(Open(ioc, socksPort, listedPort, kDirectName));
    auto t1 = Clock::now();
    ping(Open(ioc, socksPort, unlistedPort));
    auto t2 = Clock::now();
    tcp::socket s(ioc);
    s.connect({asio::ip::make_address("127.0.0.1"), listedPort});
    s.set_option(tcp::no_delay(true));
    ping(std::move(s));
    auto t3 = Clock::now();
    if (i < 20) continue;  // warm-up; the first one fills the resolver cache
    named.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    plain.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    none.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
  }
  double n = P50(named), p = P50(plain), d = P50(none);
  std::printf(
      "DIRECT-ruled name (cached resolver) connect p50 %.1f us, plain direct dial through the proxy %.1f us, "
      "overhead %.1f us; no proxy %.1f us\n",
      n, p, n - p, d);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
  int samples = argc > 2 ? std::stoi(argv[2]) : 300;
  auto ca = service::CertificateAuthority::Create("bench ca");
  auto cert = ca.Issue({"node.test"});
  const std::string hash = trojan::Sha224(kPassword);
  testutil::TempDir dir;
  const std::string caFile = dir / "ca.pem";
  service::WriteFileMode(caFile, ca.CertPem(), 0644);

  // Target (on a port the bench rules list, and on one they do not), this project's node and
  // the DNS server, in one child process.
  auto [infraPid, infraPorts] = Child([&](auto report) {
    asio::io_context targetIo, nodeIo;
    tcp::acceptor target(targetIo, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::acceptor unlisted(targetIo, {asio::ip::make_address("127.0.0.1"), 0});
    asio::co_spawn(targetIo, TargetLoop(target), asio::detached);
    asio::co_spawn(targetIo, TargetLoop(unlisted), asio::detached);
    service::TrojanNodeOptions opts;
    opts.certificate = cert;
    opts.hashes = {hash};
    service::TrojanNode node(nodeIo.get_executor(), opts);
    node.Start();
    service::DnsServer dnsServer(nodeIo.get_executor(), "127.0.0.1:0");
    dnsServer.AddA(kDirectName, "127.0.0.1");
    dnsServer.Start();
    report({target.local_endpoint().port(), node.Port(), unlisted.local_endpoint().port(), dnsServer.Port()});
    std::thread t([&] { targetIo.run(); });
    nodeIo.run();
    t.join();
  });
  unsigned short targetPort = infraPorts.at(0), ourNodePort = infraPorts.at(1), unlistedPort = infraPorts.at(2),
                 dnsPort = infraPorts.at(3);
  auto debianNode = testutil::TrojanProcess::Server(cert, kPassword, targetPort);

  Direct("127.0.0.1:" + std::to_string(ourNodePort), targetPort, ca.CertPem(), hash, samples);
  Direct(debianNode.Address(), targetPort, ca.CertPem(), hash, samples);

  auto [oursOursPid, oursOursPorts] = OurProxy(ourNodePort, targetPort, dnsPort, caFile);
  auto [oursDebPid, oursDebPorts] = OurProxy(debianNode.Port(), targetPort, dnsPort, caFile);
  DirectOverhead(oursOursPorts.at(0), targetPort, unlistedPort, samples);
  if (mib == 0) {
    for (pid_t pid : {oursOursPid, oursDebPid, infraPid}) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    return 0;
  }
  auto debOurs = testutil::TrojanProcess::Client(ourNodePort, "node.test", ca.CertPem(), kPassword);
  auto debDeb = testutil::TrojanProcess::Client(debianNode.Port(), "node.test", ca.CertPem(), kPassword);
  std::vector<Setup> setups{
      {"ours", "ours", oursOursPorts.at(0), oursOursPid},
      {"debian", "ours", debOurs.Port(), debOurs.Pid()},
      {"ours", "debian", oursDebPorts.at(0), oursDebPid},
      {"debian", "debian", debDeb.Port(), debDeb.Pid()},
  };
  Measure(setups, targetPort, mib << 20, samples);
  for (pid_t pid : {oursOursPid, oursDebPid, infraPid}) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }

  std::printf("%-8s %-8s %12s %12s %14s %16s\n", "client", "node", "down MB/s", "up MB/s", "connect p50 ms",
              "client CPU-s/GB");
  for (auto& r : setups) {
    std::printf("%-8s %-8s %12.0f %12.0f %14.3f %16.3f\n", r.client.c_str(), r.node.c_str(), r.downMBs, r.upMBs,
                P50(r.connectMs), r.cpuPerGB);
  }
  for (std::size_t i = 0; i + 1 < setups.size(); i += 2) {
    auto& o = setups[i];
    auto& d = setups[i + 1];
    std::printf("node %-7s ours/debian client: down %.2fx  up %.2fx  connect p50 %.2fx  CPU/GB %.2fx\n", o.node.c_str(),
                o.downMBs / d.downMBs, o.upMBs / d.upMBs, P50(o.connectMs) / P50(d.connectMs), o.cpuPerGB / d.cpuPerGB);
  }
  return 0;
}
