#include "core/async_mutex.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/pending.hpp"
#include "core/task.hpp"

namespace q {

void spawn(Executor executor, Task<void> task) {
  asio::co_spawn(executor, std::move(task), [](std::exception_ptr error) {
    if (error) log::error("Unhandled failure in asynchronous task: " + describeException(error));
  });
}

void spawn(Executor executor, Task<void> task, std::function<void(std::exception_ptr)> done) {
  asio::co_spawn(executor, std::move(task), std::move(done));
}

Pending<void> whenAll(Executor ex, const std::vector<Pending<void>>& parts) {
  Pending<void> all;
  if (parts.empty()) {
    all.resolve();
    return all;
  }
  auto left = std::make_shared<std::size_t>(parts.size());
  for (const auto& part : parts) {
    part.then(ex, [all, left](const Pending<void>& p) mutable {
      if (p.failed()) {
        all.reject(p.error());
      } else if (--*left == 0) {
        all.resolve();
      }
    });
  }
  return all;
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

void AsyncMutex::Guard::release() {
  if (state_) {
    auto s = std::move(state_);
    state_.reset();
    s->unlock();
  }
}

void AsyncMutex::State::unlock() {
  if (queue.empty()) {
    locked = false;
    return;
  }
  auto next = std::move(queue.front());
  queue.pop_front();
  next.grant.resolve(true);  // stays locked: ownership moves to the waiter
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  if (!state_->locked) {
    state_->locked = true;
    co_return Guard(state_);
  }
  Pending<bool> grant;
  state_->queue.push_back({grant, false});
  co_await grant.wait();
  co_return Guard(state_);
}

Task<std::optional<AsyncMutex::Guard>> AsyncMutex::lockLatest() {
  if (!state_->locked) {
    state_->locked = true;
    co_return Guard(state_);
  }
  // Older latest-waiters are overtaken by this one.
  for (auto it = state_->queue.begin(); it != state_->queue.end();) {
    if (it->latest) {
      it->grant.resolve(false);
      it = state_->queue.erase(it);
    } else {
      ++it;
    }
  }
  Pending<bool> grant;
  state_->queue.push_back({grant, true});
  bool granted = co_await grant.wait();
  if (!granted) co_return std::nullopt;
  co_return Guard(state_);
}

bool AsyncMutex::locked() const { return state_->locked; }
std::size_t AsyncMutex::waiting() const { return state_->queue.size(); }

}  // namespace q
