// A small HTTPS/1.1 server for loopback deployments and tests: TLS with a given certificate,
// one handler coroutine per request. Everything runs on one strand of the given executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/errors/error.h"

namespace ostrel::service {

class HttpsServer {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;
  // The answer to one request; no answer keeps the connection silent until the client
  // leaves or the server stops.
  using Handler = std::function<boost::asio::awaitable<std::optional<Response>>(Request)>;

  HttpsServer(boost::asio::any_io_executor ex, std::string cert_pem, std::string key_pem, Handler handler);
  ~HttpsServer();  // stops the server
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Listens on `address` ("127.0.0.1:0", "[::1]:0", ...); port 0 picks a free port.
  Error Listen(const std::string& address);
  std::uint16_t Port() const;
  // Closes the listener and every connection. Safe from any thread; returns at once.
  void Stop();

  // Requests read so far, and connections open right now.
  std::size_t Requests() const;
  std::size_t OpenConnections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Sleeps `d` on the current coroutine's executor (for handlers that answer late).
boost::asio::awaitable<void> Delay(std::chrono::steady_clock::duration d);

}  // namespace ostrel::service
