/*
 * Times nested tasks into one tree per recording and publishes it. startRecord opens a root and
 * makes it the current task. Each start adds a child under the current task and makes it current,
 * and finish closes a record at one timestamp and moves current back to its parent. endRecord
 * closes the root, can log a warning that follows the slowest branch, turns the tree and the
 * accumulated calls into JSON, clears everything and emits it. A generation counter, raised on
 * every endRecord, lets handles left over from an earlier recording do nothing.
 */
#include "engine/profiler.hpp"

#include <cmath>
#include <cstdio>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "engine/engine.hpp"
#include "engine/engine_events.hpp"
#include "platform/event_bus.hpp"

namespace q::engine {

namespace {

// Rounds to two decimals, then strips trailing zeros and a bare point: 12.5 gives "12.50" and then
// "12.5", and 20 gives "20.00" and then "20".
std::string formatMs(double ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", std::round(ms * 100) / 100);
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

Json ProfilerRecord::toJson() const {
  Json j = Json::object();
  j["subsystem"] = subsystem;
  j["taskname"] = task;
  j["startTime"] = startTime;
  j["endTime"] = endTime;
  j["duration"] = duration;
  Json kids = Json::array();
  for (const auto& c : children) kids.push_back(c->toJson());
  j["childTasks"] = std::move(kids);
  return j;
}

void ProfilerTask::done() {
  if (!profiler_ || !record_) return;
  // A task of a recording that already ended has nothing left to close.
  if (profiler_->generation_ == generation_) profiler_->finish(record_);
  // Clearing the record makes a second done() call do nothing and makes active() false.
  record_ = nullptr;
}

double Profiler::now() const { return engine_.clock().nowMs(); }

void Profiler::startRecord() {
  if (root_) return;
  root_ = std::make_unique<ProfilerRecord>();
  root_->subsystem = "Main";
  root_->task = "Total";
  root_->startTime = now();
  current_ = root_.get();
}

ProfilerTask Profiler::start(const std::string& subsystem, const std::string& task) {
  // An inactive handle comes back when profiling is off or no recording is open, so callers can
  // always call done() on it.
  if (!enabled_ || !root_ || !current_) return {};
  auto rec = std::make_unique<ProfilerRecord>();
  rec->subsystem = subsystem;
  rec->task = task;
  rec->startTime = now();
  rec->parent = current_;
  ProfilerRecord* raw = rec.get();
  current_->children.push_back(std::move(rec));
  current_ = raw;
  return ProfilerTask(this, raw, generation_);
}

void Profiler::finish(ProfilerRecord* record) {
  // A record closed earlier, either directly or as an open child of a closed parent, keeps its
  // first end time.
  if (record->done) return;
  double t = now();
  bool warned = false;
  // Close what was left open below it, innermost first.
  std::function<void(ProfilerRecord*)> closeChildren = [&](ProfilerRecord* r) {
    for (auto& c : r->children) {
      if (c->done) continue;
      if (!warned) {
        log::warn("Profiler task is marked as done, but one of its child's is not!");
        warned = true;
      }
      closeChildren(c.get());
      c->done = true;
      c->endTime = t;
      c->duration = t - c->startTime;
    }
  };
  // Every open descendant gets the same end time as the record, and the warning is logged at most
  // once per finish call.
  closeChildren(record);
  record->done = true;
  record->endTime = t;
  record->duration = t - record->startTime;
  // Closing an outer task while inner ones are still open moves current past all of them. The root
  // has no parent, so current stays on the root.
  current_ = record->parent ? record->parent : record;
}

Task<void> Profiler::measureAsync(std::string subsystem, std::string task, std::function<Task<void>()> fn) {
  ProfilerTask t = start(subsystem, task);
  try {
    co_await fn();
  } catch (...) {
    t.done();
    throw;
  }
  t.done();
}

void Profiler::addCall(const std::string& name, double durationMs) {
  // The first call for a name creates a zeroed entry.
  auto& c = calls_[name];
  c.duration += durationMs;
  c.count += 1;
}

// From the root, this walks to the longest child at each level and adds only the nodes that are
// over the limit. With a 20 ms limit, root 30 ms, children A 25 ms and B 3 ms, and A's child C 4
// ms, the path is root and then A. C is visited but not listed. On equal durations the earlier
// child wins.
std::string Profiler::warningFor(const ProfilerRecord& root, double limitMs) {
  if (root.duration <= limitMs) return {};
  std::string path;
  const ProfilerRecord* at = &root;
  while (at) {
    if (at->duration > limitMs) path += " -> " + at->subsystem + "/" + at->task + " (" + formatMs(at->duration) + "ms)";
    const ProfilerRecord* longest = nullptr;
    for (const auto& c : at->children)
      if (!longest || c->duration > longest->duration) longest = c.get();
    at = longest;
  }
  return "Profiler performance warning! Task took " + formatMs(root.duration) + "ms! Path: " + path;
}

void Profiler::endRecord() {
  if (!root_) return;
  // The root must be finished before warningFor and toJson run, because both read the durations
  // that finish sets.
  finish(root_.get());
  if (warnings_) {
    std::string w = warningFor(*root_, kWarningLimitMs);
    if (!w.empty()) log::warn(w);
  }
  Json calls = Json::array();
  for (const auto& [name, c] : calls_) {
    Json e = Json::object();
    e["name"] = name;
    e["duration"] = c.duration;
    e["count"] = c.count;
    calls.push_back(std::move(e));
  }
  last_ = root_->toJson();
  root_.reset();
  current_ = nullptr;
  calls_.clear();
  // Handles from this recording now carry an older generation, so their done() leaves the next
  // recording alone.
  ++generation_;
  engine_.eventBus().emit(ProfilerUpdate{last_, std::move(calls)});
}

}  // namespace q::engine
