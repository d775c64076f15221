// In-process engine for tests: an io_context run by two threads, a debug-level logger that
// keeps its lines (bare messages, no header) and a cancellable context.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/context/context.h"
#include "common/log/logger.h"
#include "testutil/raw_client.h"

namespace ostrel::testutil {

class TestEngine {
 public:
  TestEngine() {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~TestEngine() {
    ctx->Cancel();
    work_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }
  // Waits until the log holds `line` as a whole line.
  bool Logged(const std::string& line) {
    return WaitFor([&] { return sink->Text().find(line + "\n") != std::string::npos; });
  }
  // How often the log holds `line` as a whole line so far.
  std::size_t Count(const std::string& line) const {
    const auto text = "\n" + sink->Text();
    const auto whole = "\n" + line + "\n";
    std::size_t n = 0;
    for (auto at = text.find(whole); at != std::string::npos; at = text.find(whole, at + 1)) ++n;
    return n;
  }
  // The port of an "ip:port" address.
  static int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

  boost::asio::io_context io{2};
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  std::shared_ptr<log::Logger> logger = std::make_shared<log::Logger>(sink, "", 0, log::Ldebug);
  std::shared_ptr<Context> ctx = Context::WithCancel(Context::Background());

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io.get_executor()};
  std::vector<std::thread> threads_;
};

}  // namespace ostrel::testutil
