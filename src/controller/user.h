// The records of the sign-in answer: the account and its proxy nodes.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace ostrel::controller {

// One proxy node as the service lists it; every field is a JSON string.
struct ServerInfo {
  std::string Name;
  std::string Host;  // TLS server name; identifies the account's assigned node
  std::string Port;
  std::string IP;
  std::string Country;
  std::string City;
  std::string Mode;  // "DIRECT", "FORWARD", "PRIVATE" (any letter case) or anything else
};

// The account record. Secret is the account's Trojan password: never logged or shown.
struct UserInfo {
  std::int64_t Id = 0;
  std::string UserId;
  std::string ParentId;
  std::string Parent;
  std::string Username;
  std::string Password;
  std::string Expires;
  std::string ServerName;
  std::string Server;  // host name of the assigned node
  std::string Secret;
  std::string Role;
  std::string Level;
  std::string Email;
  std::string Phone;
  std::string Name;
  std::string SubscribeCode;
  std::string ReferrerCode;
  std::string Status;
  std::string CreatedAt;
  std::string AccessToken;
};

}  // namespace ostrel::controller
