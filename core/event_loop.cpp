/*
 * Runs the shared io_context. Each entry point first restarts a stopped context, because a stopped
 * io_context runs no handlers until it is restarted.
 */
#include "core/event_loop.hpp"

namespace q {

std::size_t EventLoop::poll() {
  if (ctx_.stopped()) ctx_.restart();
  return ctx_.poll();
}

void EventLoop::run() {
  if (ctx_.stopped()) ctx_.restart();
  // The work guard keeps run() blocking while the queue is empty, so it returns only after stop().
  auto guard = asio::make_work_guard(ctx_);
  (void)guard;
  ctx_.run();
}

void EventLoop::runFor(std::chrono::milliseconds limit) {
  if (ctx_.stopped()) ctx_.restart();
  ctx_.run_for(limit);
}

}  // namespace q
