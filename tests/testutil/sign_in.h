// Signs a relay controller in with one loopback Trojan node as the account's only node, as a
// successful sign-in would: the account with its secret and the node list.
#pragma once

#include <string>

#include "controller/server.h"

namespace ostrel::testutil {

// `nodeAddr` is "127.0.0.1:port"; the node's certificate names `serverName`.
inline void SignInWithNode(controller::Server& relay, const std::string& secret, const std::string& nodeAddr,
                           const std::string& serverName = "node.test") {
  controller::UserInfo user;
  user.Secret = secret;
  user.Server = serverName;
  controller::ServerInfo node;
  node.Name = "loopback";
  node.Host = serverName;
  node.IP = nodeAddr.substr(0, nodeAddr.rfind(':'));
  node.Port = nodeAddr.substr(nodeAddr.rfind(':') + 1);
  node.Mode = "DIRECT";
  relay.applyLogin(user, {node});
}

}  // namespace ostrel::testutil
