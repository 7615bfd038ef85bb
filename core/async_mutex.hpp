// An asynchronous mutex for code on the loop thread. Scene nodes serialise
// their rebuilds with it and script runners their enable/disable/destroy steps.
//
// lock() queues fairly. lockLatest() is for work where only the newest request
// matters (a rebuild that a newer rebuild supersedes): a latest-waiter that is
// overtaken by a newer one gets std::nullopt and must give up.
#pragma once
#include <deque>
#include <memory>
#include <optional>

#include "core/pending.hpp"

namespace q {

class AsyncMutex {
  struct State;

 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Guard(Guard&& o) noexcept : state_(std::move(o.state_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        state_ = std::move(o.state_);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release();
    bool owns() const { return state_ != nullptr; }

   private:
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  Task<Guard> lock();
  Task<std::optional<Guard>> lockLatest();
  bool locked() const;
  std::size_t waiting() const;

 private:
  struct State {
    bool locked = false;
    struct Entry {
      Pending<bool> grant;  // true: ownership passed to this waiter; false: superseded
      bool latest;
    };
    std::deque<Entry> queue;
    void unlock();
  };
  std::shared_ptr<State> state_;
};

}  // namespace q
