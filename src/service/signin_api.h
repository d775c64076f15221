// The service's sign-in API for loopback deployments and tests: opens the sealed sign-in
// request, checks the client's access key pair, the request's age and the user's password
// (scrypt hashes, never plain), and answers with a sealed Response carrying the account and
// the node list.
//
// Answers (see docs/service.md):
//   HTTP 404 another path; 405 another method than POST; 400 a body that does not open as a
//   sealed Request; 403 an access key pair that does not match;
//   HTTP 200 with a sealed Response otherwise: code 200 (result: account and nodes),
//   408 (timestamp outside the window), 401 (unknown user or wrong password);
//   a listener told to fail answers every request with its fault status instead.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "controller/user.h"
#include "service/https_server.h"

namespace ostrel::service {

// scrypt (N = 16384, r = 8, p = 1, 32 bytes) of a password under a per-user salt, both in
// lower-case hex.
struct PasswordHash {
  std::string salt;
  std::string hash;
};
// A fresh 16-byte salt and the password's hash under it.
PasswordHash HashPassword(std::string_view password);
// Recomputes the hash under the record's salt and compares in constant time. A record that
// is not valid hex never matches.
bool VerifyPassword(std::string_view password, const PasswordHash& record);

struct Account {
  std::string username;
  PasswordHash password;
  // The account record sent back (Username is taken from `username`; Password is never sent;
  // Secret is the account's Trojan password).
  controller::UserInfo info;
};

struct SignInApiOptions {
  std::string path = "/api/v2/login";
  // Secrets shared with the client's profile (never logged).
  std::string seal_secret;
  std::string access_id;
  std::string access_key;
  // Accepted distance between the request's timestamp and the service's clock.
  std::chrono::seconds window{300};
  std::vector<Account> accounts;
  // The node list answered to every account.
  std::vector<controller::ServerInfo> nodes;
};

// One request as the API saw it (for logs and tests).
struct SeenRequest {
  std::string listener;     // "primary", "secondary", ...
  unsigned status = 0;      // HTTP status answered
  std::int64_t code = 0;    // the Response code (0 when no sealed Response was sent)
  std::string body_sha256;  // hex digest of the request body as received
};

class SignInApi {
 public:
  explicit SignInApi(SignInApiOptions options);
  ~SignInApi();
  SignInApi(const SignInApi&) = delete;
  SignInApi& operator=(const SignInApi&) = delete;

  // The request handler for one HTTPS listener called `listener`. Sealing, opening and the
  // password check (scrypt) run on the API's own worker threads, not on the server's. Stop
  // and destroy the servers that use it before the API.
  HttpsServer::Handler Handler(std::string listener);

  // Makes `listener` answer every request with HTTP `status` (0: serve normally).
  void SetFault(const std::string& listener, unsigned status);
  // Replaces the node list (takes effect for the following requests).
  void SetNodes(std::vector<controller::ServerInfo> nodes);

  // Called for every answered request (from a worker thread); also kept in Seen().
  void OnRequest(std::function<void(const SeenRequest&)> observer);
  std::vector<SeenRequest> Seen() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ostrel::service
