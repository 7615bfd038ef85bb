// Cancellation of requests and other long work: the owner keeps a
// CancelSource and hands out tokens; cancelling runs the registered
// callbacks once, on the caller's thread.
#pragma once
#include <functional>
#include <memory>
#include <vector>

namespace q {

class CancelToken {
  struct State {
    bool cancelled = false;
    std::vector<std::pair<int, std::function<void()>>> callbacks;
    int next = 1;
  };

 public:
  CancelToken() = default;  // a token that is never cancelled
  static CancelToken make() {
    CancelToken t;
    t.state_ = std::make_shared<State>();
    return t;
  }
  bool cancelled() const { return state_ && state_->cancelled; }
  void cancel() const {
    if (!state_ || state_->cancelled) return;
    state_->cancelled = true;
    auto callbacks = std::move(state_->callbacks);
    for (auto& [id, fn] : callbacks) fn();
  }
  // Called at once when already cancelled; answers an id for remove().
  int onCancel(std::function<void()> fn) const {
    if (!state_) return 0;
    if (state_->cancelled) {
      fn();
      return 0;
    }
    int id = state_->next++;
    state_->callbacks.emplace_back(id, std::move(fn));
    return id;
  }
  void remove(int id) const {
    if (state_) std::erase_if(state_->callbacks, [&](const auto& p) { return p.first == id; });
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace q
