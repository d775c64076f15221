// Process start-up shared by the programs: the engine (io_context, the process context, the
// inbound server and the relay controller) and the steps that bring it up, in their order.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <istream>
#include <memory>
#include <optional>
#include <string>

#include "common/context/context.h"
#include "common/errors/error.h"
#include "common/log/logger.h"
#include "common/profile/profile.h"
#include "controller/server.h"
#include "proxy/socks/server.h"

namespace ostrel::startup {

// Life of a resolver pool answer, and how often the whole cache is emptied.
inline constexpr std::chrono::seconds kResolverAnswerLife{60};
inline constexpr std::chrono::seconds kResolverClearing{3600};

// A user name and password given at start (never logged).
struct Credentials {
  std::string username;
  std::string password;
};

// Two lines from `in`: the user name, then the password (a final "\r" is dropped from each).
// Nothing when either line is missing.
std::optional<Credentials> ReadCredentials(std::istream& in);

struct Options {
  // Threshold of the standard logger (the client runs at the error level).
  int logLevel = log::Lerror;
  // Threads that run the io_context in Run (at least 1).
  int threads = 2;
  // Sign in at start with these credentials; without them the remembered settings are used
  // when "remember" is on.
  std::optional<Credentials> login;
};

struct Engine {
  explicit Engine(int threads) : io(threads) {}
  boost::asio::io_context io;
  // Created by the shell and never cancelled: it lives as long as the process.
  std::shared_ptr<Context> ctx;
  std::shared_ptr<const proxy::Match> filter;  // the rule filter; may be empty
  std::shared_ptr<socks::Server> inbound;
  std::shared_ptr<controller::Server> controller;
};

// Brings the engine up, in this order (later steps join at their place):
//   hand-over request, control endpoint (to come); the DNS-over-HTTPS warm-up of the
//   secondary API host (a background thread, result discarded);
//   the UDP resolver pool over `p.resolvers` (60 s answers, cache emptied every 3600 s),
//   published process-wide;
//   logging: the standard logger to standard output at `opts.logLevel`;
//   the settings record (only when no credentials were given);
//   (window and screens: windowed client only); the rule filter ("client", hosts file,
//   GeoIP; errors ignored), the relay controller's Match;
//   the process context; the inbound server on `p.socks_listen` — on failure the line
//   "initial failed" is logged and the error returned; the relay controller with the
//   service's records, and Initial; then the sign-in at start (signInAtStart).
// Nothing runs until the io_context runs (Run). Background threads (warm-up, sign-in) are
// detached: end the process with std::_Exit after Run rather than returning from main.
Error Start(Engine& e, const profile::Profile& p, const Options& opts);

// The sign-in at start, on a detached worker thread (never an io_context thread): with
// `login` the given credentials, else the settings record's when its "remember" is on, else
// nothing. A failure is logged as its error text ("login failed", "not content") at the error
// level; a success as the info line "login success". The proxy keeps serving direct routes
// either way.
void signInAtStart(Engine& e, std::optional<Credentials> login);


// Runs the io_context on `threads` threads (the calling one included) until SIGINT or
// SIGTERM, then stops it.
void Run(Engine& e, int threads);

}  // namespace ostrel::startup
