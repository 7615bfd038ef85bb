// The window host on SDL's offscreen driver with real GL (Mesa llvmpipe).
#include <SDL.h>
#include <epoxy/gl.h>
#include <gtest/gtest.h>
#include <stb_image.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "window/window_host.hpp"

namespace fs = std::filesystem;

namespace {

fs::path outputDir() {
  const char* d = std::getenv("Q_TEST_OUTPUT_DIR");
  fs::path dir = fs::path(d && *d ? d : "test-output") / "window";
  fs::create_directories(dir);
  return dir;
}

std::unique_ptr<q::WindowHost> openHost(int w = 96, int h = 64, bool imgui = true) {
  q::WindowConfig config;
  config.width = w;
  config.height = h;
  config.offscreen = true;
  config.imgui = imgui;
  std::string error;
  auto host = q::WindowHost::open(config, error);
  EXPECT_TRUE(host) << error;
  return host;
}

}  // namespace

// Stages run in frame order, callbacks of a stage in the order added, and an
// owner's callbacks go with it, also when dropped halfway through a frame.
TEST(WindowHost, CallbacksRunInOrderAndGoWithTheirOwner) {
  auto host = openHost();
  ASSERT_TRUE(host);
  int viewA = 0, viewB = 0, game = 0;
  std::vector<std::string> trace;
  auto add = [&](const void* owner, q::FrameStage stage, std::string name) {
    host->onFrame(owner, stage, [&trace, name](const q::FrameInfo& f) {
      trace.push_back(name + std::to_string(f.frame));
    });
  };
  add(&viewA, q::FrameStage::AfterFrame, "a.after");
  bool closeB = false;
  host->onFrame(&viewA, q::FrameStage::Gui, [&](const q::FrameInfo& f) {
    trace.push_back("a.gui" + std::to_string(f.frame));
    if (closeB) host->drop(&viewB);
  });
  add(&game, q::FrameStage::Render, "game.render");
  add(&viewB, q::FrameStage::Gui, "b.gui");
  add(&game, q::FrameStage::Update, "game.update");
  add(&viewB, q::FrameStage::BeforeGui, "b.before");
  EXPECT_EQ(host->callbackCount(), 6u);

  q::RunResult r = host->run({.frames = 2});
  EXPECT_EQ(r.exitCode, 0) << r.error;
  EXPECT_EQ(r.frames, 2);
  EXPECT_EQ(host->frameCount(), 2);
  const std::vector<std::string> perFrame = {"game.update", "b.before", "a.gui", "b.gui", "game.render", "a.after"};
  std::vector<std::string> expected;
  for (int f = 0; f < 2; ++f) {
    for (const std::string& n : perFrame) expected.push_back(n + std::to_string(f));
  }
  EXPECT_EQ(trace, expected);

  // View A's Gui callback closes view B: B's later callback in the same
  // stage must not run, and the other owners keep theirs.
  closeB = true;
  trace.clear();
  host->frame();
  EXPECT_EQ(trace, (std::vector<std::string>{"game.update2", "b.before2", "a.gui2", "game.render2", "a.after2"}));
  EXPECT_EQ(host->callbackCount(), 4u);
  host->drop(&viewA);
  host->drop(&game);
  EXPECT_EQ(host->callbackCount(), 0u);
  trace.clear();
  host->frame();
  EXPECT_TRUE(trace.empty());
  EXPECT_EQ(host->frameCount(), 4);
}

TEST(WindowHost, CallbackCanCloseWithAnExitCode) {
  auto host = openHost(64, 64, false);
  ASSERT_TRUE(host);
  int owner = 0;
  host->onFrame(&owner, q::FrameStage::AfterFrame, [&](const q::FrameInfo& f) {
    if (f.frame == 2) host->requestClose(3);
  });
  q::RunResult r = host->run({.frames = 50});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.frames, 3);
}

// The last frame is written top row first, with the window's size.
TEST(WindowHost, ScreenshotHasTheWindowSizeAndRowOrder) {
  auto host = openHost(96, 64, false);
  ASSERT_TRUE(host);
  int owner = 0;
  host->setClearColor(0, 0, 1);
  host->onFrame(&owner, q::FrameStage::Render, [](const q::FrameInfo& f) {
    glEnable(GL_SCISSOR_TEST);
    glScissor(0, f.drawHeight / 2, f.drawWidth, f.drawHeight - f.drawHeight / 2);  // GL's top half
    glClearColor(1, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
  });
  fs::path shot = outputDir() / "shot.png";
  fs::remove(shot);
  q::RunResult r = host->run({.frames = 3, .screenshot = shot});
  ASSERT_EQ(r.exitCode, 0) << r.error;
  int w = 0, h = 0;
  unsigned char* px = stbi_load(shot.string().c_str(), &w, &h, nullptr, 4);
  ASSERT_TRUE(px) << shot;
  EXPECT_EQ(w, 96);
  EXPECT_EQ(h, 64);
  auto at = [&](int x, int y) { return px + (static_cast<std::size_t>(y) * w + x) * 4; };
  EXPECT_EQ(at(10, 2)[0], 255);  // top: red
  EXPECT_EQ(at(10, 2)[2], 0);
  EXPECT_EQ(at(10, h - 3)[0], 0);  // bottom: blue
  EXPECT_EQ(at(10, h - 3)[2], 255);
  stbi_image_free(px);
}

// Bad requests are refused with a reason instead of crashing.
TEST(WindowHost, RefusesBadRequests) {
  {
    q::WindowConfig config;
    config.offscreen = true;
    config.width = 0;
    std::string error;
    EXPECT_FALSE(q::WindowHost::open(config, error));
    EXPECT_NE(error.find("size"), std::string::npos) << error;
  }
  auto host = openHost(32, 32, false);
  ASSERT_TRUE(host);
  q::RunResult zero = host->run({.frames = 0});
  EXPECT_EQ(zero.exitCode, 1);
  EXPECT_NE(zero.error.find("frame count"), std::string::npos) << zero.error;

  fs::path blocker = outputDir() / "a-file";
  std::ofstream(blocker) << "x";
  q::RunResult r = host->run({.frames = 1, .screenshot = blocker / "shot.png"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.error.find("screenshot failed"), std::string::npos) << r.error;
}

// A key pressed and released between two frames is seen down for a frame:
// its release is held back to the next one.
TEST(WindowHost, QuickTapReleaseWaitsAFrame) {
  auto host = openHost();
  ASSERT_TRUE(host);
  int owner = 0;
  std::vector<std::string> seen;
  long frame = 0;
  host->onEvent(&owner, [&](const SDL_Event& ev) {
    if (ev.type == SDL_KEYDOWN) seen.push_back("down" + std::to_string(frame));
    if (ev.type == SDL_KEYUP) seen.push_back("up" + std::to_string(frame));
  });
  host->onFrame(&owner, q::FrameStage::Update, [&](const q::FrameInfo& f) { frame = f.frame + 1; });
  for (Uint32 type : {SDL_KEYDOWN, SDL_KEYUP}) {
    SDL_Event ev{};
    ev.type = type;
    ev.key.keysym.scancode = SDL_SCANCODE_A;
    ev.key.keysym.sym = SDLK_a;
    ev.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    SDL_PushEvent(&ev);
  }
  host->frame();
  host->frame();
  EXPECT_EQ(seen, (std::vector<std::string>{"down0", "up1"}));
}

// Minimised/hidden and shown again reach the visibility listeners once per
// change; focus changes and other windows' events do not.
TEST(WindowHost, ReportsVisibilityChangesOfItsOwnWindow) {
  auto host = openHost(32, 32, false);
  ASSERT_TRUE(host);
  std::vector<bool> seen;
  int owner = 0;
  host->onVisibilityChange(&owner, [&](bool v) { seen.push_back(v); });
  const Uint32 id = SDL_GetWindowID(host->sdlWindow());
  auto push = [](Uint32 window, Uint8 what) {
    SDL_Event ev{};
    ev.type = SDL_WINDOWEVENT;
    ev.window.windowID = window;
    ev.window.event = what;
    SDL_PushEvent(&ev);
  };
  push(id, SDL_WINDOWEVENT_FOCUS_LOST);
  push(id, SDL_WINDOWEVENT_MINIMIZED);
  push(id, SDL_WINDOWEVENT_HIDDEN);  // already hidden: no second report
  push(id + 1000, SDL_WINDOWEVENT_RESTORED);
  host->frame();
  EXPECT_EQ(seen, std::vector<bool>{false});
  EXPECT_FALSE(host->visible());
  push(id, SDL_WINDOWEVENT_FOCUS_GAINED);
  push(id, SDL_WINDOWEVENT_RESTORED);
  host->frame();
  EXPECT_EQ(seen, (std::vector<bool>{false, true}));
  EXPECT_TRUE(host->visible());
  host->drop(&owner);
  push(id, SDL_WINDOWEVENT_MINIMIZED);
  host->frame();
  EXPECT_EQ(seen.size(), 2u);
}
