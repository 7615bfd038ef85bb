// Keyframe sampling, the mixer and skinning matrices.
#include "engine/loaders/animation.hpp"

#include <algorithm>
#include <cmath>

#include "core/math.hpp"

namespace q::loaders {
namespace {

namespace m = q::math;

// Four-component dot product; the mixer uses its sign to tell whether two quaternions lie in
// opposite hemispheres.
float dot4(const float* a, const float* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3]; }

// Unit length in place; a zero quaternion becomes the identity.
void normalize4(float* q) {
  m::Quat n = m::Quat{q[0], q[1], q[2], q[3]}.normalized();
  q[0] = n.x, q[1] = n.y, q[2] = n.z, q[3] = n.w;
}

// Reads four consecutive floats as x, y, z, w, the order used by channel values and NodePose
// rotations.
m::Quat quatAt(const float* p) { return {p[0], p[1], p[2], p[3]}; }

}  // namespace

// Finds the key interval around t by binary search, then blends according to the channel's
// interpolation. A cubic-spline key holds in-tangent, value and out-tangent, so with c = 3 each
// key spans 9 floats and its value starts at offset 3.
void sampleChannel(const AnimationChannel& ch, float t, float* out) {
  const std::size_t n = ch.times.size();
  const std::size_t c = std::size_t(ch.components);
  const bool cubic = ch.interpolation == Interpolation::CubicSpline;
  const std::size_t stride = cubic ? c * 3 : c;
  const std::size_t valueAt = cubic ? c : 0;  // the value sits between the tangents
  // Missing keys, zero components or too few values give c zeros instead of reading past the value
  // array; sampleClip skips such channels before calling.
  if (n == 0 || c == 0 || ch.values.size() < n * stride) {
    std::fill(out, out + c, 0.0f);
    return;
  }
  auto value = [&](std::size_t k) { return &ch.values[k * stride + valueAt]; };
  // Written as !(t > front) so that a NaN t also takes the first key instead of reaching the
  // search.
  if (n == 1 || !(t > ch.times.front())) {
    std::copy_n(value(0), c, out);
    return;
  }
  if (t >= ch.times.back()) {
    std::copy_n(value(n - 1), c, out);
    return;
  }
  // upper_bound finds the first key strictly after t, so one less is the key at or before it;
  // since front < t < back here, k stays within [0, n-2] and k+1 exists. Example: times {0, 1, 2},
  // t = 1.5 gives index 2, so k = 1.
  std::size_t k = std::size_t(std::upper_bound(ch.times.begin(), ch.times.end(), t) - ch.times.begin()) - 1;
  float t0 = ch.times[k], t1 = ch.times[k + 1];
  float td = t1 - t0;
  // Position inside the interval; for t0 = 1, t1 = 2, t = 1.5, s = 0.5. Duplicate key times (td ==
  // 0) give s = 0, the earlier key.
  float s = td > 0 ? (t - t0) / td : 0;
  // Only four-component rotation channels get quaternion handling; every other path is blended
  // component by component.
  bool rotation = ch.path == AnimationPath::Rotation && c == 4;
  switch (ch.interpolation) {
    case Interpolation::Step: std::copy_n(value(k), c, out); return;
    case Interpolation::Linear:
      if (rotation) {
        m::Quat q = m::slerp(quatAt(value(k)), quatAt(value(k + 1)), s).normalized();
        out[0] = q.x, out[1] = q.y, out[2] = q.z, out[3] = q.w;
      } else {
        for (std::size_t i = 0; i < c; ++i) out[i] = value(k)[i] + (value(k + 1)[i] - value(k)[i]) * s;
      }
      return;
    case Interpolation::CubicSpline: {
      const float* v0 = value(k);
      const float* b0 = &ch.values[k * stride + 2 * c];  // out-tangent of k
      const float* a1 = &ch.values[(k + 1) * stride];     // in-tangent of k+1
      const float* v1 = value(k + 1);
      float s2 = s * s, s3 = s2 * s;
      // Cubic Hermite basis; the tangents are multiplied by td because they are stored per second.
      // At s = 0 only h00 is 1 (result v0), at s = 1 only h01 is 1 (result v1).
      float h00 = 2 * s3 - 3 * s2 + 1, h10 = s3 - 2 * s2 + s, h01 = -2 * s3 + 3 * s2, h11 = s3 - s2;
      for (std::size_t i = 0; i < c; ++i) out[i] = h00 * v0[i] + h10 * td * b0[i] + h01 * v1[i] + h11 * td * a1[i];
      // A Hermite blend of unit quaternions is not unit length, so rotations are renormalised.
      if (rotation) normalize4(out);
      return;
    }
  }
}

// Writes channels in order with no weighting, so a later channel for the same node and path
// overwrites an earlier one; the scratch vector is reused for every channel.
void sampleClip(const AnimationClip& clip, float t, std::vector<NodePose>& poses) {
  std::vector<float> out;
  for (const auto& ch : clip.channels) {
    if (ch.node < 0 || std::size_t(ch.node) >= poses.size() || ch.components <= 0) continue;
    // A channel without enough values would sample as zeros: leave the node as it is.
    const std::size_t perKey = std::size_t(ch.components) * (ch.interpolation == Interpolation::CubicSpline ? 3 : 1);
    // Same size test as sampleChannel's; skipping keeps the node's existing value rather than
    // zeroing it.
    if (ch.times.empty() || ch.values.size() < ch.times.size() * perKey) continue;
    out.assign(std::size_t(ch.components), 0.0f);
    sampleChannel(ch, t, out.data());
    NodePose& p = poses[std::size_t(ch.node)];
    switch (ch.path) {
      case AnimationPath::Translation:
        // Only the first three (or four, for rotation) components are copied; a shorter channel
        // leaves that property unchanged.
        if (out.size() >= 3) std::copy_n(out.begin(), 3, p.translation.begin());
        break;
      case AnimationPath::Rotation:
        if (out.size() >= 4) std::copy_n(out.begin(), 4, p.rotation.begin());
        break;
      case AnimationPath::Scale:
        if (out.size() >= 3) std::copy_n(out.begin(), 3, p.scale.begin());
        break;
      case AnimationPath::Weights:
        // Weights grow to fit the channel but never shrink; entries past the channel's length keep
        // their values.
        if (p.weights.size() < out.size()) p.weights.resize(out.size(), 0.0f);
        std::copy(out.begin(), out.end(), p.weights.begin());
        break;
    }
  }
}

// ---------------------------------------------------------------------------

std::vector<NodePose> restPose(const ModelData& model) {
  std::vector<NodePose> rest(model.nodes.size());
  for (std::size_t i = 0; i < model.nodes.size(); ++i) {
    const auto& n = model.nodes[i];
    rest[i].translation = n.translation;
    rest[i].rotation = n.rotation;
    rest[i].scale = n.scale;
    if (n.mesh >= 0 && std::size_t(n.mesh) < model.meshes.size()) {
      const auto& mw = model.meshes[std::size_t(n.mesh)].weights;
      // The node's own morph weights are used only when their count matches the mesh's non-empty
      // list. If the mesh has 3 weights and the node lists 2, the mesh's 3 are used. Nodes without
      // a valid mesh keep empty weights.
      rest[i].weights = n.weights.size() == mw.size() && !mw.empty() ? n.weights : mw;
    }
  }
  return rest;
}

// One Action per clip, at the same index. poses_ is copied from rest_, which is declared earlier
// and therefore already built, so poses() is usable before the first update.
AnimationMixer::AnimationMixer(const ModelData& model)
    : clips_(model.animations), actions_(model.animations.size()), rest_(restPose(model)), poses_(rest_) {}

// Linear scan; when names repeat, the first clip wins.
int AnimationMixer::clipIndex(std::string_view name) const {
  for (std::size_t i = 0; i < clips_.size(); ++i)
    if (clips_[i].name == name) return int(i);
  return -1;
}

// Linear ramp from fadeFrom to fadeTo. With no fade, or a finished one, the result is fadeTo.
// Example: from 0.2 to 1 over 0.5 s, at fadeTime 0.25 the result is 0.6.
float AnimationMixer::Action::fade() const {
  if (fadeDuration <= 0 || fadeTime >= fadeDuration) return fadeTo;
  return fadeFrom + (fadeTo - fadeFrom) * (fadeTime / fadeDuration);
}

void AnimationMixer::play(int clip, float fadeIn) {
  if (!valid(clip)) return;
  auto& a = actions_[std::size_t(clip)];
  // The fade-in starts from the weight the action currently has, so replaying a half-faded-out
  // action ramps up from about 0.5 instead of jumping.
  float current = a.playing ? a.fade() : 0.0f;
  if (!a.playing) {
    // With a negative time scale the action starts at the clip's end, so it plays backwards
    // through the whole clip.
    a.time = a.timeScale < 0 ? clips_[std::size_t(clip)].duration : 0;
    a.loopsDone = 0;
    a.paused = false;
  }
  a.playing = true;
  // Cancels a pending stop left by an earlier fade-out.
  a.stopAfterFade = false;
  if (fadeIn > 0) {
    a.fadeFrom = current;
    a.fadeTo = 1;
    a.fadeTime = 0;
    a.fadeDuration = fadeIn;
  } else {
    a.fadeFrom = a.fadeTo = 1;
    a.fadeDuration = 0;
  }
}

void AnimationMixer::stop(int clip, float fadeOut) {
  if (!valid(clip)) return;
  auto& a = actions_[std::size_t(clip)];
  // An idle action is left alone, so no fade-out is started on it.
  if (!a.playing) return;
  if (fadeOut > 0) {
    // The fade-out starts from the current fade value. advance() clears playing once fadeTime
    // reaches fadeDuration.
    a.fadeFrom = a.fade();
    a.fadeTo = 0;
    a.fadeTime = 0;
    a.fadeDuration = fadeOut;
    a.stopAfterFade = true;
  } else {
    a.playing = false;
    a.stopAfterFade = false;
  }
}

void AnimationMixer::stopAll() {
  // Uses the default fadeOut of 0, so every action stops at once.
  for (std::size_t i = 0; i < actions_.size(); ++i) stop(int(i));
}

void AnimationMixer::crossFade(int from, int to, float duration) {
  // Cross-fading a clip into itself is ignored.
  if (from == to) return;
  stop(from, duration);
  play(to, duration);
}

void AnimationMixer::setLoop(int clip, LoopMode mode, int repetitions) {
  if (!valid(clip)) return;
  actions_[std::size_t(clip)].loop = mode;
  // Counts below one become one.
  actions_[std::size_t(clip)].repetitions = std::max(1, repetitions);
}
void AnimationMixer::setClampWhenFinished(int clip, bool clamp) {
  if (valid(clip)) actions_[std::size_t(clip)].clamp = clamp;
}
void AnimationMixer::setTimeScale(int clip, float scale) {
  if (valid(clip)) actions_[std::size_t(clip)].timeScale = scale;
}
void AnimationMixer::setWeight(int clip, float weight) {
  // Negative weights clamp to zero, and evaluate() skips zero-weight actions.
  if (valid(clip)) actions_[std::size_t(clip)].weight = std::max(0.0f, weight);
}
void AnimationMixer::setTime(int clip, float seconds) {
  // The time is stored as given; looping actions fold it into their period on the next advance.
  if (valid(clip)) actions_[std::size_t(clip)].time = seconds;
}
void AnimationMixer::setPaused(int clip, bool paused) {
  if (valid(clip)) actions_[std::size_t(clip)].paused = paused;
}
bool AnimationMixer::isPlaying(int clip) const { return valid(clip) && actions_[std::size_t(clip)].playing; }
float AnimationMixer::time(int clip) const { return valid(clip) ? actions_[std::size_t(clip)].time : 0.0f; }
float AnimationMixer::effectiveWeight(int clip) const {
  if (!valid(clip) || !actions_[std::size_t(clip)].playing) return 0;
  const auto& a = actions_[std::size_t(clip)];
  return a.weight * a.fade();
}

// Hands over the list and leaves it empty; a clip that is restarted and finishes again before this
// call appears twice.
std::vector<int> AnimationMixer::takeFinished() { return std::exchange(finished_, {}); }

// Fades advance by |dt|, so they also progress while time runs backwards. A completed fade-out
// stops the action without moving its time, and paused actions still fade.
void AnimationMixer::advance(int index, float dt) {
  auto& a = actions_[std::size_t(index)];
  if (a.fadeDuration > 0 && a.fadeTime < a.fadeDuration) {
    a.fadeTime += std::fabs(dt);
    if (a.fadeTime >= a.fadeDuration && a.stopAfterFade) {
      a.playing = false;
      a.stopAfterFade = false;
      return;
    }
  }
  if (a.paused) return;
  const float d = clips_[std::size_t(index)].duration;
  // Per-action scale times global scale; a negative product plays backwards.
  float step = dt * a.timeScale * globalTimeScale_;
  // In a zero-length clip time stays 0. Once mode finishes on the first non-zero step; looping
  // modes never finish.
  if (d <= 0) {
    a.time = 0;
    if (a.loop == LoopMode::Once && step != 0) {
      if (!a.clamp) a.playing = false;
      finished_.push_back(index);
    }
    return;
  }
  float t = a.time + step;
  if (a.loop == LoopMode::Once) {
    if (t >= d || t <= 0) {
      bool forward = step >= 0;
      // Clamps to the end reached in the direction of travel. Example: d = 2, time 1.9, step 0.2
      // gives t = 2.1, so time becomes 2 and the clip finishes. A clamped action is paused, so it
      // holds the pose and is not reported again.
      if ((forward && t >= d) || (!forward && t <= 0)) {
        a.time = forward ? d : 0;
        if (!a.clamp) a.playing = false;
        a.paused = a.clamp;
        finished_.push_back(index);
        return;
      }
    }
    a.time = t;
    return;
  }
  // Repeat and PingPong count passes over [0, d).
  float period = a.loop == LoopMode::PingPong ? 2 * d : d;
  // Uses floor so that negative times also count. Example: d = 2, time 1.5, t = 4.5 gives
  // floor(2.25) - floor(0.75) = 2 passes.
  float passes = std::floor(t / d) - std::floor(a.time / d);  // boundaries crossed by this step
  if (passes != 0) {
    long long done = static_cast<long long>(std::fabs(passes));
    // Example: repetitions 3, loopsDone 2, one more pass crossed: the action finishes.
    if (a.loopsDone + done >= a.repetitions) {
      // Out of repetitions: end on the last pass's final pose.
      bool endsReversed = a.loop == LoopMode::PingPong && (a.repetitions % 2 == 0);
      a.time = endsReversed ? 2 * d : d;
      a.loopsDone = a.repetitions;
      if (!a.clamp) a.playing = false;
      a.paused = a.clamp;
      finished_.push_back(index);
      return;
    }
    a.loopsDone += int(done);
  }
  // fmod keeps the sign of t, so negative results get one period added: with period 4, t = -1
  // becomes 3.
  t = std::fmod(t, period);
  if (t < 0) t += period;
  a.time = t;
}

void AnimationMixer::update(float dt) {
  // A non-finite dt skips the whole update, including evaluation, so the poses stay as they were.
  if (!std::isfinite(dt)) return;
  for (std::size_t i = 0; i < actions_.size(); ++i)
    if (actions_[i].playing) advance(int(i), dt);
  evaluate();
}

void AnimationMixer::evaluate() {
  // Per node: weighted sums of values, plus the total weight per property.
  struct Accum {
    float tw = 0, rw = 0, sw = 0, ww = 0;
    Vec3 t{0, 0, 0}, s{0, 0, 0};
    // The rotation sum starts at zero, so the first contribution's sign test sees a dot product of
    // 0 and keeps its sign.
    Quat r{0, 0, 0, 0};
    std::vector<float> w;
  };
  std::vector<Accum> acc(rest_.size());
  // Stack buffer for channels of up to 64 components; wider ones spill into big, which is reused.
  float tmp[64];
  std::vector<float> big;
  for (std::size_t i = 0; i < actions_.size(); ++i) {
    const auto& a = actions_[i];
    if (!a.playing) continue;
    float weight = a.weight * a.fade();
    if (weight <= 0) continue;
    const auto& clip = clips_[i];
    // Ping-pong plays the second half of its period backwards.
    float t = a.time;
    // Times in (d, 2d] are mirrored back: with d = 2, time 3 samples at 1.
    if (a.loop == LoopMode::PingPong && t > clip.duration) t = 2 * clip.duration - t;
    for (const auto& ch : clip.channels) {
      if (ch.node < 0 || std::size_t(ch.node) >= acc.size() || ch.components <= 0) continue;
      float* out = tmp;
      if (ch.components > 64) {
        big.resize(std::size_t(ch.components));
        out = big.data();
      }
      sampleChannel(ch, t, out);
      auto& n = acc[std::size_t(ch.node)];
      switch (ch.path) {
        case AnimationPath::Translation:
          for (int k = 0; k < 3; ++k) n.t[std::size_t(k)] += weight * out[k];
          n.tw += weight;
          break;
        case AnimationPath::Scale:
          for (int k = 0; k < 3; ++k) n.s[std::size_t(k)] += weight * out[k];
          n.sw += weight;
          break;
        case AnimationPath::Rotation: {
          // q and -q are the same rotation, but summing them would cancel. Flipping each
          // quaternion into the hemisphere of the running sum prevents this: two actions at 0.5
          // with q and -q would otherwise sum to zero.
          float sign = dot4(n.r.data(), out) < 0 ? -1.0f : 1.0f;
          for (int k = 0; k < 4; ++k) n.r[std::size_t(k)] += sign * weight * out[k];
          n.rw += weight;
          break;
        }
        case AnimationPath::Weights: {
          // Only as many weights as the rest pose has are blended; extra channel components are
          // dropped.
          std::size_t count = std::min(std::size_t(ch.components), rest_[std::size_t(ch.node)].weights.size());
          n.w.resize(rest_[std::size_t(ch.node)].weights.size(), 0.0f);
          for (std::size_t k = 0; k < count; ++k) n.w[k] += weight * out[k];
          n.ww += weight;
          break;
        }
      }
    }
  }
  for (std::size_t i = 0; i < rest_.size(); ++i) {
    const auto& r = rest_[i];
    auto& p = poses_[i];
    auto& n = acc[i];
    // Each frame starts from rest, so any property no action touched keeps its rest value.
    p = r;
    if (n.tw > 0) {
      // Rest fills any weight missing below 1; a total above 1 is divided out. One action at 0.25
      // with x = 4 over a rest x of 0 gives 1; two actions at weight 1 with x = 2 and x = 4 give
      // 3.
      float fill = std::max(0.0f, 1 - n.tw), total = std::max(1.0f, n.tw);
      for (std::size_t k = 0; k < 3; ++k) p.translation[k] = (n.t[k] + fill * r.translation[k]) / total;
    }
    if (n.sw > 0) {
      float fill = std::max(0.0f, 1 - n.sw), total = std::max(1.0f, n.sw);
      for (std::size_t k = 0; k < 3; ++k) p.scale[k] = (n.s[k] + fill * r.scale[k]) / total;
    }
    if (n.rw > 0) {
      // Rest rotation is added with the missing weight, sign-aligned to the sum, and the result is
      // normalised instead of divided.
      float fill = std::max(0.0f, 1 - n.rw);
      float sign = dot4(n.r.data(), r.rotation.data()) < 0 ? -1.0f : 1.0f;
      for (std::size_t k = 0; k < 4; ++k) p.rotation[k] = n.r[k] + sign * fill * r.rotation[k];
      normalize4(p.rotation.data());
    }
    if (n.ww > 0) {
      float fill = std::max(0.0f, 1 - n.ww), total = std::max(1.0f, n.ww);
      for (std::size_t k = 0; k < p.weights.size() && k < n.w.size(); ++k) p.weights[k] = (n.w[k] + fill * r.weights[k]) / total;
    }
  }
}

// ---------------------------------------------------------------------------

std::vector<Mat4> worldMatrices(const ModelData& model, const std::vector<NodePose>& poses) {
  const std::size_t n = model.nodes.size();
  std::vector<Mat4> world(n, kIdentity);
  // Builds the parent table from the children lists; a node listed by several parents gets the
  // last one.
  std::vector<int> parent(n, -1);
  for (std::size_t i = 0; i < n; ++i)
    for (int c : model.nodes[i].children)
      if (c >= 0 && std::size_t(c) < n) parent[std::size_t(c)] = int(i);
  // Parents first: walk down from the roots (the loaders guarantee a forest).
  std::vector<int> stack;
  // Roots are nodes that no valid child entry names; nodes never reached from a root keep the
  // identity matrix.
  for (std::size_t i = 0; i < n; ++i)
    if (parent[i] < 0) stack.push_back(int(i));
  std::vector<char> done(n, 0);
  while (!stack.empty()) {
    int i = stack.back();
    stack.pop_back();
    // A node pushed more than once is composed only once.
    if (done[std::size_t(i)]) continue;
    done[std::size_t(i)] = 1;
    // When poses is shorter than the node list, the node's stored TRS is used instead.
    const NodePose* p = std::size_t(i) < poses.size() ? &poses[std::size_t(i)] : nullptr;
    const auto& node = model.nodes[std::size_t(i)];
    m::Mat4 local = p ? m::Mat4::compose(m::toVec3(p->translation), m::toQuat(p->rotation), m::toVec3(p->scale))
                      : m::Mat4::compose(m::toVec3(node.translation), m::toQuat(node.rotation), m::toVec3(node.scale));
    int up = parent[std::size_t(i)];
    // Children are pushed only after their parent's matrix is written, so in a forest the parent's
    // world matrix is already final here.
    world[std::size_t(i)] = m::toArray(up < 0 ? local : m::toMat4(world[std::size_t(up)]) * local);
    for (int c : node.children)
      if (c >= 0 && std::size_t(c) < n) stack.push_back(c);
  }
  return world;
}

std::vector<Mat4> jointMatrices(const SkinData& skin, const std::vector<Mat4>& world, int meshNode) {
  m::Mat4 toMesh;
  // Inverting the mesh node's world matrix puts joint matrices in the mesh's own space, so the
  // mesh node's transform is not applied twice.
  if (meshNode >= 0 && std::size_t(meshNode) < world.size()) toMesh = m::toMat4(world[std::size_t(meshNode)]).inverseOrIdentity();
  std::vector<Mat4> out(skin.joints.size(), kIdentity);
  for (std::size_t j = 0; j < skin.joints.size(); ++j) {
    int node = skin.joints[j];
    // An out-of-range joint node keeps the identity matrix.
    if (node < 0 || std::size_t(node) >= world.size()) continue;
    const Mat4& ibm = j < skin.inverseBindMatrices.size() ? skin.inverseBindMatrices[j] : kIdentity;
    out[j] = m::toArray(toMesh * m::toMat4(world[std::size_t(node)]) * m::toMat4(ibm));
  }
  return out;
}

}  // namespace q::loaders
