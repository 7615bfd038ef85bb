// The process-wide publish/subscribe object. Subsystems announce changes as
// "area:event" names; listeners may carry an owner so a view can drop all of
// its listeners at once. A listener's failure is logged and never reaches the
// emitter or the other listeners.
//
// Events are typed: each area's catalogue header declares one struct per
// event, whose `name` is the event name and whose members are the payload
// (`bus.emit(ItemRepoFieldChanged{record})`,
// `bus.on<ItemRepoFieldChanged>([](const ItemRepoFieldChanged& e) {...}, this)`),
// so a wrong payload does not compile. A typed emission reaches catch-all
// listeners as one argument, the struct. The name-based calls remain for
// names only known at run time.
//
// Listeners are identified by the id that on()/once() return (C++ functions
// have no identity to compare); off() needs that id and the same owner.
// A listener removed while an emission is running is not called by it.
#pragma once
#include <any>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json.hpp"
#include "core/name_table.hpp"
#include "core/pending.hpp"

namespace q {

using EventArgs = std::vector<std::any>;
using ListenerId = std::uint64_t;
using Owner = const void*;
// A listener may answer a pending result; $emit waits for all of them.
using ListenerResult = std::optional<Pending<void>>;
using ListenerFn = std::function<ListenerResult(const EventArgs&)>;
using CatchAllFn = std::function<ListenerResult(std::string_view event, const EventArgs&)>;

// An event of a catalogue: its name, its payload as members, and the
// payload as Json for script bridges and debug views.
template <class E>
concept TypedEvent = std::is_class_v<E> && std::copy_constructible<E> && requires(const E& e) {
  { E::name } -> std::convertible_to<std::string_view>;
  { e.toJson() } -> std::same_as<Json>;
};

// The base of events without payload.
struct NoPayload {
  Json toJson() const { return Json::object(); }
};

struct EventCapture {
  std::string eventType;
  std::int64_t count = 0;
  std::int64_t duration = 0;  // summed floored milliseconds
  std::int64_t promises = 0;
  std::int64_t sentTo = 0;
};

class EventBus {
 public:
  explicit EventBus(Executor executor);
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  template <class F>
  ListenerId on(std::string_view event, F&& fn, Owner owner = nullptr) {
    return add(event, wrap(std::forward<F>(fn)), owner, false);
  }
  template <class F>
  ListenerId once(std::string_view event, F&& fn, Owner owner = nullptr) {
    return add(event, wrap(std::forward<F>(fn)), owner, true);
  }
  // Typed listeners take `const E&` and answer nothing or a ListenerResult.
  template <TypedEvent E, class F>
    requires std::invocable<F&, const E&>
  ListenerId on(F&& fn, Owner owner = nullptr) {
    return add(E::name, wrapTyped<E>(std::forward<F>(fn)), owner, false);
  }
  template <TypedEvent E, class F>
    requires std::invocable<F&, const E&>
  ListenerId once(F&& fn, Owner owner = nullptr) {
    return add(E::name, wrapTyped<E>(std::forward<F>(fn)), owner, true);
  }
  template <TypedEvent E>
  int off(ListenerId id, Owner owner = nullptr) {
    return off(E::name, id, owner);
  }
  template <TypedEvent E>
  int offByOwner(Owner owner) {
    return offByOwner(E::name, owner);
  }
  // Removes the listener with this id and owner from both lists; how many.
  int off(std::string_view event, ListenerId id, Owner owner = nullptr);
  int offByOwner(std::string_view event, Owner owner);
  // Every listener of every event with this owner (a view going away).
  int offAllByOwner(Owner owner);

  template <class F>
  ListenerId catchAll(F&& fn, Owner owner = nullptr) {
    CatchAllFn f;
    if constexpr (std::is_void_v<std::invoke_result_t<F, std::string_view, const EventArgs&>>) {
      f = [g = std::forward<F>(fn)](std::string_view e, const EventArgs& a) -> ListenerResult {
        g(e, a);
        return std::nullopt;
      };
    } else {
      f = std::forward<F>(fn);
    }
    return addCatchAll(std::move(f), owner);
  }
  void clearCatchAllListeners();
  // Persistent and once-listeners go; catch-all listeners stay.
  void clear();

  int listenerCount(std::string_view event) const;
  bool hasListener(std::string_view event) const { return listenerCount(event) > 0; }
  template <TypedEvent E>
  int listenerCount() const {
    return listenerCount(E::name);
  }

  // Calls the listeners now. Nothing when no listener answered a pending
  // result, else one pending result over all of them.
  std::optional<Pending<void>> emitSyncV(std::string_view event, const EventArgs& args);
  // The same, always as a pending result (settled at once when nothing waits).
  Pending<void> emitV(std::string_view event, const EventArgs& args);

  template <class... A>
  std::optional<Pending<void>> emitSync(std::string_view event, A&&... args) {
    return emitSyncV(event, EventArgs{std::any(std::forward<A>(args))...});
  }
  template <class... A>
  Pending<void> emit(std::string_view event, A&&... args) {
    return emitV(event, EventArgs{std::any(std::forward<A>(args))...});
  }
  template <TypedEvent E>
  std::optional<Pending<void>> emitSync(E event) {
    return emitSyncV(E::name, EventArgs{std::any(std::move(event))});
  }
  template <TypedEvent E>
  Pending<void> emit(E event) {
    return emitV(E::name, EventArgs{std::any(std::move(event))});
  }

  void setDebugMode(bool on);
  bool debugMode() const { return debug_; }
  const std::map<std::string, EventCapture, std::less<>>& captures() const { return captures_; }
  std::int64_t capturedTotalMs() const { return totalMs_; }

  Executor executor() const { return executor_; }

 private:
  struct Entry {
    ListenerId id;
    ListenerFn fn;
    Owner owner;
    bool removed = false;
  };
  struct CatchAllEntry {
    ListenerId id;
    CatchAllFn fn;
    Owner owner;
    bool removed = false;
  };
  struct Lists {
    std::vector<std::shared_ptr<Entry>> persistent;
    std::vector<std::shared_ptr<Entry>> once;
  };

  template <class F>
  static ListenerFn wrap(F&& fn) {
    if constexpr (std::is_void_v<std::invoke_result_t<F, const EventArgs&>>) {
      return [g = std::forward<F>(fn)](const EventArgs& a) -> ListenerResult {
        g(a);
        return std::nullopt;
      };
    } else {
      return ListenerFn(std::forward<F>(fn));
    }
  }

  template <class E, class F>
  static ListenerFn wrapTyped(F&& fn) {
    return [g = std::forward<F>(fn)](const EventArgs& a) mutable -> ListenerResult {
      const E* e = a.size() == 1 ? std::any_cast<E>(&a[0]) : nullptr;
      // Someone emitted this name without the struct; the bus logs it.
      if (!e) throw std::invalid_argument("'" + std::string(E::name) + "' was emitted without its payload");
      if constexpr (std::is_void_v<std::invoke_result_t<F&, const E&>>) {
        g(*e);
        return std::nullopt;
      } else {
        return ListenerResult(g(*e));
      }
    };
  }

  ListenerId add(std::string_view event, ListenerFn fn, Owner owner, bool once);
  ListenerId addCatchAll(CatchAllFn fn, Owner owner);

  Executor executor_;
  std::map<std::string, Lists, std::less<>> lists_;
  std::vector<std::shared_ptr<CatchAllEntry>> catchAll_;
  ListenerId nextId_ = 1;
  bool debug_ = false;
  std::map<std::string, EventCapture, std::less<>> captures_;
  std::int64_t totalMs_ = 0;
};

// Reads argument i as T; nullopt when missing or of another type.
template <class T>
std::optional<T> eventArg(const EventArgs& args, std::size_t i) {
  if (i >= args.size()) return std::nullopt;
  if (const T* v = std::any_cast<T>(&args[i])) return *v;
  return std::nullopt;
}

// The struct of a typed emission as a catch-all listener sees it; null when
// the arguments hold something else.
template <TypedEvent E>
const E* typedPayload(const EventArgs& args) {
  return args.size() == 1 ? std::any_cast<E>(&args[0]) : nullptr;
}

// A catalogue's events as a type list.
template <TypedEvent... E>
struct EventList {};
template <class A, class B>
struct JoinEventLists;
template <class... A, class... B>
struct JoinEventLists<EventList<A...>, EventList<B...>> {
  using type = EventList<A..., B...>;
};
template <class A, class B>
using JoinedEvents = typename JoinEventLists<A, B>::type;

// Name -> the payload of a typed emission as Json (null when the arguments
// do not hold that event's struct). Script bridges and debug views forward
// any event through such a table.
using PayloadJsonFn = Json (*)(const EventArgs&);
template <TypedEvent E>
Json payloadJson(const EventArgs& args) {
  const E* e = typedPayload<E>(args);
  return e ? e->toJson() : Json();
}
template <TypedEvent... E>
NameTable<PayloadJsonFn> payloadJsonTable(EventList<E...>) {
  return NameTable<PayloadJsonFn>{{std::string_view(E::name), &payloadJson<E>}...};
}

}  // namespace q
