/*
 * Handles sign-in for Server. SignIn holds signInMu and, when not yet signed in, builds one sealed
 * payload and sends it to the master host, and to the slave host only if that fails. An accepted
 * reply's user and node list go to applyLogin, which builds a fresh route table and swaps it in
 * under mu. SetService takes signInMu too, so the api, key and crypt cannot change during a
 * sign-in.
 */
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
      // j is drawn from [0, i-1], so any element not yet placed can move into slot i-1, which
      // gives every order the same chance.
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
  // Names are upper-cased first, so any case matches. Any other name gives 0.
  return 0;
}

}  // namespace

// Every sign-in starts from an empty route table, so nodes of an earlier sign-in (possibly of
// another account) are never raced or reused.
void Server::applyLogin(const UserInfo& user, std::vector<ServerInfo> nodes) {
  std::string hash = trojan::Sha224(user.Secret);
  // Lists of one or two nodes keep their order; longer lists are shuffled on each sign-in.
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
    // The node whose Host equals the user's Server becomes table.server, and a later match
    // replaces an earlier one. If its mode is neither direct nor forward, it is added to forward
    // as well.
    if (node.Host == user.Server) {
      table.server = route;
      if (route->mode != ModeDirect && route->mode != ModeForward) table.forward.push_back(route);
    }
  }

  // The table is built without the lock. The user, the secret hash, the table and the login flag
  // are then replaced together under mu.
  std::unique_lock lock(mu);
  userInfo = user;
  secret = std::move(hash);
  table.last = std::chrono::steady_clock::now();
  table.RetryTimes = kRetryTimes;
  table.generation = router.generation + 1;
  router = std::move(table);
  isLogin = true;
}

void Server::SetService(Api a, struct AccessKey k, std::shared_ptr<crypt::Crypt> c) {
  std::lock_guard lock(signInMu);
  api = std::move(a);
  key = std::move(k);
  crypt = std::move(c);
}

SignInResult Server::SignIn(const std::string& parent, const std::string& username, const std::string& password) {
  std::lock_guard lock(signInMu);
  if (!IsLogin()) {
    if (auto err = dispatchAuth(parent, username, password)) return {{}, err};
  }
  return {ByUserInfo(), {}};
}

namespace {

std::string endpointURL(const std::string& host, const std::string& path) { return "https://" + host + path; }

}  // namespace

Error Server::dispatchAuth(const std::string& parent, const std::string& username, const std::string& password) {
  // Any missing input gives the same "not content" error before any network call.
  if (Mode == TeamMode && parent.empty()) return Error("not content");
  if (username.empty() || password.empty() || api.Path.empty() || api.Master.empty() || api.Slave.empty()) {
    return Error("not content");
  }
  if (!crypt) return Error("not content");
  auto payload = NewCryptoPayload(parent, username, password, key.AccessID, key.AccessKey, *crypt);
  if (payload.err) return payload.err;
  // dispatchLogin returns an empty Error on success, so the slave host is tried only after the
  // master failed. The slave's result is returned.
  if (!dispatchLogin(payload.payload, endpointURL(api.Master, api.Path), MasterServer)) return {};
  // The very same sealed bytes (same timestamp, salt and nonce) go to the secondary host.
  return dispatchLogin(payload.payload, endpointURL(api.Slave, api.Path), SlaveServer);
}

Error Server::dispatchLogin(const std::string& payload, const std::string& endpoint, int flag) {
  auto r = NewRequest(payload, endpoint, *crypt, flag);
  if (r.err) {
    // The detailed cause goes only to the debug log. Callers see "login failed" for every failure.
    if (log) log->Debug("login", endpoint, "failed:", r.err.Message());
    return Error("login failed");
  }
  applyLogin(r.user, std::move(r.nodes));
  return {};
}

}  // namespace ostrel::controller
