// The answer cache of the DNS-over-HTTPS resolver: host name -> IPv4 addresses, each entry
// living a fixed time, with a periodic sweep of expired entries.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::doh {

struct cacheItem {
  std::vector<std::string> IP;
  std::chrono::steady_clock::time_point Die;
};

class cache {
 public:
  using duration = std::chrono::steady_clock::duration;

  // An empty cache; its sweep runs every `timeout` from now until the cache is destroyed.
  cache(duration timeout, duration die);
  ~cache();
  cache(const cache&) = delete;
  cache& operator=(const cache&) = delete;

  // The entry's addresses while it is alive; empty otherwise (an expired entry stays until
  // the sweep).
  std::vector<std::string> Get(const std::string& domain) const;
  // Stores `ips` for `domain` for the cache's lifetime of an entry; an empty list is ignored.
  void Set(const std::string& domain, std::vector<std::string> ips);
  // Number of entries held, expired ones included.
  std::size_t Size() const;

 private:
  void cleaner();
  void updateTicker(std::stop_token stop);

  mutable std::shared_mutex locker;
  const duration timeout_;
  const duration die_;
  std::map<std::string, cacheItem> cache_;

  std::mutex sweep_mu_;
  std::condition_variable_any sweep_cv_;
  std::jthread sweeper_;
};

std::unique_ptr<cache> NewCache(cache::duration timeout, cache::duration die);

// 300 s: the entry lifetime and the sweep period of the process-wide cache.
inline constexpr std::chrono::seconds cacheTimeout{300};

// The process-wide cache, made on first use.
cache& Cache();

}  // namespace ostrel::doh
