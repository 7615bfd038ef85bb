#include "studio/render_overlay.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "app/settings.hpp"
#include "core/clock.hpp"
#include "core/event_loop.hpp"
#include "core/worker_pool.hpp"
#include "engine/audio/mixer.hpp"
#include "engine/engine.hpp"
#include "platform/api_client.hpp"
#include "platform/event_bus.hpp"
#include "platform/session/client_session.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/scratch.hpp"

namespace q::studio {
namespace {

// A real engine without a game, with the real (device-less) mixer.
struct Env {
  Env() {
    ApiClientOptions o;
    o.environment = "local";
    o.usePersistentStorage = false;
    api = std::make_unique<ApiClient>(loop.executor(), clock, bus, o);
    session = std::make_unique<session::ClientSession>(*api, session::SessionOptions{});
    engine = std::make_unique<engine::Engine>(engine::EngineDeps{loop.executor(), clock, *session, workers, dir.path()});
    auto m = std::make_unique<audio::Mixer>();
    mixer = m.get();
    engine->setAudio(std::move(m));
  }
  q::testing::ScratchDir dir{"overlay"};
  EventLoop loop;
  RealClock clock{loop.executor()};
  EventBus bus{loop.executor()};
  WorkerPool workers{1};
  std::unique_ptr<ApiClient> api;
  std::unique_ptr<session::ClientSession> session;
  std::unique_ptr<engine::Engine> engine;
  audio::Mixer* mixer = nullptr;
};

TEST(VolumeControl, StoresAppliesAndMutingKeepsTheVolume) {
  Env env;
  q::testing::ScratchDir settingsDir{"volume"};
  {
    UserSettings settings(settingsDir.path());
    ASSERT_TRUE(settings.loadUserSettings()) << settings.error();
    EXPECT_EQ(volumeView(settings).percent, 100);

    setVolumePercent(settings, env.engine.get(), 40);
    EXPECT_DOUBLE_EQ(env.mixer->getMasterVolume(), 0.4);
    EXPECT_FALSE(volumeView(settings).iconMuted);

    setVolumeMuted(settings, env.engine.get(), true);
    VolumeView v = volumeView(settings);
    EXPECT_TRUE(v.muted && v.iconMuted);
    EXPECT_TRUE(env.mixer->getMuted());
    EXPECT_EQ(v.percent, 40);  // kept while muted

    setVolumeMuted(settings, env.engine.get(), false);
    EXPECT_FALSE(env.mixer->getMuted());
    EXPECT_DOUBLE_EQ(env.mixer->getMasterVolume(), 0.4);
  }
  // Stored: a later studio starts at the same volume.
  UserSettings again(settingsDir.path());
  ASSERT_TRUE(again.loadUserSettings());
  EXPECT_EQ(volumeView(again).percent, 40);
  EXPECT_FALSE(volumeView(again).muted);

  // Out-of-range slider values are clamped; 0 shows the muted icon.
  struct Case { int in, shown; bool iconMuted; };
  for (Case c : {Case{0, 0, true}, Case{-5, 0, true}, Case{150, 100, false}, Case{57, 57, false}}) {
    setVolumePercent(again, env.engine.get(), c.in);
    EXPECT_EQ(volumeView(again).percent, c.shown) << c.in;
    EXPECT_EQ(volumeView(again).iconMuted, c.iconMuted) << c.in;
    EXPECT_DOUBLE_EQ(env.mixer->getMasterVolume(), c.shown / 100.0) << c.in;
  }
  // Without an engine the choice is still stored.
  setVolumePercent(again, nullptr, 20);
  EXPECT_EQ(volumeView(again).percent, 20);
}

TEST(RenderOverlay, UnknownCameraModeIsRefused) {
  q::testing::LogCapture log;
  Env env;
  EXPECT_FALSE(setCameraControlsMode(*env.engine, 7));
  EXPECT_TRUE(log.contains("Unknown camera controls mode: 7"));
}

TEST(RenderOverlay, DistanceIsCutToTwoDecimals) {
  struct Case { const char* in; const char* out; };
  for (Case c : {Case{"1.239", "1.23"}, Case{"2.999999", "2.99"}, Case{"-0.456", "-0.45"}, Case{"12", "12.00"},
                 Case{"N/A", "N/A"}, Case{"", ""}, Case{"3.5x", "3.5x"}})
    EXPECT_EQ(truncatedDistance(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace q::studio
