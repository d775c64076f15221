// Debian's trojan program as a loopback peer: run as a node ("server") or as a local SOCKS5
// client ("client"), with a JSON configuration written into a fresh temporary directory.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/pki.h"
#include "testutil/temp_dir.h"

// The parent's environment, passed unchanged to the spawned program.
extern char** environ;

namespace ostrel::testutil {

inline constexpr const char* kTrojanBinary = "/usr/bin/trojan";

// A port that was free a moment ago (the program needs a number in its configuration).
inline unsigned short FreeTcpPort() {
  // The acceptor is closed when this returns, so another socket can take the port before trojan
  // binds it.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Move-only owner of one trojan child process and the temporary directory holding its config,
// certificates and log. Objects are built only through Server or Client.
class TrojanProcess {
 public:
  // Node mode: serves TLS with `cert` on a free loopback port; unknown clients go to `fallback`.
  static TrojanProcess Server(const service::CertKey& cert, const std::string& password, unsigned short fallbackPort) {
    TrojanProcess p;
    p.port_ = FreeTcpPort();
    service::WriteFileMode(p.dir_ + "/node.crt", cert.cert_pem, 0600);
    service::WriteFileMode(p.dir_ + "/node.key", cert.key_pem, 0600);
    // "password" is a one-element array. remote_addr and remote_port name where the node forwards
    // connections that fail the trojan handshake.
    nlohmann::json cfg = {
        {"run_type", "server"},
        {"local_addr", "127.0.0.1"},
        {"local_port", p.port_},
        {"remote_addr", "127.0.0.1"},
        {"remote_port", fallbackPort},
        {"password", {password}},
        {"log_level", 3},
        {"ssl",
         {{"cert", p.dir_ + "/node.crt"},
          {"key", p.dir_ + "/node.key"},
          {"key_password", ""},
          {"prefer_server_cipher", true},
          {"reuse_session", true},
          {"session_ticket", true},
          {"alpn", nlohmann::json::array()}}},
        {"tcp", {{"no_delay", true}, {"keep_alive", true}, {"reuse_port", false}, {"fast_open", false}}},
    };
    // If Launch throws after the spawn, p's destructor kills and reaps the child as the exception
    // leaves.
    p.Launch(cfg);
    return p;
  }

  // Client mode: a SOCKS5 server on a free loopback port that tunnels to the node at
  // 127.0.0.1:`nodePort`, verifying it for `sni` against `caPem`.
  static TrojanProcess Client(unsigned short nodePort, const std::string& sni, const std::string& caPem,
                              const std::string& password) {
    TrojanProcess p;
    p.port_ = FreeTcpPort();
    service::WriteFileMode(p.dir_ + "/ca.crt", caPem, 0600);
    nlohmann::json cfg = {
        {"run_type", "client"},
        {"local_addr", "127.0.0.1"},
        {"local_port", p.port_},
        {"remote_addr", "127.0.0.1"},
        {"remote_port", nodePort},
        {"password", {password}},
        {"log_level", 3},
        {"ssl",
         {{"verify", true},
          {"verify_hostname", true},
          {"cert", p.dir_ + "/ca.crt"},
          {"sni", sni},
          {"alpn", nlohmann::json::array()},
          {"reuse_session", true},
          {"session_ticket", false}}},
        {"tcp", {{"no_delay", true}, {"keep_alive", true}, {"reuse_port", false}, {"fast_open", false}}},
    };
    p.Launch(cfg);
    return p;
  }

  // Taking the TempDir pointer keeps the directory alive. Setting the source pid to -1 means only
  // the new object signals and reaps the child.
  TrojanProcess(TrojanProcess&& o) noexcept
      : tmp_(std::move(o.tmp_)), dir_(std::move(o.dir_)), pid_(o.pid_), port_(o.port_) {
    o.pid_ = -1;
  }
  TrojanProcess& operator=(TrojanProcess&&) = delete;
  // SIGTERM, then a blocking wait that reaps the child. Members are destroyed after this body, so
  // the directory is removed only once the process has exited.
  ~TrojanProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }

  unsigned short Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  pid_t Pid() const { return pid_; }

 private:
  // tmp_ is declared before dir_, so the directory exists when its path is copied.
  TrojanProcess() : tmp_(std::make_unique<TempDir>()), dir_(tmp_->path()) {}

  void Launch(const nlohmann::json& cfg) {
    const std::string path = dir_ + "/config.json";
    service::WriteFileMode(path, cfg.dump(2), 0600);
    const std::string log = dir_ + "/trojan.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptor 1 is opened on the log file and descriptor 2 is duplicated from it, so the
    // child's stdout and stderr both go to trojan.log.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> argv{const_cast<char*>(kTrojanBinary), const_cast<char*>("-c"), const_cast<char*>(path.c_str()),
                            nullptr};
    // posix_spawn takes a fixed path with no PATH search. A nonzero rc means no child was created.
    int rc = posix_spawn(&pid_, kTrojanBinary, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start trojan");
    // Ready when the port accepts connections.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    boost::asio::io_context ioc;
    while (std::chrono::steady_clock::now() < deadline) {
      boost::asio::ip::tcp::socket s(ioc);
      boost::system::error_code ec;
      s.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ec);
      if (!ec) return;
      int status = 0;
      // WNOHANG returns the pid only if the child has already exited. pid_ is cleared because the
      // child is reaped, so the destructor must not signal or wait on it again.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("trojan exited at start; see " + log);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling a child's listener
    }
    // The child is still running here; the owning object's destructor terminates it.
    throw std::runtime_error("trojan did not start listening");
  }

  std::unique_ptr<TempDir> tmp_;
  std::string dir_;
  pid_t pid_ = -1;
  unsigned short port_ = 0;
};

}  // namespace ostrel::testutil
