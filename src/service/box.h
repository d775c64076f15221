// The service in a box: everything the client speaks to, on loopback — the sign-in API on a
// primary and a secondary HTTPS listener, Trojan nodes, a DNS-over-HTTPS endpoint and a UDP
// DNS server for the service's names, and (for the demo) a plain HTTP page behind a host name
// that only the nodes resolve. Configured by a JSON file (docs/service.md) or made whole by
// StartDemo.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "common/profile/profile.h"
#include "controller/user.h"
#include "service/pki.h"
#include "service/signin_api.h"

namespace ostrel::service {

struct NodeConfig {
  // As listed to the clients. An empty IP or port is filled from the listener.
  controller::ServerInfo info;
  // Where this service runs the node ("127.0.0.1:0" picks a port); empty: listed only (a node
  // run elsewhere, or one that is never reached).
  std::string listen;
};

struct BoxConfig {
  // The secrets (seal_secret, access_id, access_key) and server_path, from the profile file
  // the configuration names: the same values as the clients' profile.
  profile::Profile profile;
  // Certificate (chain and key, PEM) of every TLS listener: it must name the API hosts, the
  // node hosts and 127.0.0.1.
  CertKey certificate;
  std::string primary_listen = "127.0.0.1:0";
  std::string secondary_listen = "127.0.0.1:0";
  unsigned primary_status = 0;  // answer every request with this HTTP status (0: serve)
  unsigned secondary_status = 0;
  std::chrono::seconds window{300};
  std::string doh_listen;   // empty: no DoH endpoint
  bool doh_silent = false;  // accept DoH requests and never answer
  std::string dns_listen;   // empty: no UDP DNS server
  // Names answered by the DoH endpoint and the DNS server (name -> IPv4).
  std::map<std::string, std::string> names;
  // Names the nodes resolve themselves (name -> IP); IP literals are always reachable.
  std::map<std::string, std::string> node_hosts;
  // The demo page: plain HTTP on `web_listen` (empty: none).
  std::string web_listen;
  std::vector<Account> users;
  std::vector<NodeConfig> nodes;
};

struct ConfigResult {
  BoxConfig config;
  Error err;
};
// Reads a configuration file; relative paths in it are relative to the file's directory.
ConfigResult LoadConfig(const std::string& path);
// The configuration as JSON, naming `profilePath`, `certPath` and `keyPath` for the files
// (they are not written here); the form LoadConfig reads.
std::string ConfigText(const BoxConfig& config, const std::string& profilePath, const std::string& certPath,
                       const std::string& keyPath);

class Box {
 public:
  // Binds and starts every listener on `ex`. Throws std::exception on failure. Lines about
  // each sign-in request go to `say` (never secrets).
  Box(boost::asio::any_io_executor ex, BoxConfig config, std::function<void(const std::string&)> say = {});
  ~Box();
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;

  // Closes every listener and connection (safe from any thread).
  void Stop();

  std::string PrimaryAddress() const;  // "127.0.0.1:port"
  std::string SecondaryAddress() const;
  std::string DohEndpoint() const;  // "https://127.0.0.1:port/dns-query", empty without one
  std::string DohAddress() const;   // "127.0.0.1:port", empty without one
  std::string DnsAddress() const;   // "127.0.0.1:port", empty without one
  std::string WebAddress() const;   // "127.0.0.1:port", empty without one
  // The node list as answered (listener ports filled in).
  std::vector<controller::ServerInfo> Nodes() const;
  const BoxConfig& Config() const;
  SignInApi& Api();
  // Served nodes' connection counts, in node order (listed-only nodes count 0).
  std::vector<std::size_t> NodeSessions() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The demo deployment under `dir` (created if needed): a CA ("ca.pem") and a certificate for
// every listener, random secrets, a demo account with a random password, two nodes, the demo
// page, and the files for the client: "profile.json" (every endpoint on these loopback
// servers, extra_roots = the CA, socks_listen `socksListen`), "account.txt" (user name and
// password, one a line, mode 0600), "demo-url.txt" (the page's URL), and "service.json" (this
// deployment's configuration, for --config). `adjust` may change the configuration before
// the listeners start (faults, extra nodes).
struct Demo {
  std::unique_ptr<Box> box;
  std::string username;
  std::string password;
  std::string url;
};
Demo StartDemo(boost::asio::any_io_executor ex, const std::string& dir, const std::string& socksListen,
               std::function<void(BoxConfig&)> adjust = {}, std::function<void(const std::string&)> say = {});

// A random text of `n` ASCII letters and digits.
std::string RandomAlnum(std::size_t n);

}  // namespace ostrel::service
