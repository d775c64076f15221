// Loopback test plumbing: a test CA that this process trusts, a profile that points only at
// loopback, and an io_context thread for the test servers.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/profile/profile.h"
#include "service/pki.h"
#include "testutil/raw_client.h"  // WaitFor
#include "testutil/temp_dir.h"
#include "testutil/wait.h"

namespace ostrel::testutil {

// The process's test CA. The first call writes it to a file and installs a profile whose
// extra_roots names it (before any root pool is built) and whose service hosts and DoH
// endpoints are loopback-only.
inline const service::CertificateAuthority& TestCA() {
  static const service::CertificateAuthority ca = [] {
    auto ca = service::CertificateAuthority::Create("ostrel loopback test ca");
    static const TempDir dir;  // removed at exit
    auto file = dir.path() + "/ca.pem";
    service::WriteFileMode(file, ca.CertPem(), 0644);
    auto p = profile::Defaults();
    p.extra_roots = file;
    p.doh_endpoints = {};
    p.resolvers = {"127.0.0.1"};
    p.master_server = "127.0.0.1:1";
    p.slave_server = "127.0.0.1:1";
    profile::SetCurrent(p);
    return ca;
  }();
  return ca;
}

// Points the process profile's DoH endpoints at `endpoints`.
inline void UseDohEndpoints(std::vector<std::string> endpoints) {
  TestCA();
  auto p = profile::Current();
  p.doh_endpoints = std::move(endpoints);
  profile::SetCurrent(std::move(p));
}

// One io_context run by one thread. Stop() ends it; call it before destroying anything
// whose handlers may still run.
class IoThread {
 public:
  IoThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~IoThread() { Stop(); }
  boost::asio::any_io_executor Executor() { return io_.get_executor(); }
  boost::asio::io_context& Context() { return io_; }

  // Runs `aw` on the context and waits for its result (generous limit for a loaded machine).
  template <class T>
  T Run(boost::asio::awaitable<T> aw, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto fut = boost::asio::co_spawn(io_, std::move(aw), boost::asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish in time");
    return fut.get();
  }
  void Stop() {
    if (!thread_.joinable()) return;
    io_.stop();
    thread_.join();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace ostrel::testutil
