// Process start-up shared by the programs: the engine (io_context, the process context, the
// inbound server and the relay controller) and the steps that bring it up, in their order.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>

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

struct Options {
  // Threshold of the standard logger (the client runs at the error level).
  int logLevel = log::Lerror;
  // Threads that run the io_context in Run (at least 1).
  int threads = 2;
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
//   hand-over request, control endpoint, DNS-over-HTTPS warm-up (to come);
//   the UDP resolver pool over `p.resolvers` (60 s answers, cache emptied every 3600 s),
//   published process-wide;
//   logging: the standard logger to standard output at `opts.logLevel`;
//   (window and screens: windowed client only); the rule filter ("client", hosts file,
//   GeoIP; errors ignored), the relay controller's Match;
//   the process context; the inbound server on `p.socks_listen` — on failure the line
//   "initial failed" is logged and the error returned; the relay controller and Initial.
// Nothing runs until the io_context runs (Run).
Error Start(Engine& e, const profile::Profile& p, const Options& opts);

// Runs the io_context on `threads` threads (the calling one included) until SIGINT or
// SIGTERM, then stops it.
void Run(Engine& e, int threads);

}  // namespace ostrel::startup
