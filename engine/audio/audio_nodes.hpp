// The `Audio`, `PositionalAudio` and `AudioListener` scene nodes over the
// engine's mixer. Without a mixer they build and stay silent.
#pragma once
#include <memory>

#include "engine/audio/mixer.hpp"
#include "engine/scene/script_methods.hpp"
#include "engine/scene/sg_item.hpp"

namespace q::audio {

class AudioNode : public engine::SgItem , public engine::ScriptMethods {
 public:
  AudioNode(engine::Engine& e, engine::SceneGraph& g, model::Block* b, engine::SgItem* p,
            std::optional<std::size_t> i, bool positional);
  ~AudioNode() override;

  Source* source() const { return source_.get(); }
  Task<void> build() override;
  bool updateEvent(const std::string& field, const Json& value, const std::string& type,
                   const Json& oldValue) override;
  Task<void> play() override;
  Task<void> stop() override;
  void pause() override;
  void resume() override;
  void update(double deltaMs) override;
  std::optional<Json> scriptCall(const std::string& method, const Json& args) override;
  void onSceneActivated() override;
  void onSceneDeactivated() override;

 private:
  Mixer* mixer() const;
  SourceProps props() const;
  PositionalProps positionalProps() const;
  void startIfAutoplay();
  bool positional_;
  std::shared_ptr<Source> source_;
};

class AudioListenerNode : public engine::SgItem {
 public:
  using SgItem::SgItem;
  Task<void> build() override;
  bool updateEvent(const std::string& field, const Json& value, const std::string& type,
                   const Json& oldValue) override;
  void update(double deltaMs) override;
};

// Makes the audio block types build these nodes (replacing placeholders).
void registerAudioNodes();

}  // namespace q::audio
