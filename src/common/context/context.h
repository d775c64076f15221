// Cancellation contexts: a tree of cancellable scopes. Cancelling a context cancels every
// context derived from it. Tasks check Done() without waiting, register a callback, or
// co_await Wait() beside other work ("whichever comes first").
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace ostrel {

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Callback = std::function<void()>;

  // A context that is never cancelled by itself (the root of the tree).
  static std::shared_ptr<Context> Background();
  // A context that is cancelled by Cancel() or when `parent` is cancelled.
  static std::shared_ptr<Context> WithCancel(const std::shared_ptr<Context>& parent);

  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // Cancels this context and every context derived from it; later calls do nothing.
  void Cancel();
  // True once cancelled (never waits).
  bool Done() const noexcept { return done_.load(std::memory_order_acquire); }

  // Runs `cb` once when the context is cancelled, on the cancelling thread (outside any
  // lock of the context). When the context is already cancelled, runs `cb` at once and
  // returns 0; otherwise returns an id for Remove.
  std::uint64_t OnCancel(Callback cb);
  void Remove(std::uint64_t id);

  // Completes when the context is cancelled, or when the awaiting operation itself is
  // cancelled (for example as the losing side of `||`). Resumes on the caller's executor,
  // which must be a strand or a single-threaded context.
  boost::asio::awaitable<void> Wait();

 private:
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Callback> callbacks_;
  // Registration with the parent, removed when this context goes away.
  std::weak_ptr<Context> parent_;
  std::uint64_t parentId_ = 0;
};

}  // namespace ostrel
