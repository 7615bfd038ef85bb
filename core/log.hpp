// Process-wide logger. Messages carry their area tag in the text itself
// ("[STORE] ...", "[LUA]: ..."), as the log panel shows them verbatim.
// Thread-safe: worker threads (physics, loaders, service workers) log too.
#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace q::log {

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3 };

const char* levelName(Level level);

// A sink receives every message at or above the logger's level.
using Sink = std::function<void(Level, std::string_view)>;

// Returns a handle for removeSink. Sinks are called under the logger's lock,
// so a sink must not log itself.
int addSink(Sink sink);
void removeSink(int handle);

// The stderr sink is on by default; tests and the studio may turn it off.
void setStderrEnabled(bool enabled);
void setLevel(Level level);
Level level();
bool enabled(Level level);

void write(Level level, std::string_view message);
inline void debug(std::string_view m) { write(Level::Debug, m); }
inline void info(std::string_view m) { write(Level::Info, m); }
inline void warn(std::string_view m) { write(Level::Warn, m); }
inline void error(std::string_view m) { write(Level::Error, m); }

// Level from a name ("debug", "info", "warn", "error"); Info when unknown.
Level parseLevel(std::string_view name);

}  // namespace q::log
