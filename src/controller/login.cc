#include <mutex>

#include "controller/server.h"

namespace ostrel::controller {

// Placeholder until route selection builds the route table from `nodes`.
void Server::applyLogin(const UserInfo& user, std::vector<ServerInfo> nodes) {
  std::unique_lock lock(mu);
  userInfo = user;
  isLogin = true;
}

}  // namespace ostrel::controller
