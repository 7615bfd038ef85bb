// Channel sampling, the mixer's playback rules and skinning matrices.
#include <gtest/gtest.h>

#include <cmath>

#include "core/math.hpp"
#include "engine/loaders/animation.hpp"
#include "engine/loaders/tests/fixtures.hpp"

namespace q::loaders {
namespace {

TEST(Sampling, Interpolations) {
  const float h = std::sqrt(0.5f);
  struct Case {
    const char* name;
    AnimationChannel ch;
    float t;
    std::vector<float> want;
  } cases[] = {
      {"step holds the earlier key", {0, AnimationPath::Translation, Interpolation::Step, 3, {0, 1}, {0, 0, 0, 2, 4, 6}}, 0.9f, {0, 0, 0}},
      {"linear", {0, AnimationPath::Translation, Interpolation::Linear, 3, {0, 1}, {0, 0, 0, 2, 4, 6}}, 0.25f, {0.5f, 1, 1.5f}},
      {"before the first key", {0, AnimationPath::Translation, Interpolation::Linear, 3, {1, 2}, {1, 1, 1, 2, 2, 2}}, 0, {1, 1, 1}},
      {"after the last key", {0, AnimationPath::Translation, Interpolation::Linear, 3, {1, 2}, {1, 1, 1, 2, 2, 2}}, 9, {2, 2, 2}},
      {"slerp halfway through 90 degrees",
       {0, AnimationPath::Rotation, Interpolation::Linear, 4, {0, 1}, {0, 0, 0, 1, 0, h, 0, h}}, 0.5f,
       {0, std::sin(float(M_PI) / 8), 0, std::cos(float(M_PI) / 8)}},
      {"slerp takes the short way",
       {0, AnimationPath::Rotation, Interpolation::Linear, 4, {0, 1}, {0, 0, 0, 1, 0, -h, 0, -h}}, 0.5f,
       {0, std::sin(float(M_PI) / 8), 0, std::cos(float(M_PI) / 8)}},
      // in, value, out per key: flat tangents give the smoothstep midpoint.
      {"cubic spline, flat tangents", {0, AnimationPath::Scale, Interpolation::CubicSpline, 1, {0, 2}, {0, 1, 0, 0, 3, 0}}, 1, {2}},
      // s=0.5, td=2: 0.5*1 + 0.125*2*b0 + 0.5*3 - 0.125*2*a1 with b0=4, a1=-4 -> 2 + 1 + 1.
      {"cubic spline, tangents", {0, AnimationPath::Scale, Interpolation::CubicSpline, 1, {0, 2}, {0, 1, 4, -4, 3, 0}}, 1, {4}},
      {"weights", {0, AnimationPath::Weights, Interpolation::Linear, 2, {0, 1}, {0, 1, 1, 0}}, 0.5f, {0.5f, 0.5f}},
  };
  for (const auto& c : cases) {
    std::vector<float> out(c.want.size());
    sampleChannel(c.ch, c.t, out.data());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.want[i], 1e-5) << c.name << " [" << i << "]";
  }
}

TEST(Sampling, ClipOverABasePose) {
  // Node 0 rotates, node 1 scales in steps, node 2 has a truncated channel,
  // node 3 is not animated; a channel names node 9, which is not there.
  AnimationClip clip{"c",
                     {{0, AnimationPath::Rotation, Interpolation::Linear, 4, {0, 2}, {0, 0, 0, 1, 0, 1, 0, 0}},
                      {1, AnimationPath::Scale, Interpolation::Step, 3, {0, 1}, {1, 1, 1, 2, 2, 2}},
                      {2, AnimationPath::Translation, Interpolation::Linear, 3, {0, 1}, {1, 2, 3, 4}},
                      {3, AnimationPath::Weights, Interpolation::Linear, 2, {0, 1}, {0, 0, 1, 1}},
                      {9, AnimationPath::Translation, Interpolation::Linear, 3, {0, 1}, {0, 0, 0, 1, 1, 1}}},
                     2};
  std::vector<NodePose> base(4);
  base[2].translation = {7, 7, 7};
  base[3].translation = {5, 0, 0};
  auto poses = base;
  sampleClip(clip, 1.0f, poses);
  ASSERT_EQ(poses.size(), 4u);
  const float h = std::sqrt(0.5f);
  EXPECT_NEAR(poses[0].rotation[1], h, 1e-5);  // halfway through 180 degrees about y
  EXPECT_NEAR(poses[0].rotation[3], h, 1e-5);
  EXPECT_FLOAT_EQ(poses[1].scale[0], 2);      // at the second key
  EXPECT_EQ(poses[2].translation, (Vec3{7, 7, 7})) << "a truncated channel leaves the node alone";
  EXPECT_EQ(poses[3].translation, (Vec3{5, 0, 0}));
  EXPECT_EQ(poses[3].weights, (std::vector<float>{1, 1}));
  poses = base;
  sampleClip(clip, 0.5f, poses);
  EXPECT_FLOAT_EQ(poses[1].scale[0], 1) << "step holds the earlier key";
  EXPECT_NEAR(poses[3].weights[0], 0.5f, 1e-6);
}

// One node, two clips moving it along x: "walk" to x=1 over 1 s, "run" x=10.
ModelData twoClips() {
  ModelData m;
  m.nodes.resize(1);
  m.nodes[0].translation = {0, 5, 0};
  m.sceneRoots = {0};
  AnimationClip walk{"walk", {{0, AnimationPath::Translation, Interpolation::Linear, 3, {0, 1}, {0, 0, 0, 1, 0, 0}}}, 1};
  AnimationClip run{"run", {{0, AnimationPath::Translation, Interpolation::Linear, 3, {0, 1}, {10, 0, 0, 10, 0, 0}}}, 1};
  m.animations = {walk, run};
  return m;
}

float x(const AnimationMixer& m) { return m.poses()[0].translation[0]; }

TEST(Mixer, LoopModes) {
  AnimationMixer m(twoClips());
  int walk = m.clipIndex("walk");
  ASSERT_EQ(walk, 0);
  EXPECT_EQ(m.clipIndex("fly"), -1);

  m.play(walk);
  m.update(0.25f);
  EXPECT_NEAR(x(m), 0.25f, 1e-5);
  m.update(1.0f);  // repeat wraps to 0.25
  EXPECT_NEAR(m.time(walk), 0.25f, 1e-5);
  EXPECT_TRUE(m.takeFinished().empty());

  m.setLoop(walk, LoopMode::PingPong);
  m.setTime(walk, 0.75f);
  m.update(0.5f);  // 1.25 in the period: 0.75 on the way back
  EXPECT_NEAR(x(m), 0.75f, 1e-5);
  EXPECT_TRUE(m.isPlaying(walk));

  m.setLoop(walk, LoopMode::Once);
  m.setTime(walk, 0.5f);
  m.update(1.0f);
  EXPECT_FALSE(m.isPlaying(walk));
  EXPECT_EQ(m.takeFinished(), std::vector<int>{walk});
  EXPECT_NEAR(x(m), 0.0f, 1e-5);  // released: back to rest
  EXPECT_NEAR(m.poses()[0].translation[1], 5.0f, 1e-5);

  m.setClampWhenFinished(walk, true);
  m.play(walk);
  m.update(3.0f);
  EXPECT_NEAR(x(m), 1.0f, 1e-5);  // held on its last key
  EXPECT_EQ(m.takeFinished(), std::vector<int>{walk});
}

TEST(Mixer, RepetitionsAndTimeScale) {
  AnimationMixer m(twoClips());
  m.setLoop(0, LoopMode::Repeat, 2);
  m.setTimeScale(0, 2);
  m.play(0);
  m.update(0.6f);  // 1.2 s of clip time: second pass
  EXPECT_TRUE(m.isPlaying(0));
  EXPECT_NEAR(x(m), 0.2f, 1e-4);
  m.update(0.5f);  // past the end of the second pass
  EXPECT_FALSE(m.isPlaying(0));
  EXPECT_EQ(m.takeFinished(), std::vector<int>{0});

  m.setGlobalTimeScale(0);
  m.play(0);
  m.update(1);
  EXPECT_EQ(m.time(0), 0);
}

TEST(Mixer, CrossFadeBlendsAndThenStops) {
  AnimationMixer m(twoClips());
  m.play(0);
  m.update(0.5f);  // walk at x = 0.5
  m.setPaused(0, true);
  m.crossFade(0, 1, 1.0f);
  m.update(0.5f);
  EXPECT_NEAR(m.effectiveWeight(0), 0.5f, 1e-5);
  EXPECT_NEAR(m.effectiveWeight(1), 0.5f, 1e-5);
  EXPECT_NEAR(x(m), 0.5f * 0.5f + 0.5f * 10, 1e-4);
  m.update(0.6f);
  EXPECT_FALSE(m.isPlaying(0));
  EXPECT_NEAR(m.effectiveWeight(1), 1.0f, 1e-5);
  EXPECT_NEAR(x(m), 10, 1e-4);

  // Fading out alone eases back towards the rest pose.
  m.stop(1, 1.0f);
  m.update(0.5f);
  EXPECT_NEAR(x(m), 5, 1e-4);
  m.update(0.6f);
  EXPECT_FALSE(m.isPlaying(1));
  EXPECT_NEAR(x(m), 0, 1e-5);
}

TEST(Mixer, LoadedClipDrivesMorphWeightsAndRotation) {
  auto r = loadModel(test::writeOrDie(test::richModel()), "m.glb");
  ASSERT_TRUE(r) << r.error;
  AnimationMixer m(*r);
  int wave = m.clipIndex("wave");
  ASSERT_GE(wave, 0);
  EXPECT_EQ(m.poses()[1].weights, std::vector<float>{0.25f});  // rest: the mesh's default
  m.play(wave);
  m.update(0.75f);
  ASSERT_EQ(m.poses()[1].weights.size(), 1u);
  EXPECT_NEAR(m.poses()[1].weights[0], 0.75f, 1e-5);
  EXPECT_NEAR(m.poses()[2].translation[0], 0, 1e-5);
  EXPECT_NEAR(m.poses()[2].translation[1], 1.5f, 1e-5);
  EXPECT_NEAR(m.poses()[2].rotation[1], 1.0f, 1e-5);  // step: second key from 0.5 s
}

TEST(Skinning, JointMatrices) {
  ModelData m = test::richModel();
  // Bind pose: each inverse bind matrix undoes its joint's world matrix.
  auto world = worldMatrices(m, restPose(m));
  for (std::size_t j = 0; j < m.skins[0].joints.size(); ++j) {
    m.skins[0].inverseBindMatrices[j] = math::toArray(math::toMat4(world[std::size_t(m.skins[0].joints[j])]).inverseOrIdentity());
  }
  auto joints = jointMatrices(m.skins[0], world, -1);
  for (const auto& jm : joints)
    for (std::size_t k = 0; k < 16; ++k) EXPECT_NEAR(jm[k], kIdentity[k], 1e-5) << k;

  // Move the second joint (node 2) by +1 in x of its parent's space.
  auto pose = restPose(m);
  pose[2].translation[0] += 1;
  joints = jointMatrices(m.skins[0], worldMatrices(m, pose), -1);
  EXPECT_NEAR(joints[1][12], 1, 1e-5);
  EXPECT_NEAR(joints[1][13], 0, 1e-5);
  // Relative to the mesh node, the root translation cancels out.
  auto rel = jointMatrices(m.skins[0], worldMatrices(m, restPose(m)), 1);
  auto meshWorld = worldMatrices(m, restPose(m))[1];
  auto back = math::toArray(math::toMat4(meshWorld) * math::toMat4(rel[0]));
  for (std::size_t k = 0; k < 16; ++k) EXPECT_NEAR(back[k], kIdentity[k], 1e-5) << k;
}

}  // namespace
}  // namespace q::loaders
