// quillora-player end to end: scenes built through the real local service's
// REST API, played offscreen by the real program for three frames; the
// screenshot's pixels and the program's exit code and output are checked.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "engine/loaders/loaders.hpp"
#include "formats/package_file.hpp"
#include "runtime/tests/run_player.hpp"
#include "testsupport/local_service.hpp"
#include "testsupport/scratch.hpp"

namespace q::runtime {
namespace {

struct Rgb {
  int r, g, b;
};

class PlayerEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    client = std::make_unique<testing::ServiceClient>(service);
    Json home = client->loop.runTask(client->api->getHomeFolder());
    homeId = home.is_string() ? home.get<std::string>() : home.value("_id", std::string());
  }

  // A Scene item with these stored attributes, made through the REST API.
  std::string makeScene(const std::string& name, Json attributes) {
    Json record = Json::object();
    record["name"] = name;
    record["type"] = "Scene";
    record["folder"] = homeId;
    Json created = client->loop.runTask(client->api->createItem(record));
    std::string id = created.is_string() ? created.get<std::string>() : created.value("_id", std::string());
    Json change = Json::object();
    change["_id"] = id;
    change["attributes"] = std::move(attributes);
    client->loop.runTask(client->api->updateItem(change));
    return id;
  }

  RunResult play(const std::string& itemId, const std::filesystem::path& shot) {
    return runPlayer({"--api-url", service.url(), "--token", client->token, "--offscreen", "--frames", "3",
                      "--width", "160", "--height", "120", "--screenshot", shot.string(), "--data-dir",
                      (dir.path() / "data").string(), "--timeout", "60", itemId},
                     dir.path());
  }

  static Rgb pixel(const loaders::ImageData& img, int x, int y) {
    const auto* p = &img.pixels[(static_cast<size_t>(y) * img.width + x) * img.channels];
    return {p[0], p[1], p[2]};
  }

  loaders::ImageData readPng(const std::filesystem::path& p) {
    std::string bytes = slurp(p);
    auto img = loaders::loadImage(std::as_bytes(std::span(bytes.data(), bytes.size())), "shot.png");
    EXPECT_TRUE(img.ok()) << img.error;
    return img.ok() ? *img : loaders::ImageData{};
  }

  testing::LocalService service;
  std::unique_ptr<testing::ServiceClient> client;
  std::string homeId;
  q::testing::ScratchDir dir{"player"};
};

Json transform(double x, double y, double z, double scale = 1) {
  Json t = Json::object();
  t["position"] = Json{{"x", x}, {"y", y}, {"z", z}};
  t["rotation"] = Json{{"w", 1}, {"x", 0}, {"y", 0}, {"z", 0}};
  t["scale"] = Json{{"x", scale}, {"y", scale}, {"z", scale}};
  return t;
}

// Block i under the scene's root block (a Group at Scenegraph[0]).
void block(Json& a, int i, const std::string& type, const std::string& id) {
  if (!a.contains("Scenegraph[0]#type")) {
    a["Scenegraph[0]#usage"] = "Block";
    a["Scenegraph[0]#type"] = "Group";
    a["Scenegraph[0]#id"] = "b00000000000";
  }
  const std::string k = "Scenegraph[0][" + std::to_string(i) + "]";
  a[k + "#usage"] = "Block";
  a[k + "#type"] = type;
  a[k + "#id"] = id;
}

TEST_F(PlayerEndToEnd, ScenesPlayAndDraw) {
  // A coloured background and nothing else: the whole frame is that colour.
  Json bg = Json::object();
  bg["BackgroundMode"] = "Color";
  bg["BackgroundColor"] = Json{{"r", 255}, {"g", 0}, {"b", 0}, {"a", 255}};
  const std::string plain = makeScene("Red", bg);

  // A lit box in the middle of the same background: the view is centred on it.
  Json lit = bg;
  block(lit, 0, "Box", "b00000000001");
  lit["Scenegraph[0][0]->Name"] = "Crate";
  lit["Scenegraph[0][0]->Transform"] = transform(0, 0, 0);
  block(lit, 1, "Lightsource", "b00000000002");
  lit["Scenegraph[0][1]->Type"] = "Ambient";
  lit["Scenegraph[0][1]->Intensity"] = 3;
  lit["Scenegraph[0][1]->Transform"] = transform(3, 3, 3);
  const std::string boxed = makeScene("Box", lit);

  // The main camera looks away from the box: only the background shows.
  Json away = lit;
  away["CameraMode"] = "Main camera";
  block(away, 2, "Camera", "b00000000003");
  away["Scenegraph[0][2]->Active"] = true;
  away["Scenegraph[0][2]->Transform"] = transform(0, 0, -50);  // looking down -z, away from the box
  const std::string camera = makeScene("Camera", away);

  struct Case {
    const char* what;
    std::string id;
    bool boxInCentre;
  };
  const Case cases[] = {{"background only", plain, false}, {"lit box", boxed, true}, {"camera away", camera, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto shot = dir.path() / (std::string(c.what) + ".png");
    RunResult r = play(c.id, shot);
    ASSERT_EQ(r.code, 0) << r.err;
    auto img = readPng(shot);
    ASSERT_EQ(img.width, 160);
    ASSERT_EQ(img.height, 120);
    if (!c.boxInCentre) {
      // The standard view stands close to the content, so only empty views show background everywhere.
      Rgb corner = pixel(img, 2, 2);
      EXPECT_GT(corner.r, 200);
      EXPECT_LT(corner.g, 40);
      EXPECT_LT(corner.b, 40);
    }
    Rgb centre = pixel(img, 80, 60);
    bool isBackground = centre.r > 200 && centre.g < 40 && centre.b < 40;
    EXPECT_EQ(!isBackground, c.boxInCentre) << centre.r << "," << centre.g << "," << centre.b << "\n" << r.err;
  }
}

TEST_F(PlayerEndToEnd, PackageFilePlaysWithoutService) {
  Json attrs = Json::object();
  attrs["BackgroundMode"] = "Color";
  attrs["BackgroundColor"] = Json{{"r", 0}, {"g", 0}, {"b", 255}, {"a", 255}};
  block(attrs, 0, "Box", "b00000000001");
  attrs["Scenegraph[0][0]->Transform"] = transform(0, 0, 0);
  Json scene = Json::object();
  scene["_id"] = "scene1";
  scene["name"] = "Packed";
  scene["type"] = "Scene";
  scene["attributes"] = std::move(attrs);
  scene["links"] = Json::array();
  formats::PackageWriter writer;
  writer.setRoot("scene1");
  writer.items()["scene1"] = std::move(scene);
  const auto file = dir.path() / "game.qpkg";
  {
    std::ofstream out(file, std::ios::binary);
    out << writer.finish();
  }
  const auto shot = dir.path() / "packed.png";
  RunResult r = runPlayer({"--offscreen", "--frames", "3", "--width", "160", "--height", "120", "--screenshot",
                           shot.string(), "--data-dir", (dir.path() / "data").string(), file.string()},
                          dir.path());
  ASSERT_EQ(r.code, 0) << r.err;
  auto img = readPng(shot);
  ASSERT_EQ(img.width, 160);
  Rgb centre = pixel(img, 80, 60);
  EXPECT_FALSE(centre.b > 200 && centre.r < 40 && centre.g < 40) << "the box is missing: " << r.err;

  // A damaged file: one line, no crash.
  {
    std::ofstream out(dir.path() / "broken.qpkg", std::ios::binary);
    out << "QPKG not really";
  }
  r = runPlayer({"--offscreen", "--frames", "1", "--log-level", "error", (dir.path() / "broken.qpkg").string()},
                dir.path());
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("quillora-player: cannot run package"), std::string::npos) << r.err;
}

TEST_F(PlayerEndToEnd, FailuresEndWithOneLine) {
  const std::string scene = makeScene("Empty", Json::object());
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
    const char* says;
  };
  const std::string url = service.url();
  const Case cases[] = {
      {"wrong id", {"--api-url", url, "--token", client->token, "--offscreen", "--frames", "1", "5c00000000000000000000ff"},
       1, "cannot run item 5c00000000000000000000ff"},
      {"bad token", {"--api-url", url, "--token", "not-a-token", "--offscreen", "--frames", "1", scene}, 1,
       "cannot run item"},
      {"unreachable service",
       {"--api-url", "http://127.0.0.1:1", "--token", client->token, "--offscreen", "--frames", "1", scene}, 1,
       "cannot run item"},
      {"missing package file", {"--offscreen", "--frames", "1", "game.qpkg"}, 1, "no package file at game.qpkg"},
      {"usage", {"--frames", "0", scene}, 2, "--frames needs a positive number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    args.push_back("--data-dir");
    args.push_back((dir.path() / "data").string());
    args.push_back("--log-level");
    args.push_back("error");
    RunResult r = runPlayer(args, dir.path());
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // Exactly one line of our own on stderr, nothing on stdout.
    std::size_t ours = 0;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);)
      if (line.find("quillora-player: ") == 0) ++ours;
    EXPECT_EQ(ours, 1u) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
}

}  // namespace
}  // namespace q::runtime
