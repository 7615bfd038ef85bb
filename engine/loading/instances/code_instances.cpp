/*
 * Loads, edits and saves the text content of code items. CodeInstance fetches the item's file in
 * load, keeps the text in code_, and setCode marks it modified and the item dirty; saveFileContent
 * uploads the text and tells the repository the file was replaced. ScriptItemInstance registers
 * itself with the engine once loaded and unregisters on destroy or destruction, and the shader
 * classes emit update events on each accepted edit. BackgroundShaderInstance loads up to four
 * linked image channels before its code and reloads them when a TexChannel field changes, with the
 * shared alive_ flag stopping its coroutines once the instance is gone.
 */
#include "engine/loading/instances/code_instances.hpp"

#include <regex>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "engine/loading/loading_events.hpp"
#include "engine/loading/loading_manager.hpp"
#include "platform/session/client_session.hpp"

namespace q::engine {

CodeInstance::CodeInstance(Engine& engine, model::PreparedItem* item, LodMode lodMode, std::string fileName,
                           std::string language)
    : ItemInstance(engine, item, lodMode), fileName_(std::move(fileName)), language_(std::move(language)) {}

// Items with a file size of zero get empty code instead of a fetch, and still reach the Finished
// state.
Task<void> CodeInstance::load(InstanceOptions) {
  if (filesize() > 0) {
    std::optional<int> own = -1;
    code_ = co_await fetchFile(own);
  } else {
    code_.clear();
  }
  // The instance may have been destroyed while the fetch was suspended, so no state is touched
  // after that.
  if (destroyed()) co_return;
  loaded_ = true;
  modified_ = false;
  // The subclass hook runs before objectUpdated, so listeners already see whatever the hook set
  // up.
  codeLoaded();
  emit("item:objectUpdated");
  setState(ReadyState::Finished);
}

// Edits are refused until the first load has finished, and an identical text returns false without
// marking the content modified or the item dirty.
bool CodeInstance::setCode(const std::string& code) {
  if (!loaded_ || code == code_) return false;
  code_ = code;
  modified_ = true;
  setDirty(true);
  return true;
}

namespace {

// Takes its arguments by value, so they live in the coroutine frame and not in the instance's
// members while the upload is suspended.
Task<Json> upload(Engine* engine, std::string id, std::string fileName, std::string code) {
  auto task = engine->session().itemSource().uploadFile(std::move(id), std::move(fileName), std::move(code));
  Json stored = co_await std::move(task);
  co_return stored;
}

}  // namespace

Task<void> CodeInstance::saveFileContent() {
  // Nothing is uploaded for unmodified content. Empty code is never uploaded either, and in that
  // case modified_ stays true.
  if (!modified_ || code_.empty()) co_return;
  // The id, file name and text are copied before the await, so what is sent is fixed at this
  // point.
  std::string id = getId(), name = fileName_, code = code_;
  auto task = upload(&engine_, std::move(id), std::move(name), std::move(code));
  Json stored = co_await std::move(task);
  // The record's new hash makes the file caches fetch what was just saved.
  if (auto* item = engine_.session().itemRepo().getLoadedItem(getId())) engine_.session().itemRepo().fileReplaced(*item, stored);
  modified_ = false;
}

// ---- Script

ScriptItemInstance::ScriptItemInstance(Engine& engine, model::PreparedItem* item, LodMode lodMode)
    : CodeInstance(engine, item, lodMode, "script.lua", "lua") {}

// Unregisters only when load registered the script, and only while the instance is not abandoned
// and the engine still exists.
ScriptItemInstance::~ScriptItemInstance() {
  if (registered_ && !abandoned() && !engineGone()) engine_.removeScript(getId(), this);
}

// Works like CodeInstance::load, except that it logs a warning when there is no file and registers
// with the engine instead of calling codeLoaded.
Task<void> ScriptItemInstance::load(InstanceOptions) {
  if (filesize() > 0) {
    std::optional<int> own = -1;
    code_ = co_await fetchFile(own);
  } else {
    log::warn("Could not load script. No URL found!");
    code_.clear();
  }
  if (destroyed()) co_return;
  loaded_ = true;
  modified_ = false;
  // The script engine reads the public properties when it starts the script.
  engine_.addScript(getId(), this);
  registered_ = true;
  emit("item:objectUpdated");
  setState(ReadyState::Finished);
}

// Clearing registered_ keeps the destructor from removing the script a second time.
void ScriptItemInstance::destroy() {
  if (registered_) engine_.removeScript(getId(), this);
  registered_ = false;
  CodeInstance::destroy();
}

bool ScriptItemInstance::setCode(const std::string& code) {
  if (!CodeInstance::setCode(code)) return false;
  // Script edits also go out on the engine's event bus with the new text, alongside the item's own
  // objectUpdated event.
  engine_.eventBus().emit(ScriptCodeUpdated{getId(), code_});
  emit("item:objectUpdated");
  return true;
}

// Returns false for empty or identical names. Example: oldName "util" and newName "helpers" turn
// import("lib/util") into import("lib/helpers"), but import("myutil") is left alone, because any
// text before the name must end in "/".
bool ScriptItemInstance::renameImports(const std::string& oldName, const std::string& newName) {
  if (oldName.empty() || newName.empty() || oldName == newName) return false;
  // Escapes regex metacharacters so that oldName matches literally, e.g. "a.b" becomes "a\.b".
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  const std::string escaped = std::regex_replace(oldName, special, R"(\$&)");
  // import("name"), import('path/name'), import ( "name" )
  const std::regex pattern("(import\\s*\\(\\s*)([\"'])((?:[^\"'\\n]*/)?)" + escaped + "\\2(\\s*\\))");
  std::string renamed = std::regex_replace(code_, pattern, "$1$2$3" + newName + "$2$4");
  if (renamed == code_) return false;
  // Goes through setCode, so a rename also marks the script dirty and fires its update events.
  return setCode(renamed);
}

// ---- Pixel and Vertex shaders

ShaderCodeInstance::ShaderCodeInstance(Engine& engine, model::PreparedItem* item, LodMode lodMode, std::string kind)
    : CodeInstance(engine, item, lodMode, "shader.glsl", "glsl"), kind_(std::move(kind)) {}

bool ShaderCodeInstance::setCode(const std::string& code) {
  if (!CodeInstance::setCode(code)) return false;
  emit("item:objectUpdated");
  emitReferencesUpdated();
  return true;
}

// ---- Background shader

BackgroundShaderInstance::BackgroundShaderInstance(Engine& engine, model::PreparedItem* item, LodMode lodMode)
    : CodeInstance(engine, item, lodMode, "shader.glsl", "glsl") {}

BackgroundShaderInstance::~BackgroundShaderInstance() { *alive_ = false; }

// Accepts GLSLVersion as the number 3 or the string "3"; any other value, including the default 1,
// gives "100".
std::string BackgroundShaderInstance::glslVersion() const {
  Json v = getFieldValue("GLSLVersion", 1);
  const bool three = (v.is_number() && v.get<double>() == 3) || (v.is_string() && v.get<std::string>() == "3");
  return three ? "300 es" : "100";
}

double BackgroundShaderInstance::resolutionFactor() const {
  Json v = getFieldValue("Resolution", "Full");
  const std::string r = v.is_string() ? v.get<std::string>() : "";
  if (r == "Half") return 0.5;
  if (r == "Quarter") return 0.25;
  return 1;
}

// Channels load before the code, so they are already in place when CodeInstance::load emits
// objectUpdated and sets Finished.
Task<void> BackgroundShaderInstance::load(InstanceOptions options) {
  setState(ReadyState::Created);
  co_await loadChannels();
  co_await CodeInstance::load(options);
}

// For each slot i, the link usage is TexChannel(i+1). A slot whose linked item is unchanged is
// kept; otherwise the old instance is unloaded under instanceId_/TexChannelN. A failed load only
// logs a warning and leaves the slot empty.
Task<void> BackgroundShaderInstance::loadChannels() {
  // This local copy keeps the flag readable after the instance itself has been freed.
  std::shared_ptr<bool> alive = alive_;
  for (int i = 0; i < 4; ++i) {
    const std::string usage = "TexChannel" + std::to_string(i + 1);
    model::PreparedItem* item = getLinkItem(usage);
    if (channels_[i] && channels_[i]->getItem() == item) continue;
    if (channels_[i]) {
      auto old = std::move(channels_[i]);
      channels_[i].reset();
      engine_.loadingManager().unload(instanceId_ + "/" + usage, old.get());
    }
    if (!item) continue;
    try {
      InstanceOptions o;
      auto task = engine_.loadingManager().loadImage(instanceId_ + "/" + usage, item, o);
      auto inst = co_await std::move(task);
      // After the await the instance may be gone; the local alive copy is checked before channels_
      // is touched.
      if (!*alive || destroyed()) co_return;
      channels_[i] = inst;
    } catch (const std::exception& e) {
      log::warn("Background shader " + getName() + ": " + usage + " could not be loaded: " + e.what());
    }
  }
}

namespace {

// Takes alive by value, so checking it after the reload is valid even if the instance was
// destroyed in the meantime.
Task<void> reloadBackgroundChannels(std::shared_ptr<bool> alive, BackgroundShaderInstance* self,
                                    std::function<Task<void>()> run) {
  co_await run();
  if (*alive) self->emit("item:objectUpdated");
}

}  // namespace

void BackgroundShaderInstance::updateEvent(const std::string& field, const Json&, const std::string&, const Json&) {
  // rfind with position 0 is a prefix test: any field whose name starts with "TexChannel" reloads
  // the channels in the background.
  if (field.rfind("TexChannel", 0) == 0) {
    BackgroundShaderInstance* self = this;
    spawn(engine_.executor(), reloadBackgroundChannels(alive_, self, [self] { return self->loadChannels(); }));
    return;
  }
  // Only these two fields change what glslVersion and resolutionFactor return; other fields emit
  // nothing.
  if (field == "GLSLVersion" || field == "Resolution") emit("item:objectUpdated");
}

// Only slots holding a loaded instance are reported.
std::vector<ItemInstance::Dependency> BackgroundShaderInstance::dependencies() const {
  std::vector<Dependency> out;
  for (const auto& c : channels_)
    if (c) out.push_back({c.get()});
  return out;
}

bool BackgroundShaderInstance::setCode(const std::string& code) {
  if (!CodeInstance::setCode(code)) return false;
  emit("item:objectUpdated");
  emitReferencesUpdated();
  return true;
}

// The flag is cleared first, so channel loads still pending see it and stop before touching
// channels_.
void BackgroundShaderInstance::destroy() {
  *alive_ = false;
  for (int i = 0; i < 4; ++i) {
    if (!channels_[i]) continue;
    auto old = std::move(channels_[i]);
    channels_[i].reset();
    engine_.loadingManager().unload(instanceId_ + "/TexChannel" + std::to_string(i + 1), old.get());
  }
  CodeInstance::destroy();
}

}  // namespace q::engine
