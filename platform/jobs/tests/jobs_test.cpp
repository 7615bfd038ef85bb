// The job manager's polling on a virtual clock against a scripted platform,
// and the texts the publisher and the exporter fail with.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/event_loop.hpp"
#include "platform/api_client.hpp"
#include "platform/event_bus.hpp"
#include "platform/jobs/job_manager.hpp"
#include "platform/jobs/publisher.hpp"
#include "platform/tests/scripted_server.hpp"
#include "testsupport/log_capture.hpp"

namespace q {
namespace {

using testing::ScriptedServer;

// Wraps already-encoded JSON text in a status-200 success envelope, so a string answer must be
// passed with its quotes, as in R"("job-1")".
std::string ok(const std::string& data) { return ScriptedServer::json(200, R"({"result":"success","data":)" + data + "}"); }

// Each fixture couples three things: a ScriptedServer that answers requests with the replies
// pushed to it, a VirtualClock that only moves on advance(), and a real event loop that carries
// the HTTP exchange.
class JobsOnVirtualClock : public ::testing::Test {
  // Public: the case tables reach them through the fixture.
 public:
  void SetUp() override {
    ApiClientOptions o;
    o.environment = "local";
    api = std::make_unique<ApiClient>(loop.executor(), clock, bus, o);
    api->setApiBaseUrl(server.url());
    api->setAccessToken(std::string("token"));
    // The JobManager is given the same virtual clock, so its waits between state reads are counted
    // in virtual time and never elapse on their own.
    jobs = std::make_unique<JobManager>(*api, clock);
  }
  void TearDown() override {
    // The manager is reset before the client because it was built on a reference to *api.
    jobs.reset();
    api.reset();
  }

  // Runs the loop (real time, for the HTTP exchange) until the condition holds.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // An io_context that ran out of work stays stopped, and later run calls return at once until
      // restart(), so the loop is revived before each slice.
      if (loop.context().stopped()) loop.context().restart();
      loop.context().run_one_for(std::chrono::milliseconds(5));
    }
    return done();
  }
  // Moves virtual time on until the result settles.
  template <class T>
  void drive(const Pending<T>& result) {
    // Each round gives the loop up to 20 ms of real time and then moves virtual time on by one
    // second, so a result that needs at most about 200 virtual seconds of waiting settles.
    for (int i = 0; i < 200 && !result.settled(); ++i) {
      runUntil([&] { return result.settled(); }, std::chrono::milliseconds(20));
      clock.advance(1000);
    }
    ASSERT_TRUE(result.settled());
  }
  template <class T>
  Pending<T> start(Task<T> task) {
    Pending<T> result;
    // An exception rejects the result and a value resolves it; the Pending handed back is the one
    // the test watches, so the copy inside the lambda must settle the same state.
    asio::co_spawn(loop.context(), std::move(task), [result](std::exception_ptr e, T v) mutable {
      e ? result.reject(e) : result.resolve(std::move(v));
    });
    return result;
  }
  template <class T>
  std::string failureOf(const Pending<T>& result) {
    // ApiError is caught first so that its message() is returned in preference to what().
    EXPECT_TRUE(result.failed());
    try {
      std::rethrow_exception(result.error());
    } catch (const ApiError& e) {
      return e.message();
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }

  // Built on first use, after SetUp has created the client and the job manager it needs.
  ExecutableExporter& exporter() {
    if (!exporter_) exporter_ = std::make_unique<ExecutableExporter>(*api, *jobs);
    return *exporter_;
  }
  // The publisher's operations as one Json answer, keeping it alive meanwhile.
  static Task<Json> copied(std::shared_ptr<Publisher> p) {
    std::vector<std::string> ids{"a"};
    std::string game = "game";
    std::string sub = "packages";
    std::vector<CopiedItem> list = co_await p->copyItemsToProject(std::move(ids), std::move(game), std::move(sub));
    co_return Json(list.size());
  }
  static Task<Json> unpacked(std::shared_ptr<Publisher> p) {
    std::string pkg = "pkg";
    std::string game = "game";
    std::string sub = "packages";
    std::string id = co_await p->unpackToProject(std::move(pkg), std::move(game), std::move(sub));
    co_return Json(id);
  }

  ScriptedServer server;
  std::unique_ptr<ExecutableExporter> exporter_;
  EventLoop loop;
  VirtualClock clock;
  EventBus bus{loop.executor()};
  std::unique_ptr<ApiClient> api;
  std::unique_ptr<JobManager> jobs;
};

// The job is created with one POST, then read five times while in progress and once more when
// done; the reads must come after waits of 1, 2, 4, 8, 8 and 8 seconds.
TEST_F(JobsOnVirtualClock, PollsAfterOneTwoFourEightAndEightSeconds) {
  server.push(ok(R"("job-1")"));
  for (int i = 0; i < 5; ++i) server.push(ok(R"({"state":1,"progress":)" + std::to_string(10 * (i + 1)) + "}"));
  server.push(ok(R"({"state":3,"progress":100,"log":"DONE;a;b"})"));
  std::vector<double> seen;
  Json created;
  bus.on<JobCreated>([&](const JobCreated& e) { created = e.job; });
  Json parameters = jobParameters({{"Destination Folder", "f1"}});
  auto result = start(jobs->execute("JS:CloneItem", Json::array(), parameters,
                                    [&](const Json& job) { seen.push_back(job.value("progress", -1.0)); }));
  // The job appears in the list once the POST has answered with its id.
  ASSERT_TRUE(runUntil([&] { return jobs->getJobs().size() == 1; }));
  EXPECT_EQ(created, "job-1");
  EXPECT_NE(server.lastRequest().find("POST /api/job "), std::string::npos);

  // The delay doubles from 1000 ms and stays at 8000 ms from the fourth read on.
  const std::vector<double> delays{1000, 2000, 4000, 8000, 8000, 8000};
  int requests = server.requests();
  for (std::size_t i = 0; i < delays.size(); ++i) {
    const double delay = delays[i];
    ASSERT_TRUE(runUntil([&] {
      Json list = jobs->getJobs();
      // The next read is only armed once the listing shows i reads done and a timer scheduled.
      return !list.empty() && list[0]["reads"] == i && list[0]["scheduled"] == true;
    })) << "waiting for read " << i;
    EXPECT_EQ(jobs->getJobs()[0]["delay"], delay);
    // For the 4000 ms step, the clock goes to 3999 ms, and 30 ms of real loop time gives an early
    // timer the chance to fire before the request count is checked.
    clock.advance(delay - 1);
    runUntil([] { return false; }, std::chrono::milliseconds(30));
    EXPECT_EQ(server.requests(), requests) << "read before " << delay << " ms passed";
    // The final millisecond must produce exactly one state GET.
    clock.advance(1);
    ASSERT_TRUE(runUntil([&] { return server.requests() == requests + 1; })) << "no read after " << delay;
    EXPECT_NE(server.lastRequest().find("GET /api/job/state/job-1 "), std::string::npos);
    ++requests;
  }
  ASSERT_TRUE(loop.runUntil(result, std::chrono::seconds(5)));
  EXPECT_EQ(result.get()["state"], 3);
  EXPECT_EQ(result.get()["log"], "DONE;a;b");
  // The callback saw only the five in-progress answers; the finished answer is returned, not
  // reported as progress.
  EXPECT_EQ(seen, (std::vector<double>{10, 20, 30, 40, 50}));
  // A settled job is taken out of the manager's list.
  EXPECT_TRUE(jobs->getJobs().empty());
}

// A Job notice carrying the job's id makes the manager read the state at once, which the clock
// still at 0 confirms.
TEST_F(JobsOnVirtualClock, AJobNoticeReadsTheStateAtOnce) {
  server.push(ok(R"("job-7")"));
  server.push(ok(R"({"state":2,"error":"no space"})"));
  auto result = start(jobs->execute("JS:CloneFolder", Json::array(), Json::array()));
  ASSERT_TRUE(runUntil([&] { return jobs->getJobs().size() == 1; }));
  bus.emitSync(ClientElementUpdate{{{"type", "Job"}, {"id", "job-7"}, {"job", {{"state", 2}}}}});
  ASSERT_TRUE(loop.runUntil(result, std::chrono::seconds(5)));
  EXPECT_EQ(clock.nowMs(), 0);  // no delay waited out
  EXPECT_EQ(result.get()["error"], "no space");
}

// A throw from the progress callback is logged, and reading goes on until the job is done.
TEST_F(JobsOnVirtualClock, ThrowingProgressCallbackIsLoggedAndPollingGoesOn) {
  server.push(ok(R"("job-2")"));
  server.push(ok(R"({"state":1,"progress":5})"));
  server.push(ok(R"({"state":3,"log":""})"));
  testing::LogCapture logs;
  auto result = start(jobs->execute("JS:CloneItem", Json::array(), Json::array(),
                                    [](const Json&) { throw std::runtime_error("boom"); }));
  drive(result);
  EXPECT_EQ(result.get()["state"], 3);
  EXPECT_TRUE(logs.contains("Error calling progress callback: "));
  EXPECT_TRUE(logs.contains("Job is done."));
}

// Each case pushes the replies in the order its operation makes its requests; the failure text
// only has to begin with the expected message.
TEST_F(JobsOnVirtualClock, FailuresReachTheCallerWithTheirTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    std::function<Task<Json>(JobsOnVirtualClock&)> run;
    std::string message;
  };
  auto publisher = [](JobsOnVirtualClock& t) { return std::make_shared<Publisher>(*t.api, *t.jobs, nullptr); };
  // The publisher cases need one reply before the job's id (the unpack cases three) that the plain
  // job cases do not.
  std::vector<Case> cases{
      {"state read fails",
       {ok(R"("j")"), ScriptedServer::json(500, R"({"result":"error","error":"down"})")},
       [](JobsOnVirtualClock& t) { return t.jobs->execute("JS:CloneItem", Json::array(), Json::array()); },
       "Error fetching job state: "},
      {"job cannot start",
       {ScriptedServer::json(500, R"({"result":"error","error":"no jobs today"})")},
       [](JobsOnVirtualClock& t) { return t.jobs->execute("JS:CloneItem", Json::array(), Json::array()); },
       "no jobs today"},
      {"export failed",
       {ok(R"("j")"), ok(R"({"state":2,"error":"disk full"})")},
       [](JobsOnVirtualClock& t) {
         return t.exporter().executeExport("pkg", "linux", "dest", "1.0");
       },
       "Export failed: disk full"},
      {"copy failed",
       {ok(R"("sub")"), ok(R"("j")"), ok(R"({"state":2,"error":"nope"})")},
       [publisher](JobsOnVirtualClock& t) { return t.copied(publisher(t)); },
       "Copying of items failed: nope"},
      {"copy logged nothing",
       {ok(R"("sub")"), ok(R"("j")"), ok(R"({"state":3,"log":""})")},
       [publisher](JobsOnVirtualClock& t) { return t.copied(publisher(t)); },
       "Copy job returned no results."},
      {"unpack without id",
       {ok(R"("sub")"), ok(R"({"_id":"pkg","name":"Pack","folder":"elsewhere"})"), ok(R"("dest")"), ok(R"("j")"),
        ok(R"({"state":3,"log":"SOMETHING;else"})")},
       [publisher](JobsOnVirtualClock& t) { return t.unpacked(publisher(t)); },
       "Unpacking failed. Did not get unpackaged item id!"},
      {"unpack failed",
       {ok(R"("sub")"), ok(R"({"_id":"pkg","name":"Pack","folder":"elsewhere"})"), ok(R"("dest")"), ok(R"("j")"),
        ok(R"({"state":2,"error":"broken package"})")},
       [publisher](JobsOnVirtualClock& t) { return t.unpacked(publisher(t)); },
       "Unpacking failed: broken package"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& a : c.answers) server.push(a);
    testing::LogCapture logs;
    auto result = start(c.run(*this));
    drive(result);
    // rfind(message, 0) == 0 means the text starts with the message; the second call to failureOf
    // only feeds the diagnostic.
    EXPECT_EQ(failureOf(result).rfind(c.message, 0), 0u) << failureOf(result);
  }
}

}  // namespace
}  // namespace q
