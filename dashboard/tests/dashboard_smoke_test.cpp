// The real quillora-studio under --offscreen, signed in by a parent process
// through --embedded's accessToken message: it answers "ready" on stdout,
// shows the dashboard with a game of the real local service, and saves a
// screenshot of it to the build folder.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "core/event_loop.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "platform/api_client.hpp"
#include "platform/event_bus.hpp"
#include "server/platform_service.hpp"

namespace fs = std::filesystem;

namespace q {
namespace {

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string idOf(const Json& j) { return j.is_string() ? j.get<std::string>() : j.value("_id", ""); }

TEST(DashboardSmoke, EmbeddedSignInShowsTheDashboard) {
  log::setStderrEnabled(false);
  const char* base = std::getenv("Q_TEST_OUTPUT_DIR");
  const fs::path out = fs::path(base ? base : "/tmp") / "dashboard";
  const fs::path dir = out / ("smoke-" + ids::randomHex(8));
  fs::create_directories(dir / "service");
  server::ServiceConfig cfg;
  cfg.dataDir = dir / "service";
  cfg.port = 0;
  server::PlatformService service(cfg);
  service.start();
  server::addUser(cfg.dataDir, {"alice", "correct horse", "Alice", false, std::nullopt});
  const std::string url = "http://127.0.0.1:" + std::to_string(service.port());

  // A signed-in client prepares a game the dashboard must show.
  EventLoop loop;
  RealClock clock(loop.executor());
  EventBus bus(loop.executor());
  ApiClientOptions o;
  o.environment = "local";
  ApiClient api(loop.executor(), clock, bus, o);
  api.setApiBaseUrl(url);
  loop.runTask(api.login2FA("alice", "correct horse"));
  std::string token = loop.runTask(api.confirm2FA("alice", server::newestOutboxCode(cfg.dataDir, "alice").value_or("")));
  api.setAccessToken(token);
  std::string home = idOf(loop.runTask(api.getHomeFolder()));
  std::string games = idOf(loop.runTask(api.createFolder(Json{{"name", "games"}, {"parent", home}})));
  std::string castle = idOf(loop.runTask(api.createFolder(Json{{"name", "Castle"}, {"parent", games}})));
  loop.runTask(api.createItem(Json{{"name", "Main"}, {"type", "Project"}, {"folder", castle}, {"flags", {"original"}}}));
  loop.runTask(api.createFolder(Json{{"name", "Levels"}, {"parent", games}}));

  const fs::path shot = out / "dashboard.png";
  fs::remove(shot);
  const fs::path script = dir / "script.txt";
  std::ofstream(script) << "waitfor Dashboard/Content/Items/grid/" << castle << " 900\n"
                        << "wait 5\n"
                        << "screenshot " << shot.string() << "\n"
                        << "wait 2\n";
  const fs::path stdoutFile = dir / "stdout.txt";
  const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY " +
                              std::string(std::getenv("Q_BIN_DIR") ? std::getenv("Q_BIN_DIR") : "build/bin") +
                              "/quillora-studio --offscreen --embedded --script " + script.string() + " --api-url " + url + " --data-dir " +
                              (dir / "studio").string() + " > " + stdoutFile.string() + " 2> " +
                              (dir / "stderr.txt").string();
  FILE* child = popen(command.c_str(), "w");
  ASSERT_NE(child, nullptr);
  std::string messages = R"({"type":"parentOrigin","data":"app://launcher"})" "\n" R"({"type":"accessToken","data":")" +
                         token + "\"}\n";
  std::fputs(messages.c_str(), child);
  std::fflush(child);
  int status = pclose(child);
  const std::string stdoutText = readFile(stdoutFile);
  const std::string stderrText = readFile(dir / "stderr.txt");
  ASSERT_TRUE(WIFEXITED(status)) << stderrText;
  EXPECT_EQ(WEXITSTATUS(status), 0) << stderrText;
  // stdout carries only the messages: the first is "ready".
  EXPECT_EQ(stdoutText.substr(0, stdoutText.find('\n')), R"({"data":null,"type":"ready"})") << stdoutText;
  // The token itself is never logged.
  EXPECT_EQ(stderrText.find(token), std::string::npos);
  EXPECT_NE(stderrText.find("[MSG] Access token set."), std::string::npos) << stderrText;
  ASSERT_TRUE(fs::exists(shot)) << stderrText;
  EXPECT_GT(fs::file_size(shot), 10000u);

  service.stop();
  fs::remove_all(dir);
  log::setStderrEnabled(true);
}

}  // namespace
}  // namespace q
