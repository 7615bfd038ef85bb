// Time for everything that waits: timeouts, intervals, debounce, throttle.
// Code takes a Clock& so tests can swap the real clock for VirtualClock and
// step time by hand instead of sleeping.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "core/task.hpp"

namespace q {

using TimerId = std::uint64_t;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic milliseconds since an arbitrary start.
  virtual double nowMs() const = 0;
  // Calls fn on the loop after delayMs; returns an id for clearTimeout.
  virtual TimerId setTimeout(double delayMs, std::function<void()> fn) = 0;
  virtual void clearTimeout(TimerId id) = 0;
  // Repeats every periodMs until cleared.
  TimerId setInterval(double periodMs, std::function<void()> fn);
  void clearInterval(TimerId id) { clearTimeout(id); }
  // co_await clock.sleep(ms)
  Task<void> sleep(double delayMs);

 protected:
  // Intervals re-arm a fresh timeout each period under one public id.
  // Returns the running timeout of interval `id` (0 when id is no interval)
  // and forgets the interval.
  TimerId takeInterval(TimerId id);

 private:
  struct IntervalState {
    double period;
    std::function<void()> fn;
    TimerId current = 0;
  };
  void armInterval(TimerId id);
  std::map<TimerId, IntervalState> intervals_;
  TimerId nextIntervalId_ = 1ull << 62;
};

// Real time on an io_context.
class RealClock final : public Clock {
 public:
  explicit RealClock(Executor ex);
  ~RealClock() override;
  double nowMs() const override;
  TimerId setTimeout(double delayMs, std::function<void()> fn) override;
  void clearTimeout(TimerId id) override;

 private:
  Executor ex_;
  std::map<TimerId, std::shared_ptr<asio::steady_timer>> timers_;
  TimerId next_ = 1;
};

// Time that moves only when advance() is called. Due callbacks run inline in
// due order (ties in scheduling order); work they post to the io_context runs
// when the test polls it.
class VirtualClock final : public Clock {
 public:
  double nowMs() const override { return now_; }
  TimerId setTimeout(double delayMs, std::function<void()> fn) override;
  void clearTimeout(TimerId id) override;
  void advance(double ms);
  std::size_t pendingTimers() const { return timers_.size(); }

 private:
  struct Timer {
    double due;
    TimerId id;
    std::function<void()> fn;
  };
  double now_ = 0;
  TimerId next_ = 1;
  std::map<TimerId, Timer> timers_;
};

// Calls fn once, delayMs after the last trigger().
class Debounce {
 public:
  Debounce(Clock& clock, double delayMs, std::function<void()> fn);
  ~Debounce();
  Debounce(const Debounce&) = delete;
  Debounce& operator=(const Debounce&) = delete;
  void trigger();
  // Runs a pending call now.
  void flush();
  void cancel();
  bool pending() const { return timer_ != 0; }

 private:
  Clock& clock_;
  double delayMs_;
  std::function<void()> fn_;
  TimerId timer_ = 0;
};

// Calls fn at most once per periodMs: the first trigger at once, and one
// trailing call at the end of the window if more triggers came in it.
class Throttle {
 public:
  Throttle(Clock& clock, double periodMs, std::function<void()> fn);
  ~Throttle();
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;
  void trigger();
  void cancel();

 private:
  void windowEnded();
  Clock& clock_;
  double periodMs_;
  std::function<void()> fn_;
  TimerId timer_ = 0;
  bool trailing_ = false;
};

}  // namespace q
