#include "common/doh/cache.h"

namespace ostrel::doh {

cache::cache(duration timeout, duration die) : timeout_(timeout), die_(die) {
  sweeper_ = std::jthread([this](std::stop_token stop) { updateTicker(stop); });
}

cache::~cache() {
  sweeper_.request_stop();
  sweep_cv_.notify_all();
}

std::vector<std::string> cache::Get(const std::string& domain) const {
  std::shared_lock lock(locker);
  auto it = cache_.find(domain);
  if (it == cache_.end() || it->second.Die <= std::chrono::steady_clock::now()) return {};
  return it->second.IP;
}

void cache::Set(const std::string& domain, std::vector<std::string> ips) {
  if (ips.empty()) return;
  std::unique_lock lock(locker);
  cache_[domain] = cacheItem{std::move(ips), std::chrono::steady_clock::now() + die_};
}

std::size_t cache::Size() const {
  std::shared_lock lock(locker);
  return cache_.size();
}

void cache::cleaner() {
  std::unique_lock lock(locker);
  auto now = std::chrono::steady_clock::now();
  std::erase_if(cache_, [&](const auto& entry) { return entry.second.Die < now; });
}

void cache::updateTicker(std::stop_token stop) {
  std::unique_lock lock(sweep_mu_);
  while (!stop.stop_requested()) {
    auto next = std::chrono::steady_clock::now() + timeout_;
    // Wakes early only when the cache is being destroyed.
    if (sweep_cv_.wait_until(lock, stop, next, [] { return false; })) break;
    if (stop.stop_requested()) break;
    cleaner();
  }
}

std::unique_ptr<cache> NewCache(cache::duration timeout, cache::duration die) {
  return std::make_unique<cache>(timeout, die);
}

cache& Cache() {
  static cache process_cache(cacheTimeout, cacheTimeout);
  return process_cache;
}

}  // namespace ostrel::doh
