// What the Code widget edits, apart from drawing: the loaded code items of
// the game, one editor model per item (text, cursor, scroll, breakpoints),
// the text written back to the item's instance after a pause in typing, and
// every text edit as a step of the studio's shared undo history.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/code_editor/editor_core.hpp"

namespace q {
class Clock;
namespace engine {
class Engine;
class CodeInstance;
class ItemInstance;
namespace undo {
class UndoManager;
}
}  // namespace engine
}  // namespace q

namespace q::studio {

struct CodeEntry {
  std::string id, name, type;
  bool readOnly = false, dirty = false;
};

class CodeSession {
 public:
  // Text goes to the instance this long after the last keystroke; edits this
  // close to a step's start join that step.
  static constexpr double debounceMs = 1000;
  static constexpr double mergeMs = 1000;
  static constexpr const char* reference = "codeEditor";

  CodeSession(engine::Engine& engine, engine::undo::UndoManager* undo, Clock& clock);
  ~CodeSession();
  CodeSession(const CodeSession&) = delete;
  CodeSession& operator=(const CodeSession&) = delete;

  // The loaded scripts and shaders that something besides this editor uses,
  // sorted by name.
  std::vector<CodeEntry> loadedCodeItems() const;
  // Shows a loaded code item (flushing the open one first); false with the
  // reason when there is no such loaded item.
  bool open(const std::string& id, std::string* error = nullptr);
  const std::string& openId() const { return openId_; }
  engine::CodeInstance* openInstance() const;
  // The open item's editor; null when none is open.
  ui::code::EditorCore* editor();
  // The stored scroll of the open item (the view keeps its own while shown).
  ui::code::ViewState& viewState();

  // Read-only: the item is, or the game plays.
  void setPlaying(bool playing);
  bool itemReadOnly() const;

  // Time passes: pushes pending text whose pause is over.
  void tick();
  // Pushes pending text now (before another item opens, before play).
  void flush();
  bool hasPending() const { return pending_; }

  // The instance's text changed elsewhere (`script:codeUpdated`).
  void codeUpdated(const std::string& id, const std::string& code);
  // Breakpoints: the script engine's answer for a toggle, when one is
  // connected; otherwise the editor keeps its own marks.
  std::function<std::optional<bool>(const std::string& id, int line)> toggleBreakpointHook;
  void toggleBreakpoint(std::size_t line);
  // The debugger's stop (zero-based line of that item's code); the item's
  // editor shows the running-line marker there, now or once opened. It
  // follows `debugger:break` and clears when the player resumes or stops.
  void setStop(const std::string& id, int line);
  void clearStop() { setStop({}, -1); }

 private:
  struct Model {
    ui::code::EditorCore core;
    ui::code::ViewState view;
  };
  struct ContentStep;
  Model* model(const std::string& id);
  void edited(const std::string& id, const ui::code::TextEdit& edit, ui::code::EditSource source);
  void replay(const std::shared_ptr<ContentStep>& step, bool undo);
  void applyReadOnly();
  void applyStop(const std::string& id, Model& m);

  engine::Engine& engine_;
  engine::undo::UndoManager* undo_;
  Clock& clock_;
  std::map<std::string, std::unique_ptr<Model>> models_;
  std::map<std::string, std::shared_ptr<engine::ItemInstance>> held_;
  std::string openId_;
  std::string stopItem_;
  int stopLine_ = -1;
  bool pending_ = false;
  double lastEditMs_ = 0;
  bool playing_ = false, pushing_ = false;
  std::shared_ptr<ContentStep> lastStep_;
  std::size_t lastStepCount_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace q::studio
