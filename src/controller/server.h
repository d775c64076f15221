// The relay controller: takes every accepted stream and UDP session from the
// inbound server, obtains an outbound connection for it and relays both ways. It is also the
// hub of the account state that sign-in fills and route selection reads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ssl/context.hpp>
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
#include "proxy/trojan/tls.h"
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

// Node modes (the sign-in's "DIRECT", "FORWARD", "PRIVATE"; 0 for any other text).
inline constexpr std::uint8_t ModeDirect = 1;
inline constexpr std::uint8_t ModeForward = 2;
inline constexpr std::uint8_t ModePrivate = 3;

// Time allowed for every outbound dial (TCP connect, and for nodes the TLS handshake too), and
// for one node race.
inline constexpr std::chrono::seconds kDialTimeout{3};
// How long the node that won the latest race is reused (the window may grow to kRetryTimesLong
// while the direct race keeps failing).
inline constexpr std::chrono::seconds kRetryTimes{60};
inline constexpr std::chrono::seconds kRetryTimesLong{300};
// After one direction of a stream ended cleanly (its destination was half-closed), the other
// direction may go on until it ends too, but no longer than this without moving a byte.
inline constexpr std::chrono::seconds kHalfCloseIdle{60};
// Size of a copy buffer; buffers are held only while a direction is moving bytes.
inline constexpr std::size_t kCopyBufferSize = 64 * 1024;

struct DialConnResult {
  std::shared_ptr<tunnel::Conn> conn;  // may be set together with err; the caller closes it
  Error err;
};

// A packet session through a node, or the reason there is none.
struct DialPacketResult {
  std::shared_ptr<tunnel::PacketConn> conn;
  Error err;
};

// One node as a dial target.
struct Route {
  std::string addr;    // "ip:port", an IPv6 ip in square brackets
  std::string domain;  // TLS server name (the node's host name)
  std::uint8_t mode = 0;
};
using RoutePtr = std::shared_ptr<const Route>;

// The route table that sign-in fills and route selection reads (under the controller's lock).
struct Routes {
  RoutePtr session;               // the node that won the latest race
  RoutePtr server;                // the account's assigned node
  std::vector<RoutePtr> nodes;    // every node, in sign-in order
  std::vector<RoutePtr> direct;   // ModeDirect nodes: raced first
  std::vector<RoutePtr> forward;  // ModeForward nodes (+ the assigned node when PRIVATE/other): raced second
  std::chrono::steady_clock::time_point last{};  // start of the latest race (or the sign-in)
  std::chrono::nanoseconds RetryTimes{0};        // session reuse window after `last`
  int RetryCount = 0;
  // Bumped by every sign-in: a race that started on an older table does not store its winner.
  std::uint64_t generation = 0;
};

// What a winning race task hands back.
struct RouteConnInfo {
  std::unique_ptr<trojan::TLSConn> conn;
  RoutePtr node;
};

struct RouteDialResult {
  RoutePtr node;
  std::unique_ptr<trojan::TLSConn> conn;
  Error err;
};

// Races TLS dials to every route (each with `timeout`) on the calling coroutine's executor; the
// first completed handshake wins. "conn error, check network connection" when none succeeded
// within `timeout` (an empty list waits the full time-out). Dials that complete after the race
// was decided are closed.
asio::awaitable<RouteDialResult> RouteDialConn(std::string network, std::vector<RoutePtr> routes,
                                               std::chrono::nanoseconds timeout,
                                               std::shared_ptr<asio::ssl::context> tlsCfg);

struct RouteConnResult {
  std::unique_ptr<tunnel::Conn> conn;  // a TLS connection to a node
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

  // An outbound stream to the target of `metadata` with `payload` already written on it
  // (through a node, the Trojan request header leaves with it, also when it is empty).
  // Runs on (and returns a connection bound to) the calling coroutine's executor, which is
  // the inbound connection's strand. Forward decides the way (TLS settings: TLSConfig of
  // letsencrypt; time-out kDialTimeout).
  asio::awaitable<DialConnResult> DialConn(std::string payload, std::shared_ptr<const tunnel::Metadata> metadata);

  // A Trojan packet session (UDP ASSOCIATE) through a node; the rules are not consulted.
  // "not unauthorized" before sign-in. Runs on the calling coroutine's executor.
  asio::awaitable<DialPacketResult> DialPacket();

  // A connection to the target of `m`: direct (bypassed, hosts-file and unlisted-port
  // targets, "DIRECT"-ruled ones at an address from the resolver pool) or as a Trojan stream
  // through a node. Logs the decision "[rule] => [adapter] => [address]" at info level.
  asio::awaitable<DialConnResult> Forward(std::string network, std::shared_ptr<const tunnel::Metadata> m,
                                          std::chrono::nanoseconds timeout, std::shared_ptr<asio::ssl::context> tlsCfg);

  // A TLS connection to a node: the assigned ModeDirect node or the current session node
  // without waiting, else (one re-selection at a time) the session within its window, else a
  // race over `direct`, then over `forward`. "not unauthorized" when not signed in.
  asio::awaitable<RouteConnResult> RouteConn(std::string network, std::chrono::nanoseconds timeout,
                                             std::shared_ptr<asio::ssl::context> tlsCfg);

  // A copy of the route table (for inspection).
  Routes Router() const;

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
  // A plain TCP connection to host:port within `timeout`, carrying `m`.
  asio::awaitable<DialConnResult> dialDirect(std::string host, std::string port, std::chrono::nanoseconds timeout,
                                             std::shared_ptr<const tunnel::Metadata> m);
  // One stream: dial, then copy both ways until both directions ended (or one failed).
  asio::awaitable<void> relayConn(std::shared_ptr<tunnel::Conn> inbound);
  asio::awaitable<void> relayPacketLoop();
  // One UDP session: dial a packet session, then copy datagrams both ways until one
  // direction ends or fails.
  asio::awaitable<void> relayPacket(std::shared_ptr<tunnel::PacketConn> inbound);

  // Guards isLogin, secret, userInfo and router, which sign-in and route selection add
  // (api, key, crypt, secret, isLogin, token, userInfo, router, config). Never held across
  // a co_await.
  mutable std::shared_mutex mu;
  // Serialises node re-selection (held across the races, so it is an awaitable semaphore: a
  // channel of capacity 1, a send takes it and a receive gives it back).
  asio::experimental::concurrent_channel<void(boost::system::error_code)> reselect;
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
  Routes router;
};

}  // namespace ostrel::controller
