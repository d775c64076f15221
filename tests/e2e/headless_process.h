// Runs programs (ostrel-headless, ostrel-service) as child processes and collects their output.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testutil/raw_client.h"
#include "testutil/temp_dir.h"

extern char** environ;

namespace ostrel::testutil {

// A loopback port free for both TCP and UDP at the time of the call.
inline int FreePort() {
  for (;;) {
    int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(t, reinterpret_cast<sockaddr*>(&a), &len);
    int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool ok = ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(u);
    ::close(t);
    if (ok) return ntohs(a.sin_port);
  }
}

// A loopback TCP port that refuses connections for as long as this object lives: the port is
// bound but never listened on, so no other test can take it meanwhile.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A program run as a child process with its own temporary directory (removed at the end);
// standard output and error are collected together.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The process's temporary directory.
  const std::string& Dir() const { return dir_.path(); }

 protected:
  // Starts `bin` with `args`, the environment PATH plus `env` ("K=V"; HOME is the temporary
  // directory unless `env` sets it) and `input` as standard input.
  void Spawn(std::string bin, std::vector<std::string> args, const std::vector<std::string>& env,
             const std::string& input) {
    const std::string stdinFile = dir_ / "stdin";
    std::ofstream(stdinFile) << input;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdinFile.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    // HOME: the settings file and the rule filter's GeoIP database live in the home directory.
    std::vector<std::string> vars = {"PATH=/usr/bin:/bin"};
    bool home = false;
    for (auto& e : env) {
      vars.push_back(e);
      home = home || e.rfind("HOME=", 0) == 0;
    }
    if (!home) vars.push_back("HOME=" + dir_.path());
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<char*> argv = {bin.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    reader_ = std::thread([this, fd = fds[0]] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        out_.append(buf, static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
  }

 public:
  ~ChildProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (reader_.joinable()) reader_.join();
  }

  std::string Output() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::size_t OutputSize() const {
    std::lock_guard lock(mu_);
    return out_.size();
  }
  // Waits until a line ending in `text` appears in the output after byte `from`.
  bool WaitLine(const std::string& text, std::size_t from = 0,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    return WaitFor([&] { return Output().find(text + "\n", from) != std::string::npos; }, timeout);
  }
  // Waits for the process to end; returns its exit status (-1 when it was killed).
  int Wait() {
    int status = 0;
    if (!exited_) {
      ::waitpid(pid_, &status, 0);
      exited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (reader_.joinable()) reader_.join();
    return status_;
  }
  int Terminate() {
    ::kill(pid_, SIGTERM);
    return Wait();
  }
  bool Running() {
    if (exited_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return false;
    }
    return true;
  }
  // Open descriptors of the process.
  int FdCount() const {
    int n = 0;
    DIR* d = ::opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str());
    if (!d) return -1;
    while (auto* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    return n;
  }
  pid_t pid() const { return pid_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  mutable std::mutex mu_;
  std::string out_;
  std::thread reader_;
};

#ifdef OSTREL_HEADLESS_BIN
// ostrel-headless with a loopback profile.
class HeadlessProcess : public ChildProcess {
 public:
  // Starts the program with `profileJson`, the given extra environment ("K=V"), arguments and
  // standard input.
  explicit HeadlessProcess(const std::string& profileJson, std::vector<std::string> env = {},
                           std::vector<std::string> args = {}, const std::string& input = "") {
    const std::string profile = Dir() + "/profile.json";
    std::ofstream(profile) << profileJson;
    env.push_back("OSTREL_PROFILE=" + profile);
    Spawn(OSTREL_HEADLESS_BIN, std::move(args), env, input);
  }
};
#endif

}  // namespace ostrel::testutil
