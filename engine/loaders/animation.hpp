// Keyframe animation over plain data: channel and clip sampling (the only
// keyframe sampler of the engine), an animation mixer
// (one action per clip: play, stop, fades, cross-fades, loop modes, time
// scale) and the CPU side of skinning (world and joint matrices). The mixer
// owns copies of the clips and the rest pose, so it outlives the ModelData.
//
// Blending: per node and property, actions contribute by their effective
// weight (user weight x fade); when the weights sum to less than 1 the rest
// pose fills the remainder, so a fading clip eases back to rest. Rotations
// blend by sign-aligned, normalised quaternion sums.
#pragma once
#include <limits>
#include <string_view>
#include <vector>

#include "engine/loaders/model_data.hpp"

namespace q::loaders {

// The value of a channel at time t (seconds), `components` floats into out.
// Before the first key: the first value; after the last: the last value.
void sampleChannel(const AnimationChannel& channel, float t, float* out);

enum class LoopMode : std::uint8_t { Once, Repeat, PingPong };

// The local pose of one node; a pose list is indexed like ModelData::nodes.
// The renderer's applyPose() takes these lists as they are.
struct NodePose {
  Vec3 translation{0, 0, 0};
  Quat rotation{0, 0, 0, 1};
  Vec3 scale{1, 1, 1};
  std::vector<float> weights;  // morph weights (empty when the node has none)
};

// One clip at time t (clamped to its keys) without blending: `poses`
// (usually restPose(model)) with every channel's value written over it.
// Channels of nodes outside the list are ignored; a weights channel longer
// than the node's weights grows them.
void sampleClip(const AnimationClip& clip, float t, std::vector<NodePose>& poses);

class AnimationMixer {
 public:
  AnimationMixer() = default;
  explicit AnimationMixer(const ModelData& model);

  std::size_t clipCount() const { return clips_.size(); }
  // -1 when no clip has that name.
  int clipIndex(std::string_view name) const;
  const AnimationClip& clip(int index) const { return clips_[std::size_t(index)]; }

  // Starts (or restarts when finished or stopped) an action at time 0; a
  // playing action keeps its time. fadeIn > 0 ramps its weight from 0.
  void play(int clip, float fadeIn = 0);
  // Stops at once, or after fading out over fadeOut seconds.
  void stop(int clip, float fadeOut = 0);
  void stopAll();
  // Fades `from` out and `to` in over the same duration; `to` starts if idle.
  void crossFade(int from, int to, float duration);

  void setLoop(int clip, LoopMode mode, int repetitions = std::numeric_limits<int>::max());
  // Once-mode actions that finish keep their last pose instead of releasing.
  void setClampWhenFinished(int clip, bool clamp);
  void setTimeScale(int clip, float scale);
  void setGlobalTimeScale(float scale) { globalTimeScale_ = scale; }
  void setWeight(int clip, float weight);
  void setTime(int clip, float seconds);
  void setPaused(int clip, bool paused);

  bool isPlaying(int clip) const;
  float time(int clip) const;
  // The weight the action contributes with now (weight x fade; 0 when stopped).
  float effectiveWeight(int clip) const;

  // Advances every playing action by dt seconds and evaluates the pose.
  void update(float dt);

  // Local pose of every node after the last update (rest pose for nodes no
  // action touches). Indexed like ModelData::nodes.
  const std::vector<NodePose>& poses() const { return poses_; }
  // Clips that finished (Once, or out of repetitions) since the last call.
  std::vector<int> takeFinished();

 private:
  struct Action {
    bool playing = false;
    bool paused = false;
    float time = 0;
    float timeScale = 1;
    float weight = 1;
    LoopMode loop = LoopMode::Repeat;
    int repetitions = std::numeric_limits<int>::max();
    int loopsDone = 0;
    bool clamp = false;
    float fadeFrom = 1, fadeTo = 1, fadeTime = 0, fadeDuration = 0;
    bool stopAfterFade = false;
    float fade() const;
  };
  bool valid(int clip) const { return clip >= 0 && std::size_t(clip) < actions_.size(); }
  void advance(int index, float dt);
  void evaluate();

  std::vector<AnimationClip> clips_;
  std::vector<Action> actions_;
  std::vector<NodePose> rest_;
  std::vector<NodePose> poses_;
  std::vector<int> finished_;
  float globalTimeScale_ = 1;
};

// World matrices of all nodes for the given local poses (size of nodes).
std::vector<Mat4> worldMatrices(const ModelData& model, const std::vector<NodePose>& poses);

// Joint matrices to upload for a skinned mesh: inverse(mesh node world) x
// joint world x inverse bind matrix, one per joint.
std::vector<Mat4> jointMatrices(const SkinData& skin, const std::vector<Mat4>& world, int meshNode);

// The rest pose of a model's nodes (their stored TRS and morph weights).
std::vector<NodePose> restPose(const ModelData& model);

}  // namespace q::loaders
