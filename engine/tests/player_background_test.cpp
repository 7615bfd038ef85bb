// Scene backgrounds drawn into an offscreen GL context: every
// BackgroundMode of a scene made through the local service (switched live
// through the ItemRepo), a background shader whose new code does not compile,
// the HDR Image preview, the default environment of ensureLight, and the
// scene instance's events when one of its nodes is rebuilt.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/engine_events.hpp"
#include "engine/loaders/loaders.hpp"
#include "engine/loading/instances/code_instances.hpp"
#include "engine/loading/instances/scene_instance.hpp"
#include "engine/loading/loading_events.hpp"
#include "engine/loading/loading_manager.hpp"
#include "engine/player/renderer.hpp"
#include "engine/render/renderer.hpp"
#include "engine/render/scene.hpp"
#include "engine/scene/scene_graph.hpp"
#include "engine/scene/sg_item.hpp"
#include "player_env.hpp"
#include "testsupport/gl_context.hpp"
#include "testsupport/log_capture.hpp"

namespace q::engine {
namespace {

using Rgb = std::array<int, 3>;

std::string solidPng(uint8_t r, uint8_t g, uint8_t b) {
  loaders::ImageData img;
  img.width = 8;
  img.height = 4;
  img.channels = 4;
  for (int i = 0; i < img.width * img.height; ++i) img.pixels.insert(img.pixels.end(), {r, g, b, 255});
  auto bytes = loaders::encodePng(img);
  EXPECT_TRUE(bytes.ok()) << bytes.error;
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// A flat (not run-length encoded) Radiance file of one colour, components 0 or 1.
std::string solidHdr(int r, int g, int b) {
  std::string out = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 4\n";
  for (int i = 0; i < 8; ++i) {
    const char px[4] = {static_cast<char>(r ? 128 : 0), static_cast<char>(g ? 128 : 0),
                        static_cast<char>(b ? 128 : 0), static_cast<char>(129)};
    out.append(px, 4);
  }
  return out;
}

const char* kMagenta = "void main() { gl_FragColor = vec4(1.0, 0.0, 1.0, 1.0); }\n";
const char* kYellow = "void main() { gl_FragColor = vec4(1.0, 1.0, 0.0, 1.0); }\n";

Json link(const std::string& usage, const std::string& to) { return Json{{"usage", usage}, {"to", to}}; }

class SceneBackground : public testing::PlayerEnv {
 protected:
  void SetUp() override {
    gl = std::make_unique<q::testing::GlContext>(64, 64);
    ASSERT_TRUE(gl->ok()) << gl->error();
    PlayerEnv::SetUp();
    std::string error;
    ASSERT_TRUE(renderer().attachGl(error)) << error;
    renderer().setSize(64, 64);
    RenderOptions options;
    options.showBackground = true;
    renderer().setRenderOptions(options);
    renderer().initEditorCamera({0, 0, 5});
    renderer().startRendering();
  }
  void TearDown() override {
    PlayerEnv::TearDown();
    gl.reset();
  }

  std::string upload(const std::string& name, const std::string& mime, std::string bytes) {
    Json id = run(client->api->uploadAndCreate(folder, FormData{name, mime, std::move(bytes), {}}));
    return id.is_string() ? id.get<std::string>() : id.value("_id", "");
  }
  std::string makeShader(const std::string& code) {
    std::string id = createItem("Sky", "Background Shader");
    run(client->api->uploadItemFile(id, FormData{"shader.glsl", "text/x-glsl", code, {}}));
    return id;
  }
  std::string makeScene(Json attributes, Json links = Json::array()) {
    std::string id = createItem("Level", "Scene");
    Json change = Json::object();
    change["_id"] = id;
    change["attributes"] = std::move(attributes);
    change["links"] = std::move(links);
    run(client->api->updateItem(change));
    return id;
  }

  static Task<void> loadInto(Engine& e, std::string id, bool* done, std::string* error) {
    try {
      auto task = e.loadItem(std::move(id));
      co_await std::move(task);
    } catch (const std::exception& ex) {
      *error = ex.what();
    }
    *done = true;
  }
  // Loads through the engine, moving the virtual clock so its polls run.
  void loadItem(const std::string& id) {
    bool done = false;
    std::string error;
    spawn(client->loop.executor(), loadInto(*engine, id, &done, &error));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done && std::chrono::steady_clock::now() < end) {
      clock.advance(5);
      client->loop.runFor(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(done) << "loading " << id << " did not end";
    ASSERT_EQ(error, "");
    // Linked images decode on the workers after the root is in.
    for (int i = 0; i < 50; ++i) {
      clock.advance(5);
      client->loop.runFor(std::chrono::milliseconds(2));
    }
  }

  SceneInstance* scene() {
    SceneGraph* g = engine->mainSceneGraphCollection().primarySceneGraph();
    return g ? dynamic_cast<SceneInstance*>(g->sceneItem()) : nullptr;
  }
  Rgb centre() {
    auto shot = renderer().renderScreenshot();
    clock.advance(16);
    run(renderer().renderFrame());
    FrameBufferResult r = run(std::move(shot));
    const std::size_t i = (static_cast<std::size_t>(r.height / 2) * r.width + r.width / 2) * 4;
    const auto& p = *r.pixels;
    return {p[i], p[i + 1], p[i + 2]};
  }
  // Each channel is either clearly on (> 80) or off (< 40).
  static void expectColour(const Rgb& c, bool r, bool g, bool b) {
    EXPECT_EQ(c[0] > 80, r) << c[0] << "," << c[1] << "," << c[2];
    EXPECT_EQ(c[1] > 80, g) << c[0] << "," << c[1] << "," << c[2];
    EXPECT_EQ(c[2] > 80, b) << c[0] << "," << c[1] << "," << c[2];
    const bool on[3] = {r, g, b};
    for (int k = 0; k < 3; ++k) {
      if (!on[k]) EXPECT_LT(c[k], 40) << "channel " << k;
    }
  }

  std::unique_ptr<q::testing::GlContext> gl;
};

TEST_F(SceneBackground, EveryModeDrawsAndFollowsFieldChangesLive) {
  const std::string blue = upload("blue.png", "image/png", solidPng(0, 0, 255));
  const std::string green = upload("green.png", "image/png", solidPng(0, 255, 0));
  const std::string sky = makeShader(kMagenta);
  Json attrs = Json::object();
  attrs["BackgroundMode"] = "Color";
  attrs["BackgroundColor"] = Json{{"r", 255}, {"g", 0}, {"b", 0}, {"a", 255}};
  Json links = Json::array({link("Background", blue), link("Environment", green), link("BackgroundShader", sky)});
  const std::string id = makeScene(attrs, links);
  loadItem(id);
  ASSERT_NE(scene(), nullptr);
  model::PreparedItem* item = repo().getLoadedItem(id);
  ASSERT_TRUE(item && item->field("BackgroundMode"));

  struct Case {
    const char* mode;
    bool r, g, b;
  };
  const Case cases[] = {{"Color", true, false, false},
                        {"Image", false, false, true},
                        {"Environment map", false, true, false},
                        {"Shader", true, false, true},
                        {"None", false, false, false},
                        {"Color", true, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    repo().setFieldValue(*item->field("BackgroundMode"), c.mode);
    expectColour(centre(), c.r, c.g, c.b);
  }
  // The environment lights the scene too, whatever the background shows.
  EXPECT_TRUE(scene()->scene()->environment);

  // Intensity reaches the live sky: at 0 the environment background is black.
  repo().setFieldValue(*item->field("BackgroundMode"), "Environment map");
  repo().setFieldValue(*item->field("BackgroundIntensity"), 0);
  expectColour(centre(), false, false, false);
}

TEST_F(SceneBackground, AShaderThatFailsToCompileKeepsThePreviousOneDrawing) {
  Json attrs = Json::object();
  attrs["BackgroundMode"] = "Shader";
  const std::string id = makeScene(attrs, Json::array({link("BackgroundShader", makeShader(kMagenta))}));
  loadItem(id);
  ASSERT_NE(scene(), nullptr);
  auto* shader = dynamic_cast<BackgroundShaderInstance*>(scene()->backgroundShader());
  ASSERT_NE(shader, nullptr);

  q::testing::LogCapture logs;
  expectColour(centre(), true, false, true);
  EXPECT_TRUE(logs.contains("BackgroundShader: successfully compiled shader."));
  EXPECT_EQ(shader->compileLog(), "");

  ASSERT_TRUE(shader->setCode("void main() { gl_FragColor = vec4(oops); }\n"));
  expectColour(centre(), true, false, true);
  EXPECT_NE(shader->compileLog(), "");
  EXPECT_TRUE(logs.contains("BackgroundShader: failed to compile shader: "));

  ASSERT_TRUE(shader->setCode(kYellow));
  expectColour(centre(), true, true, false);
  EXPECT_EQ(shader->compileLog(), "");
}

TEST_F(SceneBackground, AReducedResolutionShaderSeesItsOwnSizeAndFillsTheView) {
  // Red ramps from 0 at the left to 1 at the right of what the shader is told.
  const char* ramp = "uniform vec2 iResolution;\n"
                     "void main() { gl_FragColor = vec4(gl_FragCoord.x / iResolution.x, 0.0, 0.0, 1.0); }\n";
  const std::string shader = makeShader(ramp);
  Json attrs = Json::object();
  attrs["BackgroundMode"] = "Shader";
  loadItem(makeScene(attrs, Json::array({link("BackgroundShader", shader)})));
  model::PreparedItem* item = repo().getLoadedItem(shader);
  ASSERT_TRUE(item && item->field("Resolution"));
  for (const char* resolution : {"Full", "Half", "Quarter", "Full"}) {
    SCOPED_TRACE(resolution);
    repo().setFieldValue(*item->field("Resolution"), resolution);
    EXPECT_NEAR(centre()[0], 128, 30);  // half way across at every factor
  }
}

TEST_F(SceneBackground, AShaderThatNeverCompiledDrawsNothing) {
  Json attrs = Json::object();
  attrs["BackgroundMode"] = "Shader";
  const std::string id = makeScene(attrs, Json::array({link("BackgroundShader", makeShader("void main() { x; }"))}));
  loadItem(id);
  q::testing::LogCapture logs;
  expectColour(centre(), false, false, false);
  EXPECT_TRUE(logs.contains("BackgroundShader: failed to compile shader: "));
  // The failed code is verified once, not every frame.
  logs.clear();
  centre();
  EXPECT_FALSE(logs.contains("BackgroundShader: failed to compile shader: "));
}

TEST_F(SceneBackground, AnHdrImageIsShownAsTheBackground) {
  const std::string id = upload("sky.hdr", "image/vnd.radiance", solidHdr(0, 1, 1));
  loadItem(id);
  EXPECT_TRUE(renderer().getRenderOptions().showBackground);
  expectColour(centre(), false, true, true);
}

TEST_F(SceneBackground, EnsureLightGivesAnUnlitSceneTheDefaultEnvironmentOnce) {
  // A box and no light: without an environment it is black.
  Json attrs = Json::object();
  attrs["Scenegraph[0]#usage"] = "Block";
  attrs["Scenegraph[0]#type"] = "Group";
  attrs["Scenegraph[0]#id"] = "b00000000000";
  attrs["Scenegraph[0][0]#usage"] = "Block";
  attrs["Scenegraph[0][0]#type"] = "Box";
  attrs["Scenegraph[0][0]#id"] = "b00000000001";
  loadItem(makeScene(attrs));
  ASSERT_NE(scene(), nullptr);
  ASSERT_FALSE(scene()->scene()->environment);
  const Rgb unlit = centre();
  engine->ensureLight();
  auto env = scene()->scene()->environment;
  ASSERT_TRUE(env);
  EXPECT_EQ(env, renderer().gl()->defaultEnvironment());
  const Rgb lit = centre();
  EXPECT_LT(unlit[0] + unlit[1] + unlit[2], 30);
  EXPECT_GT(lit[0] + lit[1] + lit[2], 120) << lit[0] << "," << lit[1] << "," << lit[2];
  // A scene that has an environment keeps it.
  engine->ensureLight();
  EXPECT_EQ(scene()->scene()->environment, env);
}

TEST_F(SceneBackground, ARebuiltNodeUpdatesItsSceneInstance) {
  Json attrs = Json::object();
  attrs["Scenegraph[0]#usage"] = "Block";
  attrs["Scenegraph[0]#type"] = "Group";
  attrs["Scenegraph[0]#id"] = "b00000000000";
  loadItem(makeScene(attrs));
  SceneInstance* instance = scene();
  ASSERT_NE(instance, nullptr);
  SceneGraph* graph = engine->mainSceneGraphCollection().primarySceneGraph();
  ASSERT_TRUE(graph && graph->root());
  int objectUpdates = 0, contentUpdates = 0;
  instance->on("item:objectUpdated", [&](ItemInstance&) { ++objectUpdates; });
  engine->eventBus().on<ItemContentUpdated>(
      [&](const ItemContentUpdated& e) {
        if (e.item == instance) ++contentUpdates;
      },
      this);
  SgItem* node = graph->findItemByBlockId("b00000000000").node;
  ASSERT_NE(node, nullptr);
  run(node->recreate(true));
  EXPECT_GE(objectUpdates, 1);
  EXPECT_GE(contentUpdates, 1);
  // Another scene's rebuild is not this instance's business.
  objectUpdates = 0;
  engine->eventBus().emit("scene:updated", std::make_shared<render::Scene>(), node);
  EXPECT_EQ(objectUpdates, 0);
  engine->eventBus().offByOwner(ItemContentUpdated::name, this);
}

}  // namespace
}  // namespace q::engine
