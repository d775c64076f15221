// The service in a box on loopback: the sign-in API (primary and secondary listeners), Trojan
// nodes, a DNS-over-HTTPS endpoint, a UDP DNS server and the demo page, until SIGINT/SIGTERM.
//
//   ostrel-service --config FILE [options]
//   ostrel-service --demo DIR [--socks-listen ADDR] [options]
//
// options: --fail-primary STATUS, --fail-secondary STATUS (answer every sign-in request on
// that listener with this HTTP status), --silent-doh (the DoH endpoint never answers).
// Every sign-in request is reported as one line on standard output; "ready" follows start-up.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/box.h"

namespace {

void say(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

int usage() {
  std::fprintf(stderr,
               "usage: ostrel-service --config FILE [options]\n"
               "       ostrel-service --demo DIR [--socks-listen ADDR] [options]\n"
               "options: --fail-primary STATUS  --fail-secondary STATUS  --silent-doh\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config, demo, socksListen = "127.0.0.1:10258";
  unsigned failPrimary = 0, failSecondary = 0;
  bool silentDoh = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--config" && (v = value())) {
      config = v;
    } else if (a == "--demo" && (v = value())) {
      demo = v;
    } else if (a == "--socks-listen" && (v = value())) {
      socksListen = v;
    } else if (a == "--fail-primary" && (v = value())) {
      failPrimary = std::stoul(v);
    } else if (a == "--fail-secondary" && (v = value())) {
      failSecondary = std::stoul(v);
    } else if (a == "--silent-doh") {
      silentDoh = true;
    } else {
      return usage();
    }
  }
  if (config.empty() == demo.empty()) return usage();

  auto faults = [&](ostrel::service::BoxConfig& c) {
    if (failPrimary) c.primary_status = failPrimary;
    if (failSecondary) c.secondary_status = failSecondary;
    if (silentDoh) c.doh_silent = true;
  };

  boost::asio::io_context io(2);
  std::unique_ptr<ostrel::service::Box> box;
  try {
    if (!demo.empty()) {
      auto d = ostrel::service::StartDemo(io.get_executor(), demo, socksListen, faults, say);
      box = std::move(d.box);
      say("demo: client profile " + demo + "/profile.json, account " + demo + "/account.txt (user " + d.username +
          "), page " + d.url);
    } else {
      auto c = ostrel::service::LoadConfig(config);
      if (c.err) {
        std::fprintf(stderr, "ostrel-service: %s\n", c.err.Message().c_str());
        return 1;
      }
      faults(c.config);
      box = std::make_unique<ostrel::service::Box>(io.get_executor(), std::move(c.config), say);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ostrel-service: %s\n", e.what());
    return 1;
  }
  say("api primary " + box->PrimaryAddress() + ", secondary " + box->SecondaryAddress());
  if (!box->DohEndpoint().empty()) say("doh " + box->DohEndpoint());
  if (!box->DnsAddress().empty()) say("dns " + box->DnsAddress());
  for (const auto& n : box->Nodes()) say("node " + n.Host + " " + n.IP + ":" + n.Port + " " + n.Mode);
  say("ready");

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    box->Stop();
    io.stop();
  });
  std::thread second([&] { io.run(); });
  io.run();
  second.join();
  box.reset();
  return 0;
}
