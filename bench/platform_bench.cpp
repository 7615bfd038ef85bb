// What the platform client costs on top of the transport: the same small
// authenticated GET against the real local service, once through
// ApiClient::execute (headers, envelope, progress, long-running record)
// and once as a bare Beast request, both as coroutines on one loop and over
// one kept-alive connection each. Goal: execute within 20 % of the bare
// request.
#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <memory>

#include "core/asio.hpp"
#include "core/clock.hpp"
#include "core/event_loop.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "platform/api_client.hpp"
#include "platform/event_bus.hpp"
#include "server/platform_service.hpp"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

struct Service {
  std::filesystem::path dir;
  std::unique_ptr<q::server::PlatformService> service;
  std::string token;
  Service() {
    q::log::setStderrEnabled(false);
    dir = std::filesystem::temp_directory_path() / ("platform-bench-" + q::ids::randomHex(8));
    q::server::ServiceConfig cfg;
    cfg.dataDir = dir;
    cfg.port = 0;
    service = std::make_unique<q::server::PlatformService>(cfg);
    service->start();
    q::server::addUser(dir, {"bench", "bench password", "Bench", false, std::nullopt});
    token = q::server::createApiToken(dir, "bench");
  }
  ~Service() {
    service->stop();
    std::filesystem::remove_all(dir);
  }
};

Service& service() {
  static Service s;
  return s;
}

const char* kTarget = "/api/auth/me";

// The bare request: one persistent stream, write, read.
struct Bare {
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  explicit Bare(q::Executor ex) : stream(ex) {}
};

q::Task<int> bareGet(Bare* bare, const std::string* token) {
  http::request<http::empty_body> req(http::verb::get, kTarget, 11);
  req.set(http::field::host, "127.0.0.1");
  req.set("x-api-token", *token);
  req.set(http::field::accept, "application/json, */*");
  co_await http::async_write(bare->stream, req, boost::asio::use_awaitable);
  http::response<http::string_body> res;
  co_await http::async_read(bare->stream, bare->buffer, res, boost::asio::use_awaitable);
  auto doc = q::parseJson(res.body());
  co_return doc ? res.result_int() : 0;
}

void BM_BareBeastGet(benchmark::State& state) {
  Service& s = service();
  q::EventLoop loop;
  Bare bare(loop.executor());
  bare.stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), s.service->port()));
  for (auto _ : state) {
    int status = loop.runTask(bareGet(&bare, &s.token));
    if (status != 200) state.SkipWithError("request failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareBeastGet)->UseRealTime();

void BM_ApiClientExecuteGet(benchmark::State& state) {
  Service& s = service();
  q::EventLoop loop;
  q::RealClock clock(loop.executor());
  q::EventBus bus(loop.executor());
  q::ApiClientOptions o;
  o.environment = "local";
  o.apiToken = s.token;
  q::ApiClient api(loop.executor(), clock, bus, o);
  api.setApiBaseUrl("http://127.0.0.1:" + std::to_string(s.service->port()));
  for (auto _ : state) {
    q::ApiResult r = loop.runTask(api.execute("get", kTarget));
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ApiClientExecuteGet)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
