// Deep-cloning a game of 1,000 linked items as a job, against what the
// service needs anyway for the same work: one recursive read of the game
// (aggregaterecursive) plus writing 1,000 items (a shallow item/copy of
// every item in one request). Both go over loopback HTTP, each into a fresh
// folder; the job is polled every 2 ms, as a client would poll it.
// Target: BM_DeepCloneJob at most 2x BM_ReadAndWriteBaseline.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <memory>
#include <thread>

#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "server/crypto.hpp"
#include "server/platform_service.hpp"

namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;
using q::Json;

class Conn {
 public:
  Conn(std::uint16_t port, std::string token) : stream_(ioc_), token_(std::move(token)) {
    stream_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  }
  Json call(http::verb verb, const std::string& target, const Json& body = Json()) {
    http::request<http::string_body> req(verb, target, 11);
    req.set(http::field::host, "127.0.0.1");
    if (!token_.empty()) req.set("x-access-token", token_);
    if (!body.is_null()) {
      req.set(http::field::content_type, "application/json");
      req.body() = body.dump();
    }
    req.prepare_payload();
    http::write(stream_, req);
    http::response<http::string_body> res;
    http::read(stream_, buffer_, res);
    return q::parseJson(res.body()).value_or(Json()).value("data", Json());
  }
  void setToken(std::string token) { token_ = std::move(token); }

 private:
  boost::asio::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::string token_;
};

struct Fixture {
  fs::path dir;
  std::unique_ptr<q::server::PlatformService> service;
  std::unique_ptr<Conn> conn;
  std::string home, gameId;
  Json allIds = Json::array();
  int folders = 0;

  Fixture() {
    q::log::setStderrEnabled(false);
    q::server::crypto::useMinimalPasswordCost(true);
    dir = fs::temp_directory_path() / ("jobs-bench-" + q::ids::randomHex(8));
    q::server::addUser(dir, {"bench", "pw", "", false, {}});
    q::server::ServiceConfig config;
    config.dataDir = dir;
    config.port = 0;
    service = std::make_unique<q::server::PlatformService>(config);
    service->start();
    conn = std::make_unique<Conn>(service->port(), "");
    conn->call(http::verb::post, "/api/auth/login2fa", {{"account", "bench"}, {"password", "pw"}});
    auto code = q::server::newestOutboxCode(dir, "bench").value_or("");
    conn->setToken(conn->call(http::verb::post, "/api/auth/confirm2fa", {{"account", "bench"}, {"code", code}}));
    home = conn->call(http::verb::get, "/api/auth/homefolder")["_id"];
    std::string folder = conn->call(http::verb::post, "/api/folder", {{"name", "game"}, {"parent", home}});
    // 998 assets, one scene linking them all, one project linking the scene.
    Json links = Json::array();
    for (int i = 0; i < 998; ++i) {
      Json body = {{"name", "asset" + std::to_string(i)}, {"type", i % 2 ? "Material" : "Mesh"}, {"folder", folder},
                   {"attributes", {{"Pivot", {{"x", i}, {"y", 0}, {"z", 0}}}}}};
      std::string id = conn->call(http::verb::post, "/api/item", body);
      links.push_back({{"to", id}, {"usage", "Scenegraph[" + std::to_string(i) + "]->Mesh"}});
      allIds.push_back(id);
    }
    std::string scene = conn->call(http::verb::post, "/api/item",
                                   {{"name", "scene"}, {"type", "Scene"}, {"folder", folder}, {"links", links}});
    gameId = conn->call(http::verb::post, "/api/item",
                        {{"name", "Main"}, {"type", "Project"}, {"folder", folder},
                         {"links", {{{"to", scene}, {"usage", "Scenes[0]->Scene"}}}}});
    allIds.push_back(scene);
    allIds.push_back(gameId);
  }
  ~Fixture() {
    conn.reset();
    service->stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string freshFolder() {
    return conn->call(http::verb::post, "/api/folder", {{"name", "copy" + std::to_string(folders++)}, {"parent", home}});
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ReadAndWriteBaseline(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::string dest = f.freshFolder();
    Json read = f.conn->call(http::verb::get, "/api/item/aggregaterecursive/" + f.gameId + "?noFields");
    Json copied = f.conn->call(http::verb::post, "/api/item/copy", {{"sourceItemIds", f.allIds}, {"destFolderId", dest}});
    if (read.size() != 1000 || copied.size() != 1000) state.SkipWithError("baseline failed");
  }
}
BENCHMARK(BM_ReadAndWriteBaseline)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DeepCloneJob(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::string dest = f.freshFolder();
    std::string job = f.conn->call(
        http::verb::post, "/api/job",
        {{"type", "JS:CloneItem"},
         {"elements", {{{"_id", f.gameId}, {"isFolder", false}}}},
         {"parameters", {{{"name", "Deep Clone"}, {"value", true}}, {{"name", "Destination Folder"}, {"value", dest}}}}});
    Json record;
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      record = f.conn->call(http::verb::get, "/api/job/state/" + job);
    } while (record.value("state", 0) < 2);
    if (record.value("state", 0) != 3) state.SkipWithError("clone failed");
  }
}
BENCHMARK(BM_DeepCloneJob)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
