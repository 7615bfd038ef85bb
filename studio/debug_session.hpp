// The studio's side of a script debugging session: armed when a game plays
// under the debugger, stopped at a break (the game frozen by the script
// engine), and the views of the stop: locals, upvalues and traceback.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace q {
class EventBus;
namespace scripting {
class ScriptEngine;
}
}  // namespace q

namespace q::studio {

class DebugSession {
 public:
  enum class State { Off, Running, Stopped };
  enum class Command { Continue, StepInto, StepOver, StepOut };

  // Follows `player:started`/`player:stopped` and `debugger:break` on the
  // engine's bus; `scripts` may be null (a game without scripting);
  // `debuggerPlay` tells at `player:started` whether the debugger is wanted.
  DebugSession(EventBus& engineBus, scripting::ScriptEngine* scripts, std::function<bool()> debuggerPlay);
  ~DebugSession();
  DebugSession(const DebugSession&) = delete;
  DebugSession& operator=(const DebugSession&) = delete;

  State state() const { return state_; }
  const std::string& breakItem() const { return item_; }
  int breakLine() const { return line_; }
  const Json& locals() const { return locals_; }
  const Json& upvalues() const { return upvals_; }
  const std::string& traceback() const { return traceback_; }

  // Acts only at a break; otherwise logs why and does nothing.
  bool command(Command c);
  // Asks the script engine for a collapsed (omitted) value's children.
  void expand(bool upvalues, const std::string& path);

  // Called by the play controls: the game plays under the debugger.
  void started(bool debuggerPlay);
  void stopped();

 private:
  void onBreak(const Json& where);
  void endBreak();

  EventBus& bus_;
  scripting::ScriptEngine* scripts_;
  State state_ = State::Off;
  std::string item_;
  int line_ = -1;
  Json locals_ = Json::object();
  Json upvals_ = Json::object();
  std::string traceback_;
};

const char* debugCommandName(DebugSession::Command c);

}  // namespace q::studio
