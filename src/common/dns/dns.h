// The resolver pool: host names to IPv4 addresses over plain DNS/UDP, with an answer cache.
// One pool per process is published by WithBackground and read through Current().
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/errors/error.h"

namespace ostrel::dns {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;

// One cached answer: the addresses in answer order (never empty) and when they were stored.
struct Resolver {
  std::vector<std::string> ips;
  Clock::time_point last;
};

struct LookupResult {
  std::vector<std::string> ips;
  Error err;
};

// Limits of one UDP exchange with a server.
struct ExchangeLimits {
  std::chrono::nanoseconds connect = std::chrono::seconds(2);
  std::chrono::nanoseconds write = std::chrono::seconds(2);
  std::chrono::nanoseconds read = std::chrono::seconds(2);
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Use New.
  Server(std::vector<std::string> servers, std::chrono::nanoseconds timeout);

  // The addresses of `host` (cached while fresh, else asked of a random server); IP literals
  // are refused. Safe to call from many tasks at once; suspends, never blocks the thread.
  asio::awaitable<LookupResult> LookupHost(std::string host);

  // One address of `ips`, drawn uniformly by the pool's random source (safe from any thread).
  std::string Rand(const std::vector<std::string>& ips);

  // Cache operations; entries older than the pool's entry life are not served.
  std::optional<std::vector<std::string>> Get(const std::string& host) const;
  void Set(const std::string& host, std::vector<std::string> ips);
  void cleaner();
  // Clears the cache now and then every `interval`, on `ex`, for as long as `ex` runs.
  void dispatchLoop(asio::any_io_executor ex, std::chrono::nanoseconds interval);

  // One query with retries on time-outs (serverLen: how many of the servers to draw from).
  asio::awaitable<LookupResult> lookupHost(std::string host, std::size_t serverLen, int triesLeft);

  const std::vector<std::string>& Servers() const noexcept { return servers_; }

  // How many further attempts a look-up may make after a time-out: 2 x the servers.
  int RetryTimes = 0;
  // Per-exchange limits (2 s each).
  ExchangeLimits Limits;

 private:
  std::uint32_t draw(std::uint32_t n);

  mutable std::shared_mutex lock_;  // guards cache_
  std::vector<std::string> servers_;
  std::chrono::nanoseconds timeout_;
  std::unordered_map<std::string, Resolver> cache_;
  std::mutex rmu_;  // guards r_
  std::mt19937_64 r_;
};

// A pool over `servers` ("ip", "ip:port", "[v6]:port"; a bare IP gets port 53) whose cache
// entries live `timeout`.
std::shared_ptr<Server> New(std::vector<std::string> servers, std::chrono::nanoseconds timeout);

// Publishes `server` as the process-wide pool and starts its cache clearing every `interval`
// on `ex`.
void WithBackground(std::shared_ptr<Server> server, std::chrono::nanoseconds interval, asio::any_io_executor ex);

// The process-wide pool (empty before WithBackground).
std::shared_ptr<Server> Current();

// The standard mnemonic of a DNS response code ("NXDOMAIN" for 3); empty for codes without one.
std::string RcodeText(int rcode);

}  // namespace ostrel::dns
