/*
 * Implements the cancellation tree. Each context keeps a mutex-guarded map of callbacks under
 * rising ids, and Cancel empties that map under the lock, then runs the callbacks outside it.
 * WithCancel hooks a child to its parent with a callback that cancels the child through a weak
 * pointer, and the child's destructor takes that hook back. Wait parks a coroutine on a timer that
 * a cancel callback expires.
 */
#include "common/context/context.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace ostrel {

namespace asio = boost::asio;

std::shared_ptr<Context> Context::Background() { return std::make_shared<Context>(); }

std::shared_ptr<Context> Context::WithCancel(const std::shared_ptr<Context>& parent) {
  auto child = std::make_shared<Context>();
  if (!parent) return child;
  std::weak_ptr<Context> weak = child;
  // A weak pointer, so the parent's callback never keeps the child alive; a child already
  // destroyed is skipped.
  auto id = parent->OnCancel([weak] {
    if (auto c = weak.lock()) c->Cancel();
  });
  child->parent_ = parent;
  child->parentId_ = id;
  return child;
}

Context::~Context() {
  if (parentId_ == 0) return;
  // The parent may be gone already; then there is nothing to unregister.
  if (auto p = parent_.lock()) p->Remove(parentId_);
}

void Context::Cancel() {
  std::map<std::uint64_t, Callback> run;
  {
    std::lock_guard lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    done_.store(true, std::memory_order_release);
    // Callbacks run after the lock is released, so one may call OnCancel or Remove on this context
    // without deadlocking; a second Cancel sees done_ and returns.
    run.swap(callbacks_);
  }
  for (auto& [id, cb] : run) cb();
}

std::uint64_t Context::OnCancel(Callback cb) {
  {
    std::lock_guard lock(mu_);
    if (!done_.load(std::memory_order_relaxed)) {
      // Ids start at 1, so 0 can mean "already ran" and Remove(0) does nothing.
      auto id = next_++;
      callbacks_.emplace(id, std::move(cb));
      return id;
    }
  }
  cb();
  return 0;
}

void Context::Remove(std::uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

asio::awaitable<void> Context::Wait() {
  if (Done()) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  // The timer is touched only on its own executor: the cancelling thread posts there. Moving
  // the expiry into the past (rather than cancelling) also covers a wait that starts later.
  auto id =
      OnCancel([timer, ex] { asio::post(ex, [timer] { timer->expires_at(asio::steady_timer::time_point::min()); }); });
  // Zero means the context was cancelled between Done() and OnCancel, and the callback has already
  // run.
  if (id == 0) co_return;
  boost::system::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  Remove(id);
}

}  // namespace ostrel
