// The service endpoints and the client's credentials towards the service, and the two steps
// of the exchange: sealing the sign-in request and posting it to one API host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/crypt/api.h"
#include "common/errors/error.h"
#include "controller/user.h"

namespace ostrel::controller {

// The service endpoints.
struct Api {
  std::string Master;    // primary sign-in API host ("host" or "host:port")
  std::string Slave;     // secondary sign-in API host
  std::string Path;      // sign-in path, "/api/v2/login"
  std::string Listener;  // the local proxy's address; not used by the sign-in
};
Api NewApi(std::string master, std::string slave, std::string path, std::string listener);

// The client's own credentials towards the service. Secrets: never logged or shown.
struct AccessKey {
  std::string AccessID;
  std::string AccessKey;
};
struct AccessKey NewAccessKey(std::string id, std::string key);

// Request path selectors: the primary host goes through request::Post, any other value
// through doh::Post.
inline constexpr int MasterServer = 1;
inline constexpr int SlaveServer = 2;

struct PayloadResult {
  std::string payload;  // the sealed request text
  Error err;
};
// Seals a Request (timestamp now, extensions and metadata null) with `crypt`.
PayloadResult NewCryptoPayload(const std::string& parent, const std::string& username, const std::string& password,
                               const std::string& id, const std::string& key, crypt::Crypt& crypt);

struct LoginResult {
  UserInfo user;
  std::vector<ServerInfo> nodes;
  Error err;
};
// Posts the sealed payload to `endpoint` (flag MasterServer: request::Post, else doh::Post),
// opens the answer and returns its account and node list. A code other than 200 is the
// error "not content". Blocks the calling thread (network and one scrypt derivation).
LoginResult NewRequest(const std::string& payload, const std::string& endpoint, crypt::Crypt& crypt, int flag);

}  // namespace ostrel::controller
