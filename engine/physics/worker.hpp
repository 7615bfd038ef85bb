// The physics worker: one thread that owns the Bullet world. It takes
// commands from its inbox in order and hands every answer to `sink` (called
// on the worker thread). In timed mode it steps about 60 times a second with
// the wall time elapsed; in step mode it only steps when told to, by exactly
// 1/60 s per tick, so that tests see the same numbers every run.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/physics/messages.hpp"

namespace q::physics {

struct WorkerOptions {
  bool stepMode = false;
  bool softBodies = true;
};

class World;  // the Bullet side (worker.cpp)

class Worker {
 public:
  using Sink = std::function<void(Message)>;
  Worker(WorkerOptions options, Sink sink);
  ~Worker();  // stops and joins the thread
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void send(Command command);
  // Blocks until everything sent before was handled (and its answers sunk).
  void flush();

 private:
  void run();
  WorkerOptions options_;
  Sink sink_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Command> inbox_;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace q::physics
