/*
 * Creates the controller Server and starts its stream and packet accept loops. NewServer passes
 * the caller's context through Context::WithCancel before it constructs the server, and the server
 * is owned by a shared_ptr from the start.
 */
#include "controller/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "proxy/task.h"

namespace ostrel::controller {

std::shared_ptr<Server> NewServer(std::shared_ptr<socks::Server> source, std::shared_ptr<const proxy::Match> match,
                                  std::uint8_t mode, std::shared_ptr<Context> ctx, std::shared_ptr<proxy::Logger> log) {
  return std::make_shared<Server>(std::move(source), std::move(match), mode, Context::WithCancel(ctx), std::move(log));
}

Server::Server(std::shared_ptr<socks::Server> source, std::shared_ptr<const proxy::Match> match, std::uint8_t mode,
               std::shared_ptr<Context> ctx, std::shared_ptr<proxy::Logger> log)
    : Mode(mode),
      reselect(source->get_executor(), 1),
      source(std::move(source)),
      log(std::move(log)),
      match(std::move(match)),
      ctx(std::move(ctx)) {}

// Each loop runs on a strand of its own on the source's executor. The loops call shared_from_this,
// so the Server must already be owned by a shared_ptr, as NewServer makes it.
void Server::Initial() {
  asio::co_spawn(asio::make_strand(source->get_executor()), relayConnLoop(), proxy::LogTaskEnd(log, "relay conn loop"));
  asio::co_spawn(asio::make_strand(source->get_executor()), relayPacketLoop(),
                 proxy::LogTaskEnd(log, "relay packet loop"));
}

}  // namespace ostrel::controller
