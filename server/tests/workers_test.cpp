// The service on a worker pool it does not own, as in the studio, where the
// texture cache decodes on the same threads.
#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "core/worker_pool.hpp"
#include "server/tests/harness.hpp"

namespace qt {
namespace {

class SharedWorkersTest : public ServiceTest {
 protected:
  void configure(q::server::ServiceConfig& config) override { config.workers = &workers; }

  static std::string fixture(const std::string& name) {
    const char* src = std::getenv("Q_SOURCE_DIR");
    std::ifstream in(fs::path(src ? src : ".") / "server/tests/fixtures" / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // Constructed before the service starts and destroyed after it stops.
  q::WorkerPool workers{2};
};

TEST_F(SharedWorkersTest, SlowRoutesAndPreviewsRunThereAndStoppingLeavesThePoolToOthers) {
  q::WorkerPool::Group other(workers);
  auto a = account("alice");
  auto& c = *a.client;
  std::string id = c.upload("item/uploadAndCreate/" + a.home, "g.png", fixture("gradient-300x150.png"), "image/png").data();
  ASSERT_FALSE(id.empty());
  Json attachments;
  for (int i = 0; i < 200 && attachments.size() < 6; ++i) {
    attachments = c.get("item/" + id).data().value("attachments", Json::array());
    if (attachments.size() < 6) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(attachments.size(), 6u);

  service->stop();
  std::promise<void> ran;
  other.post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the service's stop took the shared workers down";

  // A service started again on the same workers serves slow routes.
  auto again = std::make_unique<q::server::PlatformService>([&] {
    q::server::ServiceConfig config;
    config.dataDir = dir;
    config.port = 0;
    config.workers = &workers;
    return config;
  }());
  again->start();
  service = again.get();
  EXPECT_NE(signIn("alice"), "");
  again->stop();
}

}  // namespace
}  // namespace qt
