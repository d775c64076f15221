// An HTTPS server for transport tests: records every request, answers with a settable status
// after a settable delay, and echoes the request body.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "service/https_server.h"
#include "service/pki.h"

namespace ostrel::testutil {

class EchoServer {
 public:
  using Request = service::HttpsServer::Request;

  // The handler lambda holds its own copy of the state pointer, so a request still being handled
  // keeps State alive even if this EchoServer is destroyed first. state_ is declared before
  // server_, so it is already set when it is captured here.
  EchoServer(boost::asio::any_io_executor ex, const service::CertKey& cert)
      : state_(std::make_shared<State>()),
        server_(std::move(ex), cert.cert_pem, cert.key_pem, [s = state_](Request req) { return handle(s, req); }) {}

  Error Listen(const std::string& address = "127.0.0.1:0") { return server_.Listen(address); }
  std::uint16_t Port() const { return server_.Port(); }
  std::string PortText() const { return std::to_string(Port()); }
  void SetStatus(unsigned status) { state_->status = status; }
  void SetDelay(std::chrono::milliseconds d) { state_->delay_ms = d.count(); }

  // Returns a copy taken under the mutex, so a test can read it while handler coroutines are still
  // appending.
  std::vector<Request> Seen() const {
    std::lock_guard lock(state_->mu);
    return state_->seen;
  }
  std::size_t Requests() const { return server_.Requests(); }

 private:
  struct State {
    std::atomic<unsigned> status{200};
    std::atomic<long> delay_ms{0};
    mutable std::mutex mu;
    std::vector<Request> seen;
  };

  // The request is recorded before the delay, so Seen lists it while its response is still
  // pending. The status is read after the delay, so a SetStatus made during the wait applies to
  // that response.
  static boost::asio::awaitable<std::optional<service::HttpsServer::Response>> handle(std::shared_ptr<State> s,
                                                                                      Request req) {
    {
      std::lock_guard lock(s->mu);
      s->seen.push_back(req);
    }
    if (s->delay_ms > 0) co_await service::Delay(std::chrono::milliseconds(s->delay_ms.load()));
    // 11 is Beast's version number for HTTP/1.1.
    service::HttpsServer::Response res{static_cast<boost::beast::http::status>(s->status.load()), 11};
    res.set(boost::beast::http::field::content_type, "text/plain");
    res.body() = "echo:" + req.body();
    co_return res;
  }

  std::shared_ptr<State> state_;
  service::HttpsServer server_;
};

}  // namespace ostrel::testutil
