/*
 * Builds and runs a loopback deployment from a BoxConfig. LoadConfig turns a JSON file into a
 * BoxConfig, and ConfigText writes one back in the same shape. Box::Impl's constructor binds the
 * two HTTPS sign-in API listeners, the optional DoH, UDP DNS and web listeners, and one node for
 * each node that has a listen address. The node list is handed to the SignInApi only after the
 * nodes start, so ports configured as 0 are filled in from the bound listeners. StartDemo
 * generates a CA, a certificate, secrets and an account, starts a Box, then writes the client's
 * files and a service.json that pins the ports it actually got.
 */
#include "service/box.h"

#include <sys/stat.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>

#include "proxy/trojan/common.h"
#include "service/dns_server.h"
#include "service/doh_server.h"
#include "service/https_server.h"
#include "service/trojan_node.h"

namespace ostrel::service {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

std::pair<std::string, unsigned short> splitAddress(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("address without port: " + address);
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))};
}

std::string joinAddress(const std::string& host, unsigned short port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Reads the whole file in binary mode so PEM and JSON bytes arrive unchanged; an unopenable path
// throws, which LoadConfig turns into its Error.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Relative paths are joined to `base`, absolute ones kept: base "/etc/box" with "service.crt"
// gives "/etc/box/service.crt".
std::string resolvePath(const std::filesystem::path& base, const std::string& p) {
  std::filesystem::path path(p);
  return (path.is_absolute() ? path : base / path).string();
}

template <class T>
void optional(const json& j, const char* key, T& out) {
  // An absent or null key leaves `out` untouched, so BoxConfig's defaults survive a sparse file; a
  // present value of the wrong type still throws from get_to.
  if (j.contains(key) && !j.at(key).is_null()) j.at(key).get_to(out);
}

// A plain HTTP/1.1 page: every request gets it, then the connection closes.
asio::awaitable<void> servePage(tcp::socket s, std::shared_ptr<const std::string> page) {
  // Only one request is read, and its method and target are ignored; on a read error the coroutine
  // ends and the socket is destroyed with its frame.
  boost::beast::flat_buffer buf;
  http::request<http::string_body> req;
  auto [ec, n] = co_await http::async_read(s, buf, req, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  // The response reuses the request's HTTP version.
  http::response<http::string_body> res(http::status::ok, req.version());
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.keep_alive(false);
  res.body() = *page;
  res.prepare_payload();
  co_await http::async_write(s, res, asio::as_tuple(asio::use_awaitable));
  // Shutdown errors are ignored because the connection ends either way.
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_both, ignored);
}

// Loops until accept fails, which happens once Stop closes the acceptor; the shared_ptrs keep the
// acceptor and page alive while any coroutine still uses them.
asio::awaitable<void> acceptPages(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<const std::string> page) {
  for (;;) {
    auto [ec, s] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Each connection gets its own coroutine so a slow client does not hold up accepting; its
    // exceptions are discarded by the empty handler.
    asio::co_spawn(acceptor->get_executor(), servePage(std::move(s), page), [](std::exception_ptr) {});
  }
}

// The client profile fields that StartDemo writes to profile.json; as a plain json object the keys
// come out in sorted order.
json profileJson(const profile::Profile& p) {
  return json{{"socks_listen", p.socks_listen},
              {"control_listen", p.control_listen},
              {"resolvers", p.resolvers},
              {"doh_endpoints", p.doh_endpoints},
              {"master_server", p.master_server},
              {"slave_server", p.slave_server},
              {"server_path", p.server_path},
              {"home_page_url", p.home_page_url},
              {"extension_page_url", p.extension_page_url},
              {"seal_secret", p.seal_secret},
              {"access_id", p.access_id},
              {"access_key", p.access_key},
              {"settings_secret", p.settings_secret},
              {"extra_roots", p.extra_roots}};
}

}  // namespace

// sizeof kChars counts the terminating NUL (63 bytes for 62 characters), so the bound sizeof - 2 =
// 61 is the last digit's index. Each character is drawn directly from std::random_device.
std::string RandomAlnum(std::size_t n) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;  // the system's random source
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
  std::string s(n, '\0');
  for (auto& c : s) c = kChars[pick(rd)];
  return s;
}

// Only "profile" and "certificate" (with "cert" and "key") are required; every other section may
// be absent. Any exception from reading, parsing or a missing key becomes an Error naming the
// path, so callers see failures only through ConfigResult.
ConfigResult LoadConfig(const std::string& path) {
  try {
    auto base = std::filesystem::absolute(path).parent_path();
    json j = json::parse(readText(path));
    BoxConfig c;
    auto prof = profile::LoadFile(resolvePath(base, j.at("profile").get<std::string>()));
    // A profile failure returns its own message early instead of throwing, so it does not get the
    // path prefix from the catch below.
    if (prof.err) return {{}, Error("profile: " + prof.err.Message())};
    c.profile = prof.profile;
    const auto& cert = j.at("certificate");
    c.certificate.cert_pem = readText(resolvePath(base, cert.at("cert").get<std::string>()));
    c.certificate.key_pem = readText(resolvePath(base, cert.at("key").get<std::string>()));
    if (j.contains("api")) {
      const auto& a = j.at("api");
      optional(a, "primary", c.primary_listen);
      optional(a, "secondary", c.secondary_listen);
      optional(a, "primary_status", c.primary_status);
      optional(a, "secondary_status", c.secondary_status);
      // The window passes through a long so a plain integer of seconds can be read; without the
      // key it keeps BoxConfig's default.
      long window = c.window.count();
      optional(a, "timestamp_window", window);
      c.window = std::chrono::seconds(window);
    }
    if (j.contains("doh")) {
      optional(j.at("doh"), "listen", c.doh_listen);
      optional(j.at("doh"), "silent", c.doh_silent);
    }
    if (j.contains("dns")) optional(j.at("dns"), "listen", c.dns_listen);
    optional(j, "names", c.names);
    optional(j, "node_hosts", c.node_hosts);
    if (j.contains("web")) optional(j.at("web"), "listen", c.web_listen);
    // A missing "users" falls back to an empty array, meaning no accounts.
    for (const auto& u : j.value("users", json::array())) {
      Account a;
      a.username = u.at("username").get<std::string>();
      a.password.salt = u.at("salt").get<std::string>();
      a.password.hash = u.at("hash").get<std::string>();
      if (u.contains("account")) a.info = u.at("account").get<controller::UserInfo>();
      // Secret is always taken from the top-level "secret", overwriting any value the "account"
      // object carried; ConfigText writes it in that place.
      a.info.Secret = u.at("secret").get<std::string>();
      c.users.push_back(std::move(a));
    }
    for (const auto& n : j.value("nodes", json::array())) {
      NodeConfig node;
      // One JSON object holds both the ServerInfo fields and an optional "listen"; without
      // "listen" the node is listed but not run.
      node.info = n.get<controller::ServerInfo>();
      optional(n, "listen", node.listen);
      c.nodes.push_back(std::move(node));
    }
    return {std::move(c), {}};
  } catch (const std::exception& e) {
    return {{}, Error(std::string("service configuration ") + path + ": " + e.what())};
  }
}

std::string ConfigText(const BoxConfig& c, const std::string& profilePath, const std::string& certPath,
                       const std::string& keyPath) {
  // ordered_json keeps keys in insertion order, so the file reads in the order written here.
  nlohmann::ordered_json j;
  j["profile"] = profilePath;
  j["certificate"] = {{"cert", certPath}, {"key", keyPath}};
  j["api"] = {{"primary", c.primary_listen},
              {"secondary", c.secondary_listen},
              {"primary_status", c.primary_status},
              {"secondary_status", c.secondary_status},
              {"timestamp_window", c.window.count()}};
  j["doh"] = {{"listen", c.doh_listen}, {"silent", c.doh_silent}};
  j["dns"] = {{"listen", c.dns_listen}};
  j["names"] = c.names;
  j["node_hosts"] = c.node_hosts;
  j["web"] = {{"listen", c.web_listen}};
  j["users"] = nlohmann::ordered_json::array();
  for (const auto& u : c.users) {
    nlohmann::ordered_json account = u.info;
    // These keys are removed from the nested account object; username and secret are written at
    // the top level, where LoadConfig reads them back.
    for (const char* k : {"username", "password", "secret"}) account.erase(k);
    j["users"].push_back({{"username", u.username},
                          {"salt", u.password.salt},
                          {"hash", u.password.hash},
                          {"secret", u.info.Secret},
                          {"account", account}});
  }
  j["nodes"] = nlohmann::ordered_json::array();
  for (const auto& n : c.nodes) {
    // "listen" is added to the ServerInfo object itself, matching LoadConfig, which reads both
    // from the same node object.
    nlohmann::ordered_json node = n.info;
    node["listen"] = n.listen;
    j["nodes"].push_back(node);
  }
  return j.dump(2) + "\n";
}

// Owns every listener. If a later listener throws during construction, the members already built
// are destroyed by the language before the exception leaves.
struct Box::Impl {
  // `api` is initialised from `config`, which works only because `config` is declared before
  // `api`; its node list starts empty and is filled at the end of the constructor.
  Impl(asio::any_io_executor ex, BoxConfig c, std::function<void(const std::string&)> say)
      : config(std::move(c)),
        api(SignInApiOptions{.path = config.profile.server_path,
                             .seal_secret = config.profile.seal_secret,
                             .access_id = config.profile.access_id,
                             .access_key = config.profile.access_key,
                             .window = config.window,
                             .accounts = config.users,
                             .nodes = {}}) {
    if (say) {
      // The log line carries the listener, status, code and a body hash, nothing from the
      // request's fields.
      api.OnRequest([say](const SeenRequest& s) {
        say("api " + s.listener + ": status " + std::to_string(s.status) + " code " + std::to_string(s.code) +
            " body-sha256 " + s.body_sha256);
      });
    }
    // Applies the configured fault status for each listener; with the default 0 the listener
    // serves normally.
    api.SetFault("primary", config.primary_status);
    api.SetFault("secondary", config.secondary_status);

    const auto& cert = config.certificate;
    primary = std::make_unique<HttpsServer>(ex, cert.cert_pem, cert.key_pem, api.Handler("primary"));
    // Primary binds before secondary, and either bind failure aborts construction by throwing.
    if (auto err = primary->Listen(config.primary_listen)) throw std::runtime_error("primary API: " + err.Message());
    secondary = std::make_unique<HttpsServer>(ex, cert.cert_pem, cert.key_pem, api.Handler("secondary"));
    if (auto err = secondary->Listen(config.secondary_listen)) {
      throw std::runtime_error("secondary API: " + err.Message());
    }

    if (!config.doh_listen.empty()) {
      DohServer::Options o;
      if (config.doh_silent) o.mode = DohServer::Mode::kSilent;
      doh = std::make_unique<DohServer>(ex, cert, o);
      for (const auto& [name, ip] : config.names) doh->Set(name, {ip});
      if (auto err = doh->Listen(config.doh_listen)) throw std::runtime_error("DoH: " + err.Message());
      // Host kept from the configured listen address; DohEndpoint and DohAddress pair it with the
      // bound port.
      dohHost = splitAddress(config.doh_listen).first;
    }
    if (!config.dns_listen.empty()) {
      dns = std::make_unique<DnsServer>(ex, config.dns_listen);
      for (const auto& [name, ip] : config.names) dns->AddA(name, ip);
      dns->Start();
    }
    if (!config.web_listen.empty()) {
      auto [host, port] = splitAddress(config.web_listen);
      // The acceptor constructor opens, binds and listens, throwing if the address or port is
      // unavailable.
      web = std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::make_address(host), port));
      auto page = std::make_shared<const std::string>(
          "<!doctype html>\n<html><head><title>OSTREL demo</title></head>\n"
          "<body><h1>OSTREL demo page</h1><p>This page is reachable only through the service's node.</p>"
          "</body></html>\n");
      asio::co_spawn(web->get_executor(), acceptPages(web, page), [](std::exception_ptr) {});
    }

    std::vector<std::string> hashes;
    // Every node receives the same list of user secret hashes, one per user.
    for (const auto& u : config.users) hashes.push_back(trojan::Sha224(u.info.Secret));
    for (auto& n : config.nodes) {
      // A null entry keeps `nodes` index-aligned with config.nodes, which NodeSessions relies on
      // to report 0 for listed-only nodes.
      if (n.listen.empty()) {
        nodes.push_back(nullptr);
        continue;
      }
      TrojanNodeOptions o;
      o.address = n.listen;
      o.certificate = cert;
      o.hashes = hashes;
      o.hosts = config.node_hosts;
      auto node = std::make_unique<TrojanNode>(ex, o);
      node->Start();
      auto [host, port] = splitAddress(node->Address());
      if (n.info.IP.empty()) n.info.IP = host;
      if (n.info.Port.empty() || n.info.Port == "0") n.info.Port = std::to_string(port);
      nodes.push_back(std::move(node));
    }
    std::vector<controller::ServerInfo> list;
    for (const auto& n : config.nodes) list.push_back(n.info);
    // Set only after every node has started, so the API never lists a port-0 placeholder.
    api.SetNodes(std::move(list));
  }

  // The destructor calls this too, so it also runs after an explicit Box::Stop.
  void Stop() {
    primary->Stop();
    secondary->Stop();
    if (doh) doh->Stop();
    if (dns) dns->Stop();
    for (auto& n : nodes) {
      if (n) n->Stop();
    }
    if (web) {
      // The close is posted to the acceptor's executor, where the accept coroutine runs; the
      // captured shared_ptr keeps the acceptor alive until the close runs.
      asio::post(web->get_executor(), [w = web] {
        boost::system::error_code ignored;
        w->close(ignored);
      });
    }
  }

  BoxConfig config;
  SignInApi api;
  std::unique_ptr<HttpsServer> primary, secondary;
  std::unique_ptr<DohServer> doh;
  std::string dohHost;
  std::unique_ptr<DnsServer> dns;
  std::shared_ptr<tcp::acceptor> web;
  std::vector<std::unique_ptr<TrojanNode>> nodes;
};

Box::Box(asio::any_io_executor ex, BoxConfig config, std::function<void(const std::string&)> say)
    : impl_(std::make_unique<Impl>(std::move(ex), std::move(config), std::move(say))) {}

// The remaining members, including `api` and `config`, are destroyed after these resets in reverse
// declaration order.
Box::~Box() {
  impl_->Stop();
  // The servers go before the API whose handler they hold.
  impl_->primary.reset();
  impl_->secondary.reset();
}

void Box::Stop() { impl_->Stop(); }

std::string Box::PrimaryAddress() const {
  return joinAddress(splitAddress(impl_->config.primary_listen).first, impl_->primary->Port());
}
std::string Box::SecondaryAddress() const {
  return joinAddress(splitAddress(impl_->config.secondary_listen).first, impl_->secondary->Port());
}
// Both DoH accessors return an empty string when no DoH listener was configured.
std::string Box::DohEndpoint() const { return impl_->doh ? impl_->doh->Endpoint(impl_->dohHost) : ""; }
std::string Box::DohAddress() const { return impl_->doh ? joinAddress(impl_->dohHost, impl_->doh->Port()) : ""; }
std::string Box::DnsAddress() const { return impl_->dns ? impl_->dns->Address() : ""; }
std::string Box::WebAddress() const {
  if (!impl_->web) return "";
  auto ep = impl_->web->local_endpoint();
  return joinAddress(ep.address().to_string(), ep.port());
}
// A copy of config.nodes' listings, with IP and Port as the constructor filled them.
std::vector<controller::ServerInfo> Box::Nodes() const {
  std::vector<controller::ServerInfo> list;
  for (const auto& n : impl_->config.nodes) list.push_back(n.info);
  return list;
}
const BoxConfig& Box::Config() const { return impl_->config; }
SignInApi& Box::Api() { return impl_->api; }
std::vector<std::size_t> Box::NodeSessions() const {
  std::vector<std::size_t> out;
  // Adds each node's connect and packet sessions; null placeholders count 0.
  for (const auto& n : impl_->nodes) out.push_back(n ? n->ConnectSessions() + n->PacketSessions() : 0);
  return out;
}

namespace {

// Ports that the client's port table covers (so the demo page is routed by the rules rather
// than dialled directly), tried in this order.
constexpr unsigned short kWebPorts[] = {8181, 14000, 8166, 10000, 3001, 5229, 5230, 8080, 8000, 8888, 8443, 7788};

std::string freeWebListen() {
  asio::io_context io;
  for (auto port : kWebPorts) {
    tcp::acceptor a(io);
    boost::system::error_code ec;
    a.open(tcp::v4(), ec);
    if (!ec) a.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return "127.0.0.1:" + std::to_string(port);
  }
  throw std::runtime_error("no free port for the demo page");
}

}  // namespace

Demo StartDemo(asio::any_io_executor ex, const std::string& dirText, const std::string& socksListen,
               std::function<void(BoxConfig&)> adjust, std::function<void(const std::string&)> say) {
  namespace fs = std::filesystem;
  // The directory is created first, then restricted to its owner with mode 0700.
  fs::create_directories(dirText);
  const std::string dir = fs::absolute(dirText).string();
  ::chmod(dir.c_str(), 0700);

  const std::string apiHost = "api.ostrel.test", api2Host = "api2.ostrel.test";
  const std::string webHost = "www.demo.ostrel.test";
  const std::vector<std::string> nodeHosts = {"node1.ostrel.test", "node2.ostrel.test"};

  auto ca = CertificateAuthority::Create("OSTREL demo CA");
  std::vector<std::string> names = {apiHost, api2Host, "localhost", "127.0.0.1"};
  names.insert(names.end(), nodeHosts.begin(), nodeHosts.end());
  BoxConfig c;
  c.certificate = ca.Issue(names);
  WriteFileMode(dir + "/ca.pem", ca.CertPem(), 0644);
  WriteFileMode(dir + "/service.crt", c.certificate.cert_pem, 0644);
  // The private key is written with mode 0600; the certificates with 0644.
  WriteFileMode(dir + "/service.key", c.certificate.key_pem, 0600);

  auto& p = c.profile;
  p = profile::Defaults();
  p.seal_secret = RandomAlnum(32);
  p.access_id = RandomAlnum(32);
  p.access_key = RandomAlnum(32);
  p.settings_secret = RandomAlnum(32);
  // The client trusts the demo CA through extra_roots, since the certificate is issued by it.
  p.extra_roots = dir + "/ca.pem";
  p.socks_listen = socksListen;

  // Port 0 lets the system pick; the real ports are read back after Box starts.
  c.doh_listen = "127.0.0.1:0";
  c.dns_listen = "127.0.0.1:0";
  c.names = {{apiHost, "127.0.0.1"}, {api2Host, "127.0.0.1"}};
  for (const auto& h : nodeHosts) c.names[h] = "127.0.0.1";
  // webHost appears only in node_hosts, so only the nodes resolve it; the DoH and DNS servers
  // answer just the API and node hosts.
  c.node_hosts = {{webHost, "127.0.0.1"}};
  c.web_listen = freeWebListen();

  Demo demo;
  demo.username = "demo";
  demo.password = RandomAlnum(16);
  Account a;
  a.username = demo.username;
  // Only the salted hash goes into the account; the plaintext password is returned in Demo and
  // written to account.txt.
  a.password = HashPassword(demo.password);
  a.info.Id = 1;
  a.info.UserId = "u0001";
  a.info.Expires = "2099-12-31 23:59:59";
  a.info.ServerName = "Demo line 1";
  a.info.Server = nodeHosts[0];
  a.info.Secret = RandomAlnum(32);
  a.info.Role = "user";
  a.info.Level = "1";
  a.info.Status = "active";
  c.users.push_back(a);
  for (std::size_t i = 0; i < nodeHosts.size(); ++i) {
    NodeConfig n;
    n.info.Name = "Demo node " + std::to_string(i + 1);
    n.info.Host = nodeHosts[i];
    n.info.Country = "XX";
    n.info.Mode = "FORWARD";
    n.listen = "127.0.0.1:0";
    c.nodes.push_back(n);
  }
  // Runs last, so `adjust` can override anything above before any listener binds.
  if (adjust) adjust(c);

  // Box receives a copy of `c`; the changes to `p` (c.profile) below reach profile.json but not
  // the running Box.
  demo.box = std::make_unique<Box>(ex, c, say);
  auto& box = *demo.box;
  auto webPort = splitAddress(box.WebAddress()).second;
  demo.url = "http://" + webHost + ":" + std::to_string(webPort) + "/";

  // The client's profile: the primary host is an address literal (so no name of it is ever
  // looked up outside), the secondary host a name the DoH endpoint answers.
  p.master_server = box.PrimaryAddress();
  // The secondary is given by name plus its bound port, so reaching it needs the DoH or DNS answer
  // for api2Host.
  p.slave_server = api2Host + ":" + std::to_string(splitAddress(box.SecondaryAddress()).second);
  p.doh_endpoints = {box.DohEndpoint()};
  p.resolvers = {box.DnsAddress()};
  p.home_page_url = demo.url;
  p.extension_page_url = demo.url;
  WriteFileMode(dir + "/profile.json", profileJson(p).dump(2) + "\n", 0600);
  WriteFileMode(dir + "/account.txt", demo.username + "\n" + demo.password + "\n", 0600);
  WriteFileMode(dir + "/demo-url.txt", demo.url + "\n", 0644);

  // The same deployment for --config, on the ports it got now.
  BoxConfig saved = box.Config();
  // The saved configuration replaces each port-0 listen with the address actually bound, so
  // loading it later reuses the same ports.
  saved.primary_listen = box.PrimaryAddress();
  saved.secondary_listen = box.SecondaryAddress();
  saved.doh_listen = box.DohAddress();
  saved.dns_listen = box.DnsAddress();
  for (auto& n : saved.nodes) {
    if (!n.listen.empty()) n.listen = joinAddress(splitAddress(n.listen).first, std::stoi(n.info.Port));
  }
  // The file names are relative, and LoadConfig resolves them against service.json's own
  // directory.
  WriteFileMode(dir + "/service.json", ConfigText(saved, "profile.json", "service.crt", "service.key"), 0600);
  return demo;
}

}  // namespace ostrel::service
