// A DNS-over-HTTPS server (RFC 8484 POST /dns-query) answering A queries from a table of
// names, for loopback deployments and tests. Fault modes stand in for misbehaving public
// resolvers.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "service/https_server.h"
#include "service/pki.h"

namespace ostrel::service {

class DohServer {
 public:
  enum class Mode {
    kAnswer,     // A records from the table; NXDOMAIN with no answer for unknown names
    kSilent,     // accept the request and never answer
    kStatus,     // answer with `Options::status` and no DNS message
    kGarbage,    // status 200 with a body that is no DNS message
    kCnameOnly,  // a CNAME record only, even for known names
  };
  struct Options {
    Mode mode = Mode::kAnswer;
    std::chrono::milliseconds delay{0};  // before every answer ("slow")
    unsigned status = 500;               // for kStatus
    std::string content_type = "application/dns-message";
  };

  DohServer(boost::asio::any_io_executor ex, const CertKey& cert, Options options);
  DohServer(boost::asio::any_io_executor ex, const CertKey& cert) : DohServer(std::move(ex), cert, Options{}) {}

  // Answers `name` (any letter case, with or without the final dot) with `ips`. Thread-safe.
  void Set(const std::string& name, std::vector<std::string> ips);

  Error Listen(const std::string& address) { return server_.Listen(address); }
  std::uint16_t Port() const { return server_.Port(); }
  // "https://<host>:<port>/dns-query" for the listening port.
  std::string Endpoint(const std::string& host = "127.0.0.1") const;
  void Stop() { server_.Stop(); }

  std::size_t Queries() const { return server_.Requests(); }
  std::size_t OpenConnections() const { return server_.OpenConnections(); }

  // What the handler reads; it outlives the server object while requests are in flight.
  struct State {
    Options options;
    std::mutex mu;
    std::map<std::string, std::vector<std::string>> table;
  };

 private:
  std::shared_ptr<State> state_;
  HttpsServer server_;
};

}  // namespace ostrel::service
