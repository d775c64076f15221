#include <mutex>

#include "controller/server.h"

namespace ostrel::controller {

// Placeholder until route selection builds the route table from `nodes`.
void Server::applyLogin(const UserInfo& user, std::vector<ServerInfo> nodes) {
  std::unique_lock lock(mu);
  userInfo = user;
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
  if (Mode == TeamMode && parent.empty()) return Error("not content");
  if (username.empty() || password.empty() || api.Path.empty() || api.Master.empty() || api.Slave.empty()) {
    return Error("not content");
  }
  if (!crypt) return Error("not content");
  auto payload = NewCryptoPayload(parent, username, password, key.AccessID, key.AccessKey, *crypt);
  if (payload.err) return payload.err;
  if (!dispatchLogin(payload.payload, endpointURL(api.Master, api.Path), MasterServer)) return {};
  // The very same sealed bytes (same timestamp, salt and nonce) go to the secondary host.
  return dispatchLogin(payload.payload, endpointURL(api.Slave, api.Path), SlaveServer);
}

Error Server::dispatchLogin(const std::string& payload, const std::string& endpoint, int flag) {
  auto r = NewRequest(payload, endpoint, *crypt, flag);
  if (r.err) {
    if (log) log->Debug("login", endpoint, "failed:", r.err.Message());
    return Error("login failed");
  }
  applyLogin(r.user, std::move(r.nodes));
  return {};
}

}  // namespace ostrel::controller
