// A small authoritative DNS server over UDP for loopback tests and demo deployments: a table
// of names to A records and CNAMEs, NXDOMAIN for every other name, and fault modes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::service {

class DnsServer {
 public:
  enum class Fault {
    None,
    WrongIdFirst,  // a reply with another ID (and a bogus address) goes out before the real one
    Silent,        // the query is dropped
    Rcode,         // the reply carries the fault's response code and no answers
  };

  // Binds a UDP socket to `address` ("127.0.0.1:0": port 0 picks a free port). Throws on failure.
  DnsServer(boost::asio::any_io_executor ex, const std::string& address);
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  // Starts answering on the executor; Stop closes the socket (safe from any thread).
  void Start();
  void Stop();

  // The bound address as "ip:port" and its port.
  std::string Address() const;
  unsigned short Port() const;

  // Table entries (names case-insensitive, with or without the final dot); safe while serving.
  void AddA(const std::string& name, const std::string& ip);
  void AddCname(const std::string& name, const std::string& target);

  // Applies `fault` to the next `times` queries (-1: every query). `rcode` is for Fault::Rcode.
  void SetFault(Fault fault, int times = -1, int rcode = 2);

  // Queries received so far and the names they asked (as asked, absolute form).
  std::size_t Queries() const;
  std::vector<std::string> QueriedNames() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ostrel::service
