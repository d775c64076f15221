// A Trojan node for loopback tests, benchmarks and demo deployments: a TLS server that takes
// the request header, checks the password hash, and serves CONNECT (relays to the target)
// and UDP ASSOCIATE (relays framed datagrams). Fault modes make it stall, reset or refuse.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/pki.h"

namespace ostrel::service {

struct TrojanNodeOptions {
  // Listening address, "ip:port"; port 0 picks a free port (read it back with Port()).
  std::string address = "127.0.0.1:0";
  // The node's certificate chain and key (PEM).
  CertKey certificate;
  // Accepted password hashes: 56 lower-case hex characters (SHA-224 of the password).
  std::vector<std::string> hashes;
  // Names the node resolves itself (name -> IP text); other names are refused. IP literals
  // are used as they are.
  std::map<std::string, std::string> hosts;
  // Limits for a client's handshake plus request header, and for connecting to a target.
  std::chrono::milliseconds handshakeTimeout{10000};
  std::chrono::milliseconds connectTimeout{5000};
};

class TrojanNode {
 public:
  enum class Mode {
    Serve,   // normal service
    Stall,   // accept TCP, never answer the handshake
    Reset,   // accept TCP and reset it at once
    Refuse,  // stop listening (connects are refused); Serve listens again on the same port
  };

  // Binds and listens on `options.address`. Throws on failure (bad certificate, bind error).
  TrojanNode(boost::asio::any_io_executor ex, TrojanNodeOptions options);
  ~TrojanNode();
  TrojanNode(const TrojanNode&) = delete;
  TrojanNode& operator=(const TrojanNode&) = delete;

  // Starts accepting on the executor. Stop closes the listener and every open connection;
  // both are safe from any thread.
  void Start();
  void Stop();
  void SetMode(Mode mode);

  unsigned short Port() const;
  // "ip:port" of the listener.
  std::string Address() const;

  // Connections accepted so far, and sessions whose header was accepted (by command).
  std::size_t Accepted() const;
  std::size_t ConnectSessions() const;
  std::size_t PacketSessions() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ostrel::service
