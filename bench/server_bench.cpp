// Throughput of the local platform service, measured over real loopback
// HTTP/1.1 keep-alive connections:
// - BM_Get404Baseline: a request the HTTP layer answers without routing,
//   signing in or touching storage (the floor of the transport);
// - BM_GetItem: a small authenticated GET of one item;
// - BM_AggregateRecursive: a game of 1,000 linked items in one answer,
//   against BM_AggregateSingle (the same call on one item).
// Goals: BM_GetItem >= 20,000/s with two client threads; aggregate of the
// 1,000-item game under 50 ms.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/asio.hpp"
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
  explicit Conn(std::uint16_t port) : stream_(ioc_) {
    stream_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  }
  std::pair<int, std::string> request(http::verb verb, const std::string& target, const std::string& token,
                                      const std::string& body = {}) {
    http::request<http::string_body> req(verb, target, 11);
    req.set(http::field::host, "127.0.0.1");
    if (!token.empty()) req.set("x-access-token", token);
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    http::write(stream_, req);
    http::response<http::string_body> res;
    http::read(stream_, buffer_, res);
    return {res.result_int(), std::move(res.body())};
  }

 private:
  boost::asio::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

std::string data(const std::string& body) {
  auto j = q::parseJson(body);
  return j && (*j)["data"].is_string() ? (*j)["data"].get<std::string>() : std::string();
}

struct Fixture {
  fs::path dir;
  std::unique_ptr<q::server::PlatformService> service;
  std::string token, itemId, gameId;

  Fixture() {
    q::log::setStderrEnabled(false);
    q::server::crypto::useMinimalPasswordCost(true);
    dir = fs::temp_directory_path() / ("server-bench-" + q::ids::randomHex(8));
    q::server::addUser(dir, {"bench", "pw", "", false, {}});
    q::server::ServiceConfig config;
    config.dataDir = dir;
    config.port = 0;
    service = std::make_unique<q::server::PlatformService>(config);
    service->start();
    Conn c(service->port());
    c.request(http::verb::post, "/api/auth/login2fa", "", R"({"account":"bench","password":"pw"})");
    auto code = q::server::newestOutboxCode(dir, "bench").value_or("");
    token = data(c.request(http::verb::post, "/api/auth/confirm2fa", "",
                           Json{{"account", "bench"}, {"code", code}}.dump()).second);
    auto home = q::parseJson(c.request(http::verb::get, "/api/auth/homefolder", token).second);
    std::string homeId = (*home)["data"]["_id"];
    std::string folder = data(c.request(http::verb::post, "/api/folder", token,
                                         Json{{"name", "game"}, {"parent", homeId}}.dump()).second);
    // 998 assets, one scene linking them all, one project linking the scene.
    Json links = Json::array();
    for (int i = 0; i < 998; ++i) {
      Json body = {{"name", "asset" + std::to_string(i)}, {"type", i % 2 ? "Material" : "Mesh"}, {"folder", folder},
                   {"attributes", {{"Pivot", {{"x", i}, {"y", 0}, {"z", 0}}}}}};
      std::string id = data(c.request(http::verb::post, "/api/item", token, body.dump()).second);
      links.push_back({{"to", id}, {"usage", "Scenegraph[" + std::to_string(i) + "]->Mesh"}});
    }
    std::string scene = data(c.request(http::verb::post, "/api/item", token,
                                       Json{{"name", "scene"}, {"type", "Scene"}, {"folder", folder}, {"links", links}}.dump())
                                 .second);
    gameId = data(c.request(http::verb::post, "/api/item", token,
                            Json{{"name", "Main"}, {"type", "Project"}, {"folder", folder},
                                 {"links", {{{"to", scene}, {"usage", "Scenes[0]->Scene"}}}}}
                                .dump())
                      .second);
    itemId = links[0]["to"];
  }
  ~Fixture() {
    service->stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// CPU time of the whole process (service and clients): on a machine that
// others are loading, this moves far less than the wall-clock rate, and
// 2 cores / cpu_us is about the rate on the idle 2-core machine.
double processCpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

void runGets(benchmark::State& state, const std::string& target, bool signedIn) {
  auto& f = fixture();
  Conn c(f.service->port());
  std::string token = signedIn ? f.token : "";
  double cpuStart = processCpuMicros();
  for (auto _ : state) {
    auto r = c.request(http::verb::get, target, token);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["cpu_us"] = (processCpuMicros() - cpuStart) / static_cast<double>(state.iterations() * state.threads());
  }
}

void BM_Get404Baseline(benchmark::State& state) { runGets(state, "/nothing", false); }
void BM_GetItem(benchmark::State& state) { runGets(state, "/api/item/" + fixture().itemId, true); }
void BM_AggregateSingle(benchmark::State& state) {
  runGets(state, "/api/item/aggregaterecursive/" + fixture().itemId + "?noFields", true);
}
void BM_AggregateRecursive(benchmark::State& state) {
  auto& f = fixture();
  Conn c(f.service->port());
  std::size_t items = 0;
  double cpuStart = processCpuMicros();
  for (auto _ : state) {
    auto r = c.request(http::verb::get, "/api/item/aggregaterecursive/" + f.gameId + "?noFields", f.token);
    if (r.first != 200) state.SkipWithError("aggregate failed");
    items = q::parseJson(r.second).value_or(Json())["data"].size();
  }
  state.counters["items"] = static_cast<double>(items);
  state.counters["cpu_ms"] = (processCpuMicros() - cpuStart) / 1e3 / static_cast<double>(state.iterations());
}

BENCHMARK(BM_Get404Baseline)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_GetItem)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_AggregateSingle)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AggregateRecursive)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
