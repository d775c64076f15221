// Helpers shared by the whole-program tests: random payloads, shell commands, files, and
// loopback servers on an io_context.
#pragma once

#include <sys/wait.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "e2e/headless_process.h"

namespace ostrel::testutil {

inline std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Runs a command through the shell and returns its exit status.
inline int RunCommand(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Listens on 127.0.0.1 (a free port, returned) and runs serve(socket) as a task of `io` for
// every connection until `io` stops.
template <class Serve>
int ListenLoopback(boost::asio::io_context& io, Serve serve) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  auto acceptor = std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::co_spawn(
      io,
      [acceptor, serve]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, s] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          asio::co_spawn(acceptor->get_executor(), serve(std::move(s)), asio::detached);
        }
      },
      asio::detached);
  return acceptor->local_endpoint().port();
}

// A profile with the proxy on 127.0.0.1:port and every service endpoint on loopback (the
// unused ones at port 1, where nothing listens).
inline std::string LoopbackProfile(int port) {
  return R"({"socks_listen":"127.0.0.1:)" + std::to_string(port) +
         R"(","control_listen":"127.0.0.1:1","resolvers":["127.0.0.1:1"],"doh_endpoints":[],)"
         R"("master_server":"127.0.0.1:1","slave_server":"127.0.0.1:1",)"
         R"("home_page_url":"https://127.0.0.1:1/","extension_page_url":"https://127.0.0.1:1/"})";
}

// Starts ostrel-headless at the debug level with profile(port) on a free loopback port, trying
// again on another port if the first is taken meanwhile. Null when it never listened.
inline HeadlessProcess* StartDebugHeadless(const std::function<std::string(int)>& profile, int& port) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = FreePort();
    auto p = std::make_unique<HeadlessProcess>(profile(port), std::vector<std::string>{"OSTREL_LOG_LEVEL=debug"});
    if (p->WaitLine("[INFO]listening start tcp/udp  127.0.0.1:" + std::to_string(port), 0, std::chrono::seconds(10))) {
      return p.release();
    }
  }
  return nullptr;
}

}  // namespace ostrel::testutil
