// The program's one event loop: an io_context on the main thread. The window
// loop polls it once per frame; headless programs and tests run it.
#pragma once
#include <chrono>
#include <functional>

#include "core/pending.hpp"
#include "core/task.hpp"

namespace q {

class EventLoop {
 public:
  EventLoop() = default;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  asio::io_context& context() { return ctx_; }
  Executor executor() { return ctx_.get_executor(); }

  void post(std::function<void()> fn) { asio::post(ctx_, std::move(fn)); }
  void spawn(Task<void> task) { q::spawn(executor(), std::move(task)); }

  // Runs ready handlers without waiting; returns how many ran.
  std::size_t poll();
  // Runs until no work is left or stop() is called.
  void run();
  // Runs for at most the given real time.
  void runFor(std::chrono::milliseconds limit);
  void stop() { ctx_.stop(); }

  // Runs until the pending result settles or the real-time limit passes;
  // true when it settled.
  template <class T>
  bool runUntil(const Pending<T>& p, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!p.settled() && std::chrono::steady_clock::now() < deadline) {
      if (ctx_.stopped()) ctx_.restart();
      ctx_.run_one_for(std::chrono::milliseconds(10));
    }
    return p.settled();
  }

  // Spawns the task and runs the loop until it finishes; rethrows its failure.
  template <class T>
  T runTask(Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    Pending<T> result;
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(ctx_, std::move(task), [result](std::exception_ptr e) mutable {
        e ? result.reject(e) : result.resolve();
      });
    } else {
      asio::co_spawn(ctx_, std::move(task), [result](std::exception_ptr e, T v) mutable {
        e ? result.reject(e) : result.resolve(std::move(v));
      });
    }
    if (!runUntil(result, limit)) throw std::runtime_error("EventLoop::runTask timed out");
    if constexpr (std::is_void_v<T>) {
      result.get();
    } else {
      return result.get();
    }
  }

 private:
  asio::io_context ctx_;
};

}  // namespace q
