// The relay controller: takes every accepted stream (and, later, UDP session) from the
// inbound server, obtains an outbound connection for it and relays both ways. It is also the
// hub of the account state that sign-in fills and route selection reads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/context/context.h"
#include "common/crypt/api.h"
#include "common/errors/error.h"
#include "controller/request.h"
#include "controller/user.h"
#include "proxy/proxy.h"
#include "proxy/socks/server.h"
#include "proxy/tunnel/conn.h"
#include "proxy/tunnel/metadata.h"

namespace ostrel::controller {

namespace asio = boost::asio;

// Client modes. The client runs in UserMode; only TeamMode changes the sign-in (a parent
// account name is then required).
inline constexpr std::uint8_t UserMode = 1;
inline constexpr std::uint8_t TeamMode = 2;
inline constexpr std::uint8_t AgentMode = 3;
inline constexpr std::uint8_t DevMode = 4;
inline constexpr std::uint8_t AdminMode = 5;

// Time allowed to open a direct connection.
inline constexpr std::chrono::seconds kDialTimeout{3};
// After one direction of a stream ended cleanly (its destination was half-closed), the other
// direction may go on until it ends too, but no longer than this without moving a byte.
inline constexpr std::chrono::seconds kHalfCloseIdle{60};
// Size of a copy buffer; buffers are held only while a direction is moving bytes.
inline constexpr std::size_t kCopyBufferSize = 64 * 1024;

struct DialConnResult {
  std::shared_ptr<tunnel::Conn> conn;  // may be set together with err; the caller closes it
  Error err;
};

class Server;

struct SignInResult {
  UserInfo user;  // the account summary (ByUserInfo)
  Error err;
};

// Stores the arguments and derives the controller's own context from `ctx`. Cannot fail.
// Sign-in adds its records (access key, API endpoints, sealer, settings store) here.
std::shared_ptr<Server> NewServer(std::shared_ptr<socks::Server> source, std::shared_ptr<const proxy::Match> match,
                                  std::uint8_t mode, std::shared_ptr<Context> ctx, std::shared_ptr<proxy::Logger> log);

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Starts the relay loops and returns at once. Called once, right after NewServer.
  void Initial();

  // An outbound stream to the target of `metadata` with `payload` already written on it.
  // Runs on (and returns a connection bound to) the calling coroutine's executor, which is
  // the inbound connection's strand. Route selection decides the way; for now every target
  // is dialled directly.
  asio::awaitable<DialConnResult> DialConn(std::string payload, std::shared_ptr<const tunnel::Metadata> metadata);

  // The sign-in's records: the service endpoints, the client's access key pair and the
  // sealed-payload codec. Set once, after NewServer and before the first SignIn.
  void SetService(Api api, struct AccessKey key, std::shared_ptr<crypt::Crypt> crypt);

  // Signs in unless already signed in, and returns the stored account's summary. Errors:
  // "not content" (missing user name, password, parent in TeamMode, or endpoint; nothing is
  // sent), the sealer's error, or "login failed" (both API hosts failed). Blocking work
  // (network, scrypt): call it from a worker thread, never from an io_context thread. Calls
  // are serialised.
  SignInResult SignIn(const std::string& parent, const std::string& username, const std::string& password);

  // Account state. applyLogin stores a successful sign-in's account and node list under the
  // write lock (the password hash and the route table are derived from them); SignOut clears
  // the signed-in flag only.
  void applyLogin(const UserInfo& user, std::vector<ServerInfo> nodes);
  void SignOut();
  bool IsLogin() const;
  // The stored account's summary (Id, Username, Expires, Secret, Server, Role, Level,
  // SubscribeCode, ReferrerCode).
  UserInfo ByUserInfo() const;

  std::uint8_t Mode = 0;

  // Stops the relay loops and every relay (cancels the controller's context).
  void Cancel() { ctx->Cancel(); }
  // Replaces kHalfCloseIdle (tests); call before Initial.
  void SetHalfCloseIdle(std::chrono::milliseconds d) { halfCloseIdle = d; }

  Server(std::shared_ptr<socks::Server> source, std::shared_ptr<const proxy::Match> match, std::uint8_t mode,
         std::shared_ptr<Context> ctx, std::shared_ptr<proxy::Logger> log);

 private:
  // The exchange: seal once, ask the primary host, then the secondary with the same bytes.
  Error dispatchAuth(const std::string& parent, const std::string& username, const std::string& password);
  // One host: any failure is "login failed"; a success goes to applyLogin.
  Error dispatchLogin(const std::string& payload, const std::string& endpoint, int flag);

  asio::awaitable<void> relayConnLoop();
  // One stream: dial, then copy both ways until both directions ended (or one failed).
  asio::awaitable<void> relayConn(std::shared_ptr<tunnel::Conn> inbound);
  // UDP sessions: relayPacketLoop and the packet relay join Initial with DialPacket.

  // Guards isLogin, secret, userInfo and router, which sign-in and route selection add
  // (api, key, crypt, secret, isLogin, token, userInfo, router, config). Never held across
  // a co_await.
  mutable std::shared_mutex mu;
  std::shared_ptr<socks::Server> source;
  std::shared_ptr<proxy::Logger> log;
  std::shared_ptr<const proxy::Match> match;  // may be empty until the rule filter exists
  std::shared_ptr<Context> ctx;               // cancel: ctx->Cancel()
  std::chrono::milliseconds halfCloseIdle = kHalfCloseIdle;
  // Sign-in records (set before the first SignIn, read only by SignIn).
  Api api;
  struct AccessKey key;
  std::shared_ptr<crypt::Crypt> crypt;  // one exchange at a time: guarded by signInMu
  std::mutex signInMu;                  // serialises SignIn; never taken under mu
  // Under mu:
  bool isLogin = false;
  std::string secret;  // the Trojan password hash (56 lower-case hex characters)
  UserInfo userInfo;
};

}  // namespace ostrel::controller
