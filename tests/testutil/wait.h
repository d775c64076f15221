// Waiting for a condition with a generous deadline (for a loaded machine).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace ostrel::testutil {

// Polls `cond` until it holds (true) or `timeout` passes (false).
inline bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace ostrel::testutil
