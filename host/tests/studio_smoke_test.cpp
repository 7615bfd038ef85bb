// Runs the real quillora-studio program offscreen and looks at what it drew.
#include <gtest/gtest.h>
#include <stb_image.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "testsupport/scratch.hpp"

namespace fs = std::filesystem;

namespace {

// Q_BIN_DIR overrides where the binary is found. The default is relative, so it depends on the
// directory the tests run from.
std::string binDir() {
  const char* d = std::getenv("Q_BIN_DIR");
  return d ? d : "build/bin";
}

fs::path outputDir() { return q::testing::outputDir("host"); }

struct ProcessResult {
  int status;
  std::string output;
};

// stderr is merged into the output. The status is -1 when the pipe cannot be opened or the child
// did not exit normally, for example when it was killed by a signal.
ProcessResult run(const std::string& command) {
  ProcessResult r{-1, {}};
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return r;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe)) r.output += buf;
  int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

struct Image {
  int w = 0, h = 0;
  unsigned char* px = nullptr;
  ~Image() { stbi_image_free(px); }
  // Pixels are 4 bytes each because the image is loaded with 4 channels. In a 1600-wide image,
  // pixel (2, 1) starts at byte (1600 + 2) * 4 = 6408.
  const unsigned char* at(int x, int y) const { return px + (static_cast<std::size_t>(y) * w + x) * 4; }
};

}  // namespace

TEST(StudioSmoke, OffscreenRunDrawsTheThemedLoginPage) {
  fs::path shot = outputDir() / "login.png";
  // The old screenshot is removed so the checks below can only pass on a file written by this run.
  fs::remove(shot);
  fs::path data = outputDir() / "data";
  // Unsetting both display variables makes the run rely on --offscreen alone. The route is a
  // 24-hex-digit id path, and it still ends on the login page.
  ProcessResult r = run("env -u DISPLAY -u WAYLAND_DISPLAY " + binDir() + "/quillora-studio --offscreen --frames 3 --route /0123456789abcdef01234567 --screenshot " +
              shot.string() + " --data-dir " + data.string());
  ASSERT_EQ(r.status, 0) << r.output;
  // Desktop mode without a session ends on the login page whatever the start.
  EXPECT_NE(r.output.find("Desktop mode: true"), std::string::npos) << r.output;

  Image img;
  img.px = stbi_load(shot.string().c_str(), &img.w, &img.h, nullptr, 4);
  ASSERT_NE(img.px, nullptr);
  EXPECT_EQ(img.w, 1600);
  EXPECT_EQ(img.h, 1000);
  // Dark theme background in a corner.
  const unsigned char* corner = img.at(img.w - 5, img.h - 5);
  // The three colour channels must sum to under 60 to count as dark.
  EXPECT_LT(corner[0] + corner[1] + corner[2], 60);
  // The logo's gold in the toolbar's left end (dimmed by the always-open
  // sign-in dialog, so judged by hue).
  int gold = 0;
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 80; ++x) {
      const unsigned char* p = img.at(x, y);
      // Red and green must clearly exceed blue and be above a small floor: (120, 90, 20) counts,
      // because 120 > 60 and 90 > 40.
      if (p[0] > 50 && p[1] > 35 && p[0] > 3 * p[2] && p[1] > 2 * p[2]) ++gold;
    }
  }
  // More than 300 of the 80 × 64 = 5120 pixels searched must look gold.
  EXPECT_GT(gold, 300);
}

// Clicks through the sign-in page with a UI script: refused empty fields,
// typing, the password's eye; then a screenshot of the filled page.
TEST(StudioSmoke, UiScriptDrivesTheLoginPage) {
  fs::path dir = outputDir();
  fs::path shot = dir / "login-filled.png";
  fs::remove(shot);
  fs::path script = dir / "login.script";
  {
    std::ofstream out(script);
    // The clicked button must be refused with the field messages. The 13-character password must
    // show as 13 asterisks until the eye button reveals it.
    out << "waitfor Login/login\n"
           "click Login/Login\n"
           "expect Login/message = Email and Password can't be null.\n"
           "expect Login/password/rule = Required.\n"
           "type Login/login alice@quillora.example\n"
           "type Login/password correct horse\n"
           "expect Login/password = *************\n"
           "click Login/password/eye\n"
           "expect Login/password = correct horse\n"
           "screenshot " << shot.string() << "\n";
  }
  ProcessResult r = run("env -u DISPLAY -u WAYLAND_DISPLAY Q_UI_SCRIPT=" + script.string() + " " + binDir() +
                        "/quillora-studio --offscreen --no-local-service --route /login --data-dir " +
                        (dir / "data-script").string());
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(fs::exists(shot));

  // A script that expects what is not there fails the run and says why.
  {
    std::ofstream out(script);
    // The second script reuses the same file and data directory, and it expects an element that
    // does not exist.
    out << "waitfor Login/login\nexpect Login/nothing\n";
  }
  r = run("env -u DISPLAY -u WAYLAND_DISPLAY Q_UI_SCRIPT=" + script.string() + " " + binDir() +
          "/quillora-studio --offscreen --no-local-service --route /login --data-dir " + (dir / "data-script").string());
  // A failed expectation must end the run with status 1 and name the missing element in the
  // output.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("Login/nothing"), std::string::npos) << r.output;
}

TEST(StudioSmoke, WithoutADisplayItSaysSoAndNamesTheWayOut) {
  // SDL_VIDEODRIVER is unset as well and --offscreen is not given, so the program has no way to
  // draw.
  ProcessResult r = run("env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER " + binDir() + "/quillora-studio --frames 1");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("xvfb-run"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("--offscreen"), std::string::npos) << r.output;
}

TEST(StudioSmoke, BadArgumentsAreRefusedWithUsage) {
  ProcessResult r = run(binDir() + "/quillora-studio --frames nope");
  // Status 2 is used for bad arguments, and the usage text must be printed with it.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.output.find("Usage:"), std::string::npos);
  ProcessResult h = run(binDir() + "/quillora-studio --help");
  EXPECT_EQ(h.status, 0);
  for (const char* text : {"--screenshot", "--local-port", "--version", "127.0.0.1:8081", "(default: "}) {
    EXPECT_NE(h.output.find(text), std::string::npos) << text << "\n" << h.output;
  }
  ProcessResult v = run(binDir() + "/quillora-studio --version");
  EXPECT_EQ(v.status, 0);
  // Matching at position 0 checks that the output begins with the program name.
  EXPECT_EQ(v.output.rfind("quillora-studio ", 0), 0u) << v.output;
  // Port 0 is refused as a bad argument.
  EXPECT_EQ(run(binDir() + "/quillora-studio --local-port 0").status, 2);
}
