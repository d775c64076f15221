#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <random>

#include "controller/server.h"
#include "proxy/trojan/common.h"

namespace ostrel::controller {

namespace {

// The process-wide pseudo-random source, seeded from the clock at first use.
class Prng {
 public:
  static Prng& Get() {
    static Prng p;
    return p;
  }
  // A uniform random permutation (Fisher-Yates).
  template <class T>
  void Shuffle(std::vector<T>& v) {
    std::lock_guard lk(mu_);
    for (std::size_t i = v.size(); i > 1; --i) {
      std::size_t j = std::uniform_int_distribution<std::size_t>(0, i - 1)(r_);
      std::swap(v[i - 1], v[j]);
    }
  }

 private:
  Prng()
      : r_(static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count())) {}
  std::mutex mu_;
  std::mt19937_64 r_;
};

std::uint8_t modeOf(std::string mode) {
  std::transform(mode.begin(), mode.end(), mode.begin(), [](unsigned char c) { return std::toupper(c); });
  if (mode == "DIRECT") return ModeDirect;
  if (mode == "FORWARD") return ModeForward;
  if (mode == "PRIVATE") return ModePrivate;
  return 0;
}

}  // namespace

// Every sign-in starts from an empty route table, so nodes of an earlier sign-in (possibly of
// another account) are never raced or reused.
void Server::applyLogin(const UserInfo& user, std::vector<ServerInfo> nodes) {
  std::string hash = trojan::Sha224(user.Secret);
  if (nodes.size() > 2) Prng::Get().Shuffle(nodes);

  Routes table;
  for (const ServerInfo& node : nodes) {
    auto route = std::make_shared<Route>();
    route->addr = tunnel::JoinHostPort(node.IP, node.Port);
    route->domain = node.Host;
    route->mode = modeOf(node.Mode);
    if (route->mode == ModeDirect) table.direct.push_back(route);
    if (route->mode == ModeForward) table.forward.push_back(route);
    table.nodes.push_back(route);
    if (node.Host == user.Server) {
      table.server = route;
      if (route->mode != ModeDirect && route->mode != ModeForward) table.forward.push_back(route);
    }
  }

  std::unique_lock lock(mu);
  userInfo = user;
  secret = std::move(hash);
  table.last = std::chrono::steady_clock::now();
  table.RetryTimes = kRetryTimes;
  table.generation = router.generation + 1;
  router = std::move(table);
  isLogin = true;
}

}  // namespace ostrel::controller
