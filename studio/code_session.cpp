#include "studio/code_session.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "engine/engine.hpp"
#include "engine/loading/instances/code_instances.hpp"
#include "engine/loading/loading_manager.hpp"
#include "engine/player/player_events.hpp"
#include "platform/event_bus.hpp"
#include "engine/undo/undo_manager.hpp"
#include "platform/model/change_record.hpp"
#include "platform/model/content.hpp"

namespace q::studio {

using ui::code::EditSource;
using ui::code::TextEdit;

namespace {
bool isCodeType(const std::string& t) {
  return t == "Script" || t == "Pixel Shader" || t == "Vertex Shader" || t == "Background Shader";
}
}  // namespace

// One step of text edits of one item, newest change first. The undo history
// holds it; edits made soon after its start are added to it while it is
// still the newest step, so typing without a pause undoes a second at once.
struct CodeSession::ContentStep {
  std::string itemId;
  std::vector<TextEdit> changes;
  double createdMs = 0;
  bool undone = false;
};

CodeSession::CodeSession(engine::Engine& engine, engine::undo::UndoManager* undo, Clock& clock)
    : engine_(engine), undo_(undo), clock_(clock) {
  EventBus& bus = engine_.eventBus();
  bus.on("debugger:break", [this](const EventArgs& a) {
    const Json* where = a.empty() ? nullptr : std::any_cast<Json>(&a[0]);
    if (where && where->is_object()) setStop(where->value("item", std::string()), where->value("line", -1));
  }, this);
  // A step or continue resumes the player before the code runs on, so a
  // new stop always comes after the old marker is gone.
  bus.on<engine::PlayerResumed>([this](const engine::PlayerResumed&) { clearStop(); }, this);
  bus.on<engine::PlayerStopped>([this](const engine::PlayerStopped&) { clearStop(); }, this);
}

CodeSession::~CodeSession() {
  engine_.eventBus().offAllByOwner(this);
  *alive_ = false;
  for (auto& [id, inst] : held_) {
    if (inst) engine_.loadingManager().unload(reference, inst.get());
  }
}

std::vector<CodeEntry> CodeSession::loadedCodeItems() const {
  std::vector<CodeEntry> out;
  for (const auto& e : engine_.loadingManager().entries()) {
    if (!e || !e->itemInstance || !e->item) continue;
    auto* code = dynamic_cast<engine::CodeInstance*>(e->itemInstance.get());
    if (!code || !isCodeType(code->getType())) continue;
    const bool usedElsewhere =
        std::any_of(e->references.begin(), e->references.end(), [](const std::string& r) { return r != reference; });
    if (!usedElsewhere) continue;
    out.push_back(CodeEntry{e->item->id, e->item->name, code->getType(), e->item->readOnly, e->item->isDirty});
  }
  std::sort(out.begin(), out.end(), [](const CodeEntry& a, const CodeEntry& b) { return a.name < b.name; });
  return out;
}

engine::CodeInstance* CodeSession::openInstance() const {
  if (openId_.empty()) return nullptr;
  return dynamic_cast<engine::CodeInstance*>(engine_.loadingManager().getWeakItemInstance(openId_));
}

CodeSession::Model* CodeSession::model(const std::string& id) {
  auto it = models_.find(id);
  return it == models_.end() ? nullptr : it->second.get();
}

ui::code::EditorCore* CodeSession::editor() {
  Model* m = model(openId_);
  return m ? &m->core : nullptr;
}

ui::code::ViewState& CodeSession::viewState() {
  static ui::code::ViewState none;
  Model* m = model(openId_);
  return m ? m->view : none;
}

void CodeSession::setStop(const std::string& id, int line) {
  stopItem_ = line >= 0 ? id : std::string();
  stopLine_ = line >= 0 ? line : -1;
  for (auto& [mid, m] : models_)
    if (m) applyStop(mid, *m);
}

void CodeSession::applyStop(const std::string& id, Model& m) {
  if (!stopItem_.empty() && id == stopItem_)
    m.core.runningLine = static_cast<std::size_t>(stopLine_);
  else
    m.core.runningLine.reset();
}

bool CodeSession::open(const std::string& id, std::string* error) {
  if (id.empty() || id == openId_) return !id.empty();
  auto* inst = dynamic_cast<engine::CodeInstance*>(engine_.loadingManager().getWeakItemInstance(id));
  if (!inst || !isCodeType(inst->getType())) {
    if (error) *error = "Could not load item " + id;
    return false;
  }
  flush();
  if (Model* cur = model(openId_)) cur->view = cur->core.viewState(cur->view.scrollX, cur->view.scrollY);
  // Hold the instance while it is edited here.
  if (!held_.count(id)) held_[id] = engine_.loadingManager().get(id, reference);
  auto& slot = models_[id];
  if (!slot) {
    slot = std::make_unique<Model>();
    slot->core.setLanguage(ui::code::languageForMode(inst->getLanguage()));
    slot->core.setText(inst->getCode());
    slot->core.onEdit = [this, id](const TextEdit& e, EditSource s) { edited(id, e, s); };
  } else if (slot->core.text() != inst->getCode()) {
    // Changed while another item was shown.
    slot->core.setText(inst->getCode());
  }
  slot->core.restore(slot->view);
  applyStop(id, *slot);
  openId_ = id;
  applyReadOnly();
  return true;
}

void CodeSession::setPlaying(bool playing) {
  playing_ = playing;
  applyReadOnly();
}

bool CodeSession::itemReadOnly() const {
  auto* inst = openInstance();
  return inst && inst->getItem() && inst->getItem()->readOnly;
}

void CodeSession::applyReadOnly() {
  if (Model* m = model(openId_)) m->core.readOnly = playing_ || itemReadOnly();
}

void CodeSession::edited(const std::string& id, const TextEdit& edit, EditSource source) {
  Model* m = model(id);
  if (!m) return;
  // A flag, not a copy: the text is read when it is pushed.
  if (id == openId_) {
    pending_ = true;
    lastEditMs_ = clock_.nowMs();
  }
  if (source != EditSource::user || edit.oldText == edit.newText) return;
  // The engine may get its undo manager after the panel saw it ready.
  engine::undo::UndoManager* undo = undo_ ? undo_ : engine_.undoManager();
  if (!undo) return;
  const double now = clock_.nowMs();
  // Join the newest step while it is still the newest one of the history.
  if (lastStep_ && !lastStep_->undone && lastStep_->itemId == id && now - lastStep_->createdMs <= mergeMs &&
      undo->undoRecordCount() == lastStepCount_ && !undo->canRedo()) {
    lastStep_->changes.insert(lastStep_->changes.begin(), edit);
    return;
  }
  auto step = std::make_shared<ContentStep>(ContentStep{id, {edit}, now, false});
  auto record = std::make_shared<model::ChangeRecord>();
  record->type = model::ChangeType::scriptItemSetValue;
  record->itemId = id;
  record->prop = "contentChange";
  record->target = step.get();  // its own subject: the manager never merges it with another
  record->createdAt = static_cast<std::int64_t>(now);
  std::weak_ptr<bool> alive = alive_;
  model::UndoStep s;
  s.record = record;
  s.undo = [this, alive, step] {
    if (!alive.expired()) replay(step, true);
  };
  s.redo = [this, alive, step] {
    if (!alive.expired()) replay(step, false);
  };
  undo->addStep(std::move(s));
  lastStep_ = step;
  lastStepCount_ = undo->undoRecordCount();
}

// Undo applies each change's inverse newest first; redo applies the changes
// oldest first. The text reaches the game at once.
void CodeSession::replay(const std::shared_ptr<ContentStep>& step, bool undo) {
  step->undone = undo;
  if (lastStep_ == step) lastStep_.reset();
  Model* m = model(step->itemId);
  if (!m) throw std::runtime_error("the code of item " + step->itemId + " is no longer open");
  const bool wasReadOnly = m->core.readOnly;
  m->core.readOnly = false;
  bool ok = true;
  if (undo) {
    for (const TextEdit& e : step->changes) ok = ok && m->core.applyExternal(e.inverse(), EditSource::undo);
  } else {
    for (auto it = step->changes.rbegin(); it != step->changes.rend(); ++it)
      ok = ok && m->core.applyExternal(*it, EditSource::redo);
  }
  m->core.readOnly = wasReadOnly;
  if (step->itemId == openId_) {
    flush();
  } else if (auto* inst =
                 dynamic_cast<engine::CodeInstance*>(engine_.loadingManager().getWeakItemInstance(step->itemId))) {
    pushing_ = true;
    inst->setCode(m->core.text());
    pushing_ = false;
  }
  if (!ok) throw std::runtime_error("the text of item " + step->itemId + " changed in between");
}

void CodeSession::tick() {
  if (pending_ && clock_.nowMs() - lastEditMs_ >= debounceMs) flush();
}

void CodeSession::flush() {
  if (!pending_) return;
  pending_ = false;
  auto* inst = openInstance();
  Model* m = model(openId_);
  if (!inst || !m) return;
  const std::string& text = m->core.text();
  pushing_ = true;
  if (!inst->loaded()) log::warn("Code of item " + openId_ + " is not loaded yet; the edit is not applied.");
  inst->setCode(text);
  pushing_ = false;
}

void CodeSession::codeUpdated(const std::string& id, const std::string& code) {
  if (pushing_) return;
  Model* m = model(id);
  if (!m || m->core.text() == code) return;
  if (id == openId_ && pending_) return;  // our own text is on its way
  m->core.setText(code);
}

void CodeSession::toggleBreakpoint(std::size_t line) {
  Model* m = model(openId_);
  if (!m) return;
  bool on = !m->core.breakpoints.count(line);
  if (toggleBreakpointHook) {
    if (auto answer = toggleBreakpointHook(openId_, static_cast<int>(line))) on = *answer;
  }
  if (on) m->core.breakpoints.insert(line);
  else m->core.breakpoints.erase(line);
}

}  // namespace q::studio
