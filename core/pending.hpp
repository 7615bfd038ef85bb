// Pending<T>: a shared result that settles once and that any number of
// awaiters may wait on (memoised requests, readiness waits). Copies share one
// state. Waiters resume in the order they started waiting, each on its own
// executor, and always through a post, never inline inside resolve(); so
// settlement order is the order continuations run in.
#pragma once
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/asio.hpp"
#include "core/task.hpp"

namespace q {

template <class T>
class Pending {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(std::exception_ptr error, const Stored* value) = 0;
  };

  template <class Handler>
  struct HandlerWaiter final : Waiter {
    explicit HandlerWaiter(Handler&& h) : handler(std::move(h)) {}
    void complete(std::exception_ptr error, const Stored* value) override {
      auto ex = asio::get_associated_executor(handler);
      if constexpr (std::is_void_v<T>) {
        asio::post(ex, [h = std::move(handler), error]() mutable { h(error); });
      } else {
        Stored copy = value ? *value : Stored{};
        asio::post(ex, [h = std::move(handler), error, copy = std::move(copy)]() mutable {
          h(error, std::move(copy));
        });
      }
    }
    Handler handler;
  };

  struct CallbackWaiter final : Waiter {
    CallbackWaiter(Executor ex, std::function<void(const Pending&)> fn, Pending self)
        : ex(ex), fn(std::move(fn)), self(std::move(self)) {}
    void complete(std::exception_ptr, const Stored*) override {
      asio::post(ex, [fn = std::move(fn), self = std::move(self)]() { fn(self); });
    }
    Executor ex;
    std::function<void(const Pending&)> fn;
    Pending self;
  };

  struct State {
    bool settled = false;
    std::optional<Stored> value;
    std::exception_ptr error;
    std::vector<std::unique_ptr<Waiter>> waiters;
  };

 public:
  Pending() : state_(std::make_shared<State>()) {}

  static Pending resolved(Stored value = {}) {
    Pending p;
    p.settle(nullptr, std::move(value));
    return p;
  }
  static Pending rejected(std::exception_ptr error) {
    Pending p;
    p.reject(error);
    return p;
  }

  bool settled() const { return state_->settled; }
  bool fulfilled() const { return state_->settled && !state_->error; }
  bool failed() const { return state_->settled && state_->error; }
  std::exception_ptr error() const { return state_->error; }

  // The settled value; throws the failure, or std::logic_error while pending.
  const Stored& get() const {
    if (!state_->settled) throw std::logic_error("Pending result read before it settled");
    if (state_->error) std::rethrow_exception(state_->error);
    return *state_->value;
  }

  // Settling twice is ignored: the first outcome wins.
  void resolve(Stored value = {}) { settle(nullptr, std::move(value)); }
  void reject(std::exception_ptr error) { settle(error ? error : std::make_exception_ptr(std::runtime_error("rejected")), {}); }

  // co_await p.wait(): the value, or the failure rethrown. Not a coroutine
  // itself: the frame must own the shared state, not a pointer to *this.
  Task<T> wait() const { return waitOn(state_); }

  // Calls fn(*this) on ex once settled (posted, in settlement order).
  void then(Executor ex, std::function<void(const Pending&)> fn) const {
    auto waiter = std::make_unique<CallbackWaiter>(ex, std::move(fn), *this);
    if (state_->settled) {
      waiter->complete(state_->error, state_->value ? &*state_->value : nullptr);
    } else {
      state_->waiters.push_back(std::move(waiter));
    }
  }

  bool sameAs(const Pending& other) const { return state_ == other.state_; }

 private:
  static Task<T> waitOn(std::shared_ptr<State> state) {
    auto initiate = [state](auto handler) { attach(state, std::move(handler)); };
    if constexpr (std::is_void_v<T>) {
      co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(initiate,
                                                                                          asio::use_awaitable);
    } else {
      T value = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, T)>(
          initiate, asio::use_awaitable);
      co_return value;
    }
  }

  template <class Handler>
  static void attach(const std::shared_ptr<State>& state, Handler handler) {
    auto waiter = std::make_unique<HandlerWaiter<Handler>>(std::move(handler));
    if (state->settled) {
      waiter->complete(state->error, state->value ? &*state->value : nullptr);
    } else {
      state->waiters.push_back(std::move(waiter));
    }
  }

  void settle(std::exception_ptr error, Stored value) {
    auto& s = *state_;
    if (s.settled) return;
    s.settled = true;
    s.error = error;
    if (!error) s.value = std::move(value);
    auto waiters = std::move(s.waiters);
    s.waiters.clear();
    for (auto& w : waiters) w->complete(s.error, s.value ? &*s.value : nullptr);
  }

  std::shared_ptr<State> state_;
};

// A pending result over several: fulfilled when all are, failed with the
// first failure (in settlement order) as soon as one fails.
Pending<void> whenAll(Executor ex, const std::vector<Pending<void>>& parts);

}  // namespace q
