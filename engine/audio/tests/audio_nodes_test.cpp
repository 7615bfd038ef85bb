// Audio nodes in a real scene graph over a mixer on the loopback device.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/audio/audio_nodes.hpp"
#include "engine/render/scene.hpp"
#include "engine/tests/scene_fixture.hpp"

namespace q::audio {
namespace {

class AudioNodesTest : public engine::testing::SceneTest {
 protected:
  void SetUp() override {
    SceneTest::SetUp();
    auto mixer = std::make_unique<Mixer>(MixerOptions{.output = false, .sampleRate = 48000});
    mixer_ = mixer.get();
    run(mixer_->init());
    engine_->setAudio(std::move(mixer));
  }
  AudioNode* show(const std::string& sceneId, const std::string& type, bool autoplay) {
    // Block ids are unique across the session's items.
    const std::string blockId = "audio" + sceneId.substr(sceneId.size() - 7);
    Json attrs = Json::object();
    attrs["Scenegraph[0]#usage"] = "Block";
    attrs["Scenegraph[0]#type"] = type;
    attrs["Scenegraph[0]#id"] = blockId;
    attrs["Scenegraph[0]->Autoplay"] = autoplay;
    attrs["Scenegraph[0]->Loop"] = true;
    auto* graph = showScene(addItem(sceneId, "Scene", attrs));
    auto* node = dynamic_cast<AudioNode*>(graph->findItemByBlockId(blockId).node);
    if (node && node->source()) {
      std::vector<float> tone(48000);
      for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = float(std::sin(0.05 * double(i)));
      node->source()->setSound(Sound::fromSamples(std::move(tone), 1, 48000));
    }
    return node;
  }
  Mixer* mixer_ = nullptr;
};

TEST_F(AudioNodesTest, PlaybackFollowsThePlayerAndTheScene) {
  for (const char* type : {"Audio", "PositionalAudio"}) {
    SCOPED_TRACE(type);
    auto* node = show(std::string("5c000000000000000000") + (type[0] == 'A' ? "03a1" : "03a2"), type, true);
    ASSERT_NE(node, nullptr);
    ASSERT_NE(node->source(), nullptr);
    EXPECT_FALSE(node->source()->isPlaying()) << "nothing plays in the editor";
    run(node->play());
    EXPECT_TRUE(node->source()->isPlaying());
    mixer_->render(4800);
    node->pause();
    const double at = node->source()->position();
    mixer_->render(4800);
    EXPECT_DOUBLE_EQ(node->source()->position(), at);
    node->resume();
    EXPECT_TRUE(node->source()->isPlaying());
    node->onSceneDeactivated();
    EXPECT_FALSE(node->source()->isPlaying());
    run(node->stop());
  }
}

TEST_F(AudioNodesTest, WithoutAutoplayPlayStartsNothing) {
  auto* node = show("5c00000000000000000003a3", "Audio", false);
  ASSERT_NE(node, nullptr);
  run(node->play());
  EXPECT_FALSE(node->source()->isPlaying());
}

TEST_F(AudioNodesTest, ScriptsPlayStopAndRestartOnlyWhenForced) {
  auto* node = show("5c00000000000000000003a4", "PositionalAudio", false);
  ASSERT_NE(node, nullptr);
  auto call = [&](const char* method, Json args = Json::object()) { return node->scriptCall(method, args); };
  EXPECT_EQ(call("isPlaying"), Json(false));
  call("play");
  EXPECT_EQ(call("isPlaying"), Json(true));
  mixer_->render(9600);
  const double at = node->source()->position();
  ASSERT_GT(at, 0.1);
  // A second play leaves a playing sound alone; a bad flag counts as no force.
  call("play");
  call("play", Json{{"force", "yes"}});
  EXPECT_GE(node->source()->position(), at);
  call("play", Json{{"force", true}});
  EXPECT_LT(node->source()->position(), at) << "forced play starts over";
  call("stop");
  EXPECT_EQ(call("isPlaying"), Json(false));
  EXPECT_FALSE(call("nosuchmethod")) << "unknown methods are left to the caller";
}

}  // namespace
}  // namespace q::audio
