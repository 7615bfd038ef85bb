// Items whose content is code text: Script ("script.lua"), Pixel Shader and
// Vertex Shader ("shader.glsl"), Background Shader (a full-screen shader
// with four texture channels). The text is fetched as the item's file; an
// edit marks the content modified and the item dirty; saving uploads it.
#pragma once
#include <array>
#include <memory>
#include <string>

#include "engine/loading/item_instance.hpp"

namespace q::engine {

class CodeInstance : public ItemInstance {
 public:
  CodeInstance(Engine& engine, model::PreparedItem* item, LodMode lodMode, std::string fileName, std::string language);
  Task<void> load(InstanceOptions options) override;
  bool isFileContentModified() const override { return modified_; }
  Task<void> saveFileContent() override;
  const std::string& getCode() const { return code_; }
  const std::string& fileName() const { return fileName_; }
  const std::string& getLanguage() const { return language_; }
  // False when unchanged or not loaded yet.
  virtual bool setCode(const std::string& code);
  bool loaded() const { return loaded_; }

 protected:
  virtual void codeLoaded() {}
  std::string code_, fileName_, language_;
  bool modified_ = false, loaded_ = false;
};

class ScriptItemInstance : public CodeInstance {
 public:
  ScriptItemInstance(Engine& engine, model::PreparedItem* item, LodMode lodMode);
  ~ScriptItemInstance() override;
  std::string getType() const override { return "Script"; }
  Task<void> load(InstanceOptions options) override;
  void destroy() override;
  bool setCode(const std::string& code) override;
  // Rewrites `import("...old")` calls (optionally after a path ending in
  // "/") to the new name; true when the code changed.
  bool renameImports(const std::string& oldName, const std::string& newName);

 private:
  bool registered_ = false;
};

class ShaderCodeInstance : public CodeInstance {
 public:
  // kind "Pixel" or "Vertex".
  ShaderCodeInstance(Engine& engine, model::PreparedItem* item, LodMode lodMode, std::string kind);
  std::string getType() const override { return kind_ + " Shader"; }
  const std::string& kind() const { return kind_; }
  bool setCode(const std::string& code) override;

 private:
  std::string kind_;
};

class BackgroundShaderInstance : public CodeInstance {
 public:
  BackgroundShaderInstance(Engine& engine, model::PreparedItem* item, LodMode lodMode);
  ~BackgroundShaderInstance() override;
  std::string getType() const override { return "Background Shader"; }
  Task<void> load(InstanceOptions options) override;
  void destroy() override;
  void updateEvent(const std::string& field, const Json& value, const std::string& type,
                   const Json& oldValue) override;
  std::vector<Dependency> dependencies() const override;
  bool setCode(const std::string& code) override;

  // "300 es" for GLSLVersion 3, else "100".
  std::string glslVersion() const;
  // Resolution "Half" 0.5, "Quarter" 0.25, else 1.
  double resolutionFactor() const;
  ItemInstance* channel(int i) const { return i >= 0 && i < 4 ? channels_[i].get() : nullptr; }
  // The compile log the renderer reports (empty: compiled). The scene only
  // binds a shader whose log is empty.
  const std::string& compileLog() const { return log_; }
  void setCompileLog(std::string log) { log_ = std::move(log); }

 private:
  Task<void> loadChannels();
  std::array<std::shared_ptr<ItemInstance>, 4> channels_;
  std::string log_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace q::engine
