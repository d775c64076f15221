// Datagram round trips through the local proxy: a SOCKS5 UDP client sends a datagram to a
// loopback UDP echo through the inbound server, the packet relay and a Trojan packet session
// to a loopback node, and waits for it to come back before sending the next one.
//
//   udp_bench [--seconds N] [--sessions N] [--size BYTES] [--node ours|debian]
//
// Each session is one client UDP socket (one proxy session, one node connection) driven by
// its own thread. Prints round trips per second and latency percentiles.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "controller/server.h"
#include "proxy/trojan/common.h"
#include "service/trojan_node.h"
#include "testutil/engine.h"
#include "testutil/loopback.h"
#include "testutil/net_peers.h"
#include "testutil/sign_in.h"
#include "testutil/socks_udp.h"
#include "testutil/trojan_process.h"

using namespace ostrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kSecret = "udp bench secret";

struct Options {
  int seconds = 5;
  int sessions = 1;
  std::size_t size = 512;
  std::string node = "ours";
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--seconds")
      o.seconds = std::stoi(v);
    else if (k == "--sessions")
      o.sessions = std::stoi(v);
    else if (k == "--size")
      o.size = std::stoul(v);
    else if (k == "--node")
      o.node = v;
  }
  return o;
}

struct SessionResult {
  std::vector<double> micros;  // one per round trip
  std::size_t lost = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  const auto& ca = testutil::TestCA();
  testutil::IoThread peers;
  testutil::UdpEcho echo(peers.Executor());
  const auto cert = ca.Issue({"node.test"});

  std::unique_ptr<service::TrojanNode> ours;
  std::optional<testutil::TrojanProcess> debian;
  std::string nodeAddr;
  if (opt.node == "debian") {
    debian.emplace(testutil::TrojanProcess::Server(cert, kSecret, testutil::FreeTcpPort()));
    nodeAddr = debian->Address();
  } else {
    service::TrojanNodeOptions no;
    no.certificate = cert;
    no.hashes = {trojan::Sha224(kSecret)};
    ours = std::make_unique<service::TrojanNode>(peers.Executor(), std::move(no));
    ours->Start();
    nodeAddr = ours->Address();
  }

  testutil::TestEngine engine;
  engine.logger = std::make_shared<log::Logger>(engine.sink, "", 0, log::Lerror);
  auto inbound = socks::NewServer("127.0.0.1:0", engine.io.get_executor(), engine.ctx, engine.logger);
  if (inbound.err) {
    std::fprintf(stderr, "inbound: %s\n", inbound.err.Message().c_str());
    return 1;
  }
  auto relay = controller::NewServer(inbound.server, nullptr, controller::UserMode, engine.ctx, engine.logger);
  relay->Initial();
  testutil::SignInWithNode(*relay, kSecret, nodeAddr);
  const int proxyPort = testutil::TestEngine::PortOf(inbound.server->Addr());

  std::atomic<bool> stop{false};
  std::vector<SessionResult> results(opt.sessions);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int s = 0; s < opt.sessions; ++s) {
    threads.emplace_back([&, s] {
      testutil::SocksUdpClient client("127.0.0.1", proxyPort);
      std::string payload(opt.size, static_cast<char>('a' + s % 26));
      // Warm-up: the first datagram opens the session and the node connection.
      for (int i = 0; i < 20 && !client.Recv(nullptr, 2s); ++i) client.SendTo("127.0.0.1", echo.Port(), payload);
      while (client.Recv(nullptr, 0ms)) {
      }
      ++ready;
      while (ready.load() < opt.sessions) std::this_thread::yield();
      auto& r = results[s];
      while (!stop.load(std::memory_order_relaxed)) {
        auto t0 = Clock::now();
        client.SendTo("127.0.0.1", echo.Port(), payload);
        auto back = client.Recv(nullptr, 1s);
        if (!back || back->size() != payload.size()) {
          ++r.lost;
          continue;
        }
        r.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  while (ready.load() < opt.sessions) std::this_thread::sleep_for(10ms);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(opt.seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  std::size_t lost = 0;
  for (auto& r : results) {
    all.insert(all.end(), r.micros.begin(), r.micros.end());
    lost += r.lost;
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, std::size_t(p * all.size()))]; };
  std::printf(
      "{\"node\":\"%s\",\"sessions\":%d,\"size\":%zu,\"seconds\":%.2f,\"round_trips\":%zu,\"lost\":%zu,"
      "\"round_trips_per_s\":%.0f,\"p50_us\":%.1f,\"p99_us\":%.1f}\n",
      opt.node.c_str(), opt.sessions, opt.size, elapsed, all.size(), lost, all.size() / elapsed, pct(0.5), pct(0.99));
  engine.ctx->Cancel();
  if (ours) ours->Stop();
  return 0;
}
