// system.*: frame times, a high-precision timestamp, sleep timers on the
// engine's clock and what scripts may know about the device.
#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include "core/clock.hpp"
#include "core/version.hpp"
#include "engine/engine.hpp"
#include "scripting/host/script_engine.hpp"
#include "scripting/libs/core_libs.hpp"

namespace q::scripting {
namespace {

constexpr const char* kPlatform =
#if defined(_WIN32)
    "Windows";
#elif defined(__APPLE__)
    "macOS";
#else
    "Linux";
#endif

// A sleep longer than a day is a script error, not a timer.
constexpr double kMaxSleepMs = 24.0 * 60 * 60 * 1000;

class SystemLib : public RuntimeLibrary {
 public:
  SystemLib() : RuntimeLibrary("system") {}
  ~SystemLib() override { cancelTimers(); }

  Functions functions() override {
    return {
        {"getTime", [](CallContext& c) -> LibAnswer { return c.scriptEngine().getScriptRuntimeData().time; }},
        {"getDeltaTime",
         [](CallContext& c) -> LibAnswer { return c.scriptEngine().getScriptRuntimeData().deltaTime; }},
        {"getGameTime", [](CallContext& c) -> LibAnswer { return c.scriptEngine().getScriptRuntimeData().gameTime; }},
        {"getDeltaGameTime",
         [](CallContext& c) -> LibAnswer { return c.scriptEngine().getScriptRuntimeData().deltaGameTime; }},
        {"getPerformanceNow", [this](CallContext&) -> LibAnswer { return engine().clock().nowMs(); }},
        {"sleep", [this](CallContext& c) -> LibAnswer { return sleep(c.payload); }},
        {"getUserAgentString", [](CallContext&) -> LibAnswer {
           return std::string("Quillora/") + kProductVersion + " (" + kPlatform + ")";
         }},
        // A native player is none of the browsers the name tells apart.
        {"getUserAgentName", [](CallContext&) -> LibAnswer { return "Unknown"; }},
        {"isMobileDevice", [](CallContext&) -> LibAnswer { return false; }},
        {"isTouchDevice", [](CallContext&) -> LibAnswer { return false; }},
        {"getDeviceType", [](CallContext&) -> LibAnswer { return "Desktop"; }},
    };
  }

  // Timers of the old Lua state must not settle promises in the new one.
  void dispose() override {
    cancelTimers();
    RuntimeLibrary::dispose();
  }

 private:
  LibAnswer sleep(const Json& payload) {
    const Json ms = payload.is_object() ? payload.value("ms", Json()) : Json();
    if (!ms.is_number() || !std::isfinite(ms.get<double>()))
      throw std::invalid_argument("'ms' must be a finite number");
    const double delay = std::clamp(ms.get<double>(), 0.0, kMaxSleepMs);
    Pending<Json> done;
    clock_ = &engine().clock();
    auto id = std::make_shared<TimerId>(0);
    *id = clock_->setTimeout(delay, [this, done, id]() mutable {
      timers_.erase(*id);
      done.resolve(Json());
    });
    timers_.insert(*id);
    return done;
  }

  void cancelTimers() {
    if (timers_.empty() || !clock_) return;
    for (TimerId id : timers_) clock_->clearTimeout(id);
    timers_.clear();
  }

  // The engine's clock, which outlives the engine and so this library.
  Clock* clock_ = nullptr;
  std::set<TimerId> timers_;
};

}  // namespace

std::unique_ptr<RuntimeLibrary> makeSystemLib() { return std::make_unique<SystemLib>(); }

}  // namespace q::scripting
