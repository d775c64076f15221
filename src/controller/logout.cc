/*
 * Sign-out, sign-in state and account snapshot for Server, all under mu: the write takes it
 * exclusively and the reads share it.
 */
#include <mutex>

#include "controller/server.h"

namespace ostrel::controller {

void Server::SignOut() {
  std::unique_lock lock(mu);
  isLogin = false;
}

bool Server::IsLogin() const {
  std::shared_lock lock(mu);
  return isLogin;
}

// Copies each field under the shared lock, so a writer holding mu cannot change the account
// halfway through the copy.
UserInfo Server::ByUserInfo() const {
  std::shared_lock lock(mu);
  UserInfo u;
  u.Id = userInfo.Id;
  u.Username = userInfo.Username;
  u.Expires = userInfo.Expires;
  u.Secret = userInfo.Secret;
  u.Server = userInfo.Server;
  u.Role = userInfo.Role;
  u.Level = userInfo.Level;
  u.SubscribeCode = userInfo.SubscribeCode;
  u.ReferrerCode = userInfo.ReferrerCode;
  return u;
}

}  // namespace ostrel::controller
