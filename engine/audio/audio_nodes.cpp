#include "engine/audio/audio_nodes.hpp"

#include <set>

#include "core/log.hpp"
#include "engine/engine.hpp"
#include "engine/loading/instances/other_instances.hpp"

namespace q::audio {

namespace {
const std::set<std::string> kPlaybackFields = {"Loop",   "LoopSection", "LoopStart", "LoopEnd", "Offset", "Duration",
                                               "Detune", "Panning",     "Volume",    "PlaybackRate"};
const std::set<std::string> kDistanceFields = {"RefDistance", "MaxDistance", "RolloffFactor", "DistanceModel",
                                               "ConeInnerAngle", "ConeOuterAngle", "ConeOuterGain"};
}  // namespace

AudioNode::AudioNode(engine::Engine& e, engine::SceneGraph& g, model::Block* b, engine::SgItem* p,
                     std::optional<std::size_t> i, bool positional)
    : SgItem(e, g, b, p, i), positional_(positional) {}

AudioNode::~AudioNode() {
  if (source_) source_->stop();
}

Mixer* AudioNode::mixer() const { return dynamic_cast<Mixer*>(engine().audio()); }

SourceProps AudioNode::props() const {
  SourceProps p;
  p.loop = flag("Loop", false);
  p.loopSection = flag("LoopSection", false);
  p.loopStart = p.loopSection ? num("LoopStart", 0) : 0;
  p.loopEnd = p.loopSection ? num("LoopEnd", 0) : 0;
  p.offset = num("Offset", 0);
  p.duration = num("Duration", 0);
  p.detune = num("Detune", 0);
  p.panning = num("Panning", 0);
  p.volume = num("Volume", 1);
  p.playbackRate = num("PlaybackRate", 1);
  return p;
}

PositionalProps AudioNode::positionalProps() const {
  PositionalProps p;
  p.refDistance = num("RefDistance", 1);
  p.maxDistance = num("MaxDistance", 10000);
  p.rolloffFactor = num("RolloffFactor", 1);
  const std::string model = text("DistanceModel", "inverse");
  if (!parseDistanceModel(model, p.model)) log::warn(getDisplayName() + ": unknown distance model " + model);
  p.directional = text("Direction", "Omnidirectional") == "Directional";
  p.coneInnerAngle = num("ConeInnerAngle", 360);
  p.coneOuterAngle = num("ConeOuterAngle", 360);
  p.coneOuterGain = num("ConeOuterGain", 0);
  return p;
}

Task<void> AudioNode::build() {
  Mixer* m = mixer();
  if (!m) co_return;
  if (source_) source_->stop();
  source_ = m->createSource(positional_);
  source_->autoplay = flag("Autoplay", false);
  source_->apply(props());
  if (positional_) source_->applyPositional(positionalProps());
  const std::string type = text("SourceType", "Single");
  if (type == "Collection") {
    log::warn(getDisplayName() + ": audio collections are not supported by this build yet");
    co_return;
  }
  if (type != "Single") throw std::runtime_error("Unknown source type " + type);
  model::PreparedItem* item = linkedItem("AudioItem");
  if (!item) co_return;
  auto instance = co_await loadItemResource("audio", item, "Audio");
  auto* file = dynamic_cast<engine::FileInstance*>(instance.get());
  if (!file || file->bytes().empty()) co_return;
  const std::vector<std::uint8_t> bytes(file->bytes().begin(), file->bytes().end());
  std::string error;
  auto sound = Sound::decodeMemory(bytes, error);
  if (!sound) {
    log::warn(getDisplayName() + ": the sound does not decode: " + error);
    co_return;
  }
  source_->setSound(std::move(sound));
  // Built while the game plays (a scene activated late): start as play would.
  if (playing()) startIfAutoplay();
}

void AudioNode::startIfAutoplay() {
  if (source_ && source_->autoplay && isActive() && allAncestorsAreActive()) source_->play();
}

bool AudioNode::updateEvent(const std::string& field, const Json& value, const std::string& type,
                            const Json& oldValue) {
  if (source_ && kPlaybackFields.count(field)) {
    source_->apply(props());
    return true;
  }
  if (source_ && positional_ && kDistanceFields.count(field)) {
    source_->applyPositional(positionalProps());
    return true;
  }
  if (field == "Autoplay") {
    if (source_) source_->autoplay = value.is_boolean() && value.get<bool>();
    return true;
  }
  if (field == "SourceType" || field == "AudioItem" || field == "AudioCollectionItem" || field == "Direction") {
    spawn(engine().executor(), build());
    return true;
  }
  return SgItem::updateEvent(field, value, type, oldValue);
}

Task<void> AudioNode::play() {
  co_await SgItem::play();
  startIfAutoplay();
}

std::optional<Json> AudioNode::scriptCall(const std::string& method, const Json& args) {
  if (method == "isPlaying") return Json(source_ && source_->isPlaying());
  if (method == "stop") {
    if (source_) source_->stop();
    return Json();
  }
  if (method == "play") {
    if (!source_) return Json();
    // A playing sound goes on unless the script forces a restart.
    bool force = false;
    if (args.is_object())
      if (auto it = args.find("force"); it != args.end() && it->is_boolean()) force = it->get<bool>();
    if (source_->isPlaying() && !force) return Json();
    source_->stop();
    if (!source_->play()) log::warn(getDisplayName() + ": there is no sound to play");
    return Json();
  }
  return std::nullopt;
}

Task<void> AudioNode::stop() {
  if (source_) source_->stop();
  co_await SgItem::stop();
}

void AudioNode::pause() {
  if (source_) source_->pause();
}

void AudioNode::resume() {
  if (source_) source_->resume();
}

void AudioNode::update(double deltaMs) {
  if (!source_) return;
  source_->tick(deltaMs / 1000);
  if (positional_) {
    const auto p = getWorldPosition();
    const auto f = getForward();
    source_->setPosition(p.x, p.y, p.z);
    source_->setDirection(f.x, f.y, f.z);
  }
}

void AudioNode::onSceneActivated() {
  if (playing()) startIfAutoplay();
}

void AudioNode::onSceneDeactivated() {
  if (source_) source_->stop();
}

Task<void> AudioListenerNode::build() {
  if (auto* m = dynamic_cast<Mixer*>(engine().audio())) m->setGain(num("Gain", 1));
  co_return;
}

bool AudioListenerNode::updateEvent(const std::string& field, const Json& value, const std::string& type,
                                    const Json& oldValue) {
  if (field == "Gain") {
    if (auto* m = dynamic_cast<Mixer*>(engine().audio())) m->setGain(value.is_number() ? value.get<double>() : 1);
    return true;
  }
  return SgItem::updateEvent(field, value, type, oldValue);
}

void AudioListenerNode::update(double) {
  auto* m = dynamic_cast<Mixer*>(engine().audio());
  if (!m) return;
  const auto p = getWorldPosition();
  const auto f = getForward();
  const auto u = getUp();
  m->setListenerTransform({p.x, p.y, p.z}, {f.x, f.y, f.z}, {u.x, u.y, u.z});
}

void registerAudioNodes() {
  // Looking a type up first puts the built-in table in place, so ours wins.
  engine::findNodeFactory("Audio");
  for (bool positional : {false, true})
    engine::registerNodeType(positional ? "PositionalAudio" : "Audio",
                             [positional](engine::Engine& e, engine::SceneGraph& g, model::Block* b, engine::SgItem* p,
                                          std::optional<std::size_t> i) {
                               return std::unique_ptr<engine::SgItem>(new AudioNode(e, g, b, p, i, positional));
                             });
  engine::registerNodeType("AudioListener", [](engine::Engine& e, engine::SceneGraph& g, model::Block* b,
                                               engine::SgItem* p, std::optional<std::size_t> i) {
    return std::unique_ptr<engine::SgItem>(new AudioListenerNode(e, g, b, p, i));
  });
}

}  // namespace q::audio
