/*
 * Keeps listeners per event name in two lists, persistent and once, plus one list of catch-all
 * listeners, each entry held by shared_ptr with a removed flag. Every registration draws its id
 * from the one counter nextId_, whichever list it joins. Removal marks entries and erases them at
 * once, while an emission walks copies of the lists, so the mark is what stops a removed listener
 * from being called mid-emission. emitSyncV calls catch-all, then persistent, then once listeners,
 * joins any pending answers with whenAll, and in debug mode adds per-event timings to captures_,
 * which setDebugMode logs and resets.
 */
#include "platform/event_bus.hpp"

#include <chrono>
#include <cmath>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/log.hpp"

namespace q {

// executor_ is the executor whenAll uses when it joins the listeners' pending answers.
EventBus::EventBus(Executor executor) : executor_(executor) {}

ListenerId EventBus::add(std::string_view event, ListenerFn fn, Owner owner, bool once) {
  auto it = lists_.find(event);
  // The map's std::less<> comparator lets find use the view directly; a string is only built when
  // the event name is new.
  if (it == lists_.end()) it = lists_.emplace(std::string(event), Lists{}).first;
  // Ids grow by one per registration and start at 1, so each id names one listener for the bus's
  // lifetime.
  auto entry = std::make_shared<Entry>(Entry{nextId_++, std::move(fn), owner});
  (once ? it->second.once : it->second.persistent).push_back(entry);
  return entry->id;
}

ListenerId EventBus::addCatchAll(CatchAllFn fn, Owner owner) {
  auto entry = std::make_shared<CatchAllEntry>(CatchAllEntry{nextId_++, std::move(fn), owner});
  catchAll_.push_back(entry);
  return entry->id;
}

namespace {

// Counts only entries it newly marks, so repeating off with the same id returns 0. The mark, not
// just the erase, matters: emitSyncV holds its own copies of the shared_ptrs and checks the flag
// on them.
template <class Vec, class Pred>
int removeWhere(Vec& v, Pred pred) {
  int n = 0;
  for (auto& e : v) {
    if (!e->removed && pred(*e)) {
      e->removed = true;
      ++n;
    }
  }
  std::erase_if(v, [](const auto& e) { return e->removed; });
  return n;
}

}  // namespace

// Both id and owner must match; an id given with another owner removes nothing. Since ids are
// unique, the sum is 0 or 1.
int EventBus::off(std::string_view event, ListenerId id, Owner owner) {
  auto it = lists_.find(event);
  if (it == lists_.end()) return 0;
  auto match = [&](const Entry& e) { return e.id == id && e.owner == owner; };
  return removeWhere(it->second.persistent, match) + removeWhere(it->second.once, match);
}

int EventBus::offByOwner(std::string_view event, Owner owner) {
  auto it = lists_.find(event);
  if (it == lists_.end()) return 0;
  auto match = [&](const Entry& e) { return e.owner == owner; };
  return removeWhere(it->second.persistent, match) + removeWhere(it->second.once, match);
}

int EventBus::offAllByOwner(Owner owner) {
  int n = 0;
  for (auto& [name, lists] : lists_) n += offByOwner(name, owner);
  n += removeWhere(catchAll_, [&](const CatchAllEntry& e) { return e.owner == owner; });
  return n;
}

void EventBus::clearCatchAllListeners() {
  removeWhere(catchAll_, [](const CatchAllEntry&) { return true; });
}

// Event names stay in lists_ with empty lists, so listenerCount reports 0 for them.
void EventBus::clear() {
  for (auto& [name, lists] : lists_) {
    removeWhere(lists.persistent, [](const Entry&) { return true; });
    removeWhere(lists.once, [](const Entry&) { return true; });
  }
}

int EventBus::listenerCount(std::string_view event) const {
  auto it = lists_.find(event);
  if (it == lists_.end()) return 0;
  return static_cast<int>(it->second.persistent.size() + it->second.once.size());
}

std::optional<Pending<void>> EventBus::emitSyncV(std::string_view event, const EventArgs& args) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<Pending<void>> pending;
  std::int64_t called = 0;

  // A throwing listener is logged and swallowed so the rest still run; called counts it either
  // way.
  auto collect = [&](auto&& call) {
    try {
      ListenerResult r = call();
      if (r) pending.push_back(*r);
    } catch (...) {
      log::error("EventBus: listener of '" + std::string(event) + "' failed: " +
                 describeException(std::current_exception()));
    }
    ++called;
  };

  // Snapshots: listeners added during the emission wait for the next one;
  // listeners removed during it are skipped (their owner may be gone).
  auto catchAll = catchAll_;
  for (auto& e : catchAll) {
    if (!e->removed) collect([&] { return e->fn(event, args); });
  }
  if (auto it = lists_.find(event); it != lists_.end()) {
    auto persistent = it->second.persistent;
    auto once = it->second.once;
    for (auto& e : persistent) {
      if (!e->removed) collect([&] { return e->fn(args); });
    }
    // Once-listeners go even when they throw; ones added meanwhile stay.
    for (auto& e : once) {
      if (e->removed) continue;
      // Marked before the call, so a listener that emits this same event again is skipped by that
      // inner emission, and it is dropped even when it throws.
      e->removed = true;
      collect([&] { return e->fn(args); });
    }
    // Looked up afresh after the listeners ran; only marked entries go, so once-listeners added
    // during this emission stay for the next one.
    if (auto again = lists_.find(event); again != lists_.end()) {
      std::erase_if(again->second.once, [](const auto& e) { return e->removed; });
    }
  }

  // Emissions of "log" are not timed. The time is floored, so a 2.9 ms emission counts as 2 and
  // the warning starts at 4 ms.
  if (debug_ && event != "log") {
    auto ms = static_cast<std::int64_t>(std::floor(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count()));
    auto it = captures_.find(event);
    if (it == captures_.end()) {
      captures_.emplace(std::string(event),
                        EventCapture{std::string(event), 1, ms, static_cast<std::int64_t>(pending.size()), called});
    } else {
      it->second.count += 1;
      it->second.duration += ms;
      it->second.promises += static_cast<std::int64_t>(pending.size());
      it->second.sentTo += called;
    }
    totalMs_ += ms;
    if (ms > 3) log::warn("Expensive event " + std::string(event) + ": " + std::to_string(ms) + "ms");
  }

  if (pending.empty()) return std::nullopt;
  // With two pending answers, for example, the returned result settles only when both have.
  return whenAll(executor_, pending);
}

Pending<void> EventBus::emitV(std::string_view event, const EventArgs& args) {
  if (auto p = emitSyncV(event, args)) return *p;
  return Pending<void>::resolved();
}

// Switching off logs the captures as one Json object keyed by event name, then the total; any call
// empties both afterwards.
void EventBus::setDebugMode(bool on) {
  if (debug_ && !on) {
    Json records = Json::object();
    for (const auto& [name, c] : captures_) {
      records[name] = {{"eventType", c.eventType}, {"count", c.count}, {"duration", c.duration},
                       {"promises", c.promises},   {"sentTo", c.sentTo}};
    }
    log::info("Captured events: " + records.dump());
    log::info("Total duration: " + std::to_string(totalMs_) + "ms");
  }
  debug_ = on;
  captures_.clear();
  totalMs_ = 0;
}

}  // namespace q
