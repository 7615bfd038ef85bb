#include "core/clock.hpp"

#include <chrono>
#include <cmath>

#include "core/pending.hpp"

namespace q {

TimerId Clock::setInterval(double periodMs, std::function<void()> fn) {
  TimerId id = nextIntervalId_++;
  intervals_[id] = IntervalState{periodMs, std::move(fn), 0};
  armInterval(id);
  return id;
}

void Clock::armInterval(TimerId id) {
  auto& st = intervals_.at(id);
  st.current = setTimeout(st.period, [this, id]() {
    auto it = intervals_.find(id);
    if (it == intervals_.end()) return;
    // Re-arm before calling, so a callback that clears the interval wins.
    armInterval(id);
    auto fn = it->second.fn;
    fn();
  });
}

TimerId Clock::takeInterval(TimerId id) {
  auto it = intervals_.find(id);
  if (it == intervals_.end()) return 0;
  TimerId current = it->second.current;
  intervals_.erase(it);
  return current;
}

Task<void> Clock::sleep(double delayMs) {
  Pending<void> done;
  setTimeout(delayMs, [done]() mutable { done.resolve(); });
  co_await done.wait();
}

RealClock::RealClock(Executor ex) : ex_(ex) {}
RealClock::~RealClock() {
  for (auto& [id, t] : timers_) t->cancel();
}

double RealClock::nowMs() const {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

TimerId RealClock::setTimeout(double delayMs, std::function<void()> fn) {
  TimerId id = next_++;
  auto timer = std::make_shared<asio::steady_timer>(ex_);
  timer->expires_after(std::chrono::microseconds(static_cast<std::int64_t>(std::max(0.0, delayMs) * 1000.0)));
  timers_[id] = timer;
  timer->async_wait([this, id, fn = std::move(fn)](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled
    timers_.erase(id);
    fn();
  });
  return id;
}

void RealClock::clearTimeout(TimerId id) {
  if (TimerId current = takeInterval(id)) id = current;
  if (auto it = timers_.find(id); it != timers_.end()) {
    it->second->cancel();
    timers_.erase(it);
  }
}

TimerId VirtualClock::setTimeout(double delayMs, std::function<void()> fn) {
  TimerId id = next_++;
  timers_[id] = Timer{now_ + std::max(0.0, delayMs), id, std::move(fn)};
  return id;
}

void VirtualClock::clearTimeout(TimerId id) {
  if (TimerId current = takeInterval(id)) id = current;
  timers_.erase(id);
}

void VirtualClock::advance(double ms) {
  const double target = now_ + ms;
  for (;;) {
    // Earliest due timer; ids break ties so equal due times keep their order.
    auto best = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.due <= target && (best == timers_.end() || it->second.due < best->second.due)) best = it;
    }
    if (best == timers_.end()) break;
    now_ = std::max(now_, best->second.due);
    auto fn = std::move(best->second.fn);
    timers_.erase(best);
    fn();
  }
  now_ = target;
}

Debounce::Debounce(Clock& clock, double delayMs, std::function<void()> fn)
    : clock_(clock), delayMs_(delayMs), fn_(std::move(fn)) {}
Debounce::~Debounce() { cancel(); }

void Debounce::trigger() {
  cancel();
  timer_ = clock_.setTimeout(delayMs_, [this]() {
    timer_ = 0;
    fn_();
  });
}

void Debounce::flush() {
  if (!timer_) return;
  cancel();
  fn_();
}

void Debounce::cancel() {
  if (timer_) clock_.clearTimeout(timer_);
  timer_ = 0;
}

Throttle::Throttle(Clock& clock, double periodMs, std::function<void()> fn)
    : clock_(clock), periodMs_(periodMs), fn_(std::move(fn)) {}
Throttle::~Throttle() { cancel(); }

void Throttle::trigger() {
  if (timer_) {
    trailing_ = true;
    return;
  }
  timer_ = clock_.setTimeout(periodMs_, [this]() { windowEnded(); });
  fn_();
}

void Throttle::windowEnded() {
  timer_ = 0;
  if (trailing_) {
    trailing_ = false;
    timer_ = clock_.setTimeout(periodMs_, [this]() { windowEnded(); });
    fn_();
  }
}

void Throttle::cancel() {
  if (timer_) clock_.clearTimeout(timer_);
  timer_ = 0;
  trailing_ = false;
}

}  // namespace q
