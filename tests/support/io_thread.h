// An io_context served by one background thread, for tests that drive coroutines from the
// test body and wait for their results.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace ostrel::testing {

class IoThread {
 public:
  IoThread() : work_(boost::asio::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  ~IoThread() { Stop(); }

  void Stop() {
    if (!thread_.joinable()) return;
    work_.reset();
    ioc_.stop();
    thread_.join();
  }

  boost::asio::io_context& ioc() { return ioc_; }
  boost::asio::any_io_executor executor() { return ioc_.get_executor(); }

  // Runs `aw` on the context and waits for its result (generous limit for a loaded machine).
  template <class T>
  T Run(boost::asio::awaitable<T> aw, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto fut = boost::asio::co_spawn(ioc_, std::move(aw), boost::asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine did not finish in time");
    return fut.get();
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace ostrel::testing
