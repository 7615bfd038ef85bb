// How the ApiClient reads answers: the envelope, statuses, binary answers,
// operation names and long-running reports.
#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/event_loop.hpp"
#include "testsupport/log_capture.hpp"
#include "platform/api_client.hpp"
#include "scripted_server.hpp"

using namespace q;
using q::testing::ScriptedServer;

namespace {

// Wraps one GET of an aggregate path in its own coroutine, so the long-running test can spawn it
// and keep driving the loop while the scripted server holds the answer. Only completion or failure
// matters; the result is dropped.
Task<void> fetchAggregate(ApiClient* c) { co_await c->execute("get", "/api/item/aggregate/abc"); }

using QuietLog = q::testing::LogCapture;

// Each test gets a fresh loop, a virtual clock that moves only through advance(), and a client
// pointed at a scripted server that replies with the raw HTTP texts pushed to it. The log capture
// is declared first, so it is built before everything that may log and destroyed after it.
class Envelope : public ::testing::Test {
 protected:
  QuietLog quiet;
  EventLoop loop;
  VirtualClock clock;
  EventBus bus{loop.executor()};
  ScriptedServer server;
  std::unique_ptr<ApiClient> client;
  void SetUp() override {
    ApiClientOptions o;
    o.environment = "local";
    // The environment is fixed to "local" rather than detected, and the base URL is then replaced
    // by the scripted server's.
    client = std::make_unique<ApiClient>(loop.executor(), clock, bus, o);
    client->setApiBaseUrl(server.url());
  }
  // The failure text of a request, or "" when it succeeded.
  std::string failure(const std::string& method = "get") {
    // Turns a request's outcome into text, so table rows can compare it: the exception's what() on
    // failure, empty on success.
    try {
      loop.runTask(client->execute(method, "/api/item/x"));
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
};

}  // namespace

TEST_F(Envelope, StatusAndEnvelopeTable) {
  // Each row is a raw HTTP answer and the failure text it must produce. The rows cover a success
  // envelope, a failed envelope carrying the service's error, an unknown result type, truncated
  // and non-object JSON, and 401 and 413 mapped to named exceptions. They also cover a 400 whose
  // envelope text still reaches the caller, a non-JSON 500 reported by its status, and two
  // transport failures.
  struct Case {
    std::string raw;
    std::string error;  // "" means success
  };
  const std::vector<Case> cases = {
      {ScriptedServer::json(200, R"({"result":"success","data":{"a":1}})"), ""},
      {ScriptedServer::json(200, R"({"result":"failed","error":"Nope"})"), "Nope"},
      {ScriptedServer::json(200, R"({"result":"odd"})"),
       "API response seems to be json but does not contain result type!"},
      {ScriptedServer::json(200, R"({"result":"success",)"), "API response is not valid JSON"},
      {ScriptedServer::json(200, R"([1,2])"), "API response is not valid JSON"},
      {ScriptedServer::json(401, R"({"error":"expired"})"), "AccessDeniedException: Access denied. Please login again."},
      {ScriptedServer::json(413, ""), "QuotaExceededException: "},
      {ScriptedServer::json(400, R"({"result":"failed","error":"Folder or item with that name already exists"})"),
       "Folder or item with that name already exists"},
      {ScriptedServer::json(500, "<html>oops</html>", "text/html"), "Request failed with status code 500"},
      // A body cut short by the server is a transport failure, not a hang.
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"result\"", "partial"},
      {"garbage that is not HTTP\r\n\r\n", "bad"},
  };
  for (const auto& c : cases) {
    // The raw answer is streamed into every failed expectation, so the failing row can be
    // identified.
    server.push(c.raw);
    std::string got = failure();
    if (c.error.empty()) {
      EXPECT_EQ(got, "") << c.raw;
    } else if (c.error == "partial" || c.error == "bad") {
      EXPECT_NE(got, "") << c.raw;
    } else {
      EXPECT_EQ(got, c.error) << c.raw;
    }
  }
}

TEST_F(Envelope, UnauthorizedAndRedirectAreAnnounced) {
  int unauthorized = 0;
  Json redirect;
  // These listeners go on the client's own emitter, not the shared bus the fixture also holds.
  client->events().on<ClientUnauthorized>([&](const ClientUnauthorized&) { ++unauthorized; });
  client->events().on<ClientRedirect>([&](const ClientRedirect& e) { redirect = e.redirect; });
  // A 401 is both thrown and announced: one unauthorized event for the one failing request.
  server.push(ScriptedServer::json(401, "{}"));
  failure();
  EXPECT_EQ(unauthorized, 1);
  // The redirect field is announced even though the unknown result type still fails the request,
  // so one answer both rejects and emits its target.
  server.push(ScriptedServer::json(200, R"({"result":"x","redirect":"https://elsewhere/"})"));
  EXPECT_EQ(failure(), "API response seems to be json but does not contain result type!");
  EXPECT_EQ(redirect, "https://elsewhere/");
}

TEST_F(Envelope, BinaryAnswersCarryTheirHeaders) {
  // An answer that is not JSON comes back as binary. The blob is the body, the mime type is
  // Content-Type, and the hash and item type come from the sha256-hash and tessel-itemtype
  // headers.
  server.push("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nsha256-hash: abc\r\ntessel-itemtype: Texture\r\n"
              "Connection: close\r\nContent-Length: 4\r\n\r\nPNG!");
  auto r = loop.runTask(client->execute("get", "/api/item/download/x"));
  ASSERT_TRUE(r.binary);
  EXPECT_EQ(r.binary->blob, "PNG!");
  EXPECT_EQ(r.binary->hash, "abc");
  EXPECT_EQ(r.binary->itemType, "Texture");
  EXPECT_EQ(r.binary->itemName, "");  // header absent
  EXPECT_EQ(r.binary->mimeType, "image/png");
}

TEST_F(Envelope, PagedAnswersAndSuccessEvents) {
  // withNext keeps the envelope's paging cursor beside the data. emitOnSuccess names a bus event
  // published on success; its payload carries the "next" field, as the last check shows.
  server.push(ScriptedServer::json(200, R"({"result":"success","data":[1],"next":"cursor-2"})"));
  Json emitted;
  bus.on<JobCreated>([&](const JobCreated& e) { emitted = e.job; });
  ExecuteOptions o;
  o.withNext = true;
  o.emitOnSuccess = JobCreated::name;
  auto r = loop.runTask(client->execute("post", "/api/user/query", Json::object(), o));
  EXPECT_EQ(r.data, Json::array({1}));
  EXPECT_EQ(r.next, Json("cursor-2"));
  EXPECT_EQ(emitted["next"], "cursor-2");
}

TEST_F(Envelope, CredentialHeaders) {
  // Applies a setup, makes one request and returns the request text lowercased, so header-name
  // casing does not matter to the searches.
  auto headersOf = [&](auto setup) {
    setup();
    server.push(ScriptedServer::json(200, R"({"result":"success","data":1})"));
    loop.runTask(client->execute("get", "/api/auth/me"));
    std::string r = server.lastRequest();
    std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
    return r;
  };
  std::string none = headersOf([] {});
  // With no credentials set, neither token header appears at all, not even with an empty value.
  EXPECT_EQ(none.find("x-access-token"), std::string::npos);
  EXPECT_EQ(none.find("x-api-token"), std::string::npos);
  // Setups accumulate on the same client; this one sets all three values at once.
  std::string both = headersOf([&] {
    client->setAccessToken("acc");
    client->setApiToken("api");
    client->setRequestClientId("cli");
  });
  EXPECT_NE(both.find("x-access-token: acc"), std::string::npos);
  EXPECT_NE(both.find("x-api-token: api"), std::string::npos);
  EXPECT_NE(both.find("x-request-client: cli"), std::string::npos);
}

TEST_F(Envelope, ServiceDownIsARejectionNotAHang) {
  // The base URL points where no service answers; the call must reject, since a hang would stall
  // the test.
  client->setApiBaseUrl("http://127.0.0.1:1");
  EXPECT_NE(failure(), "");
}

TEST_F(Envelope, LongRunningOperationsFollowTheClock) {
  std::vector<std::string> seen;
  client->events().on<ClientLongRunningOp>([&](const ClientLongRunningOp& e) { seen.push_back("op:" + e.opName); });
  client->events().on<ClientLongRunningOpFinished>([&](const ClientLongRunningOpFinished&) { seen.push_back("finished"); });

  // A quick request reports nothing.
  server.push(ScriptedServer::json(200, R"({"result":"success","data":1})"));
  // This request completes before the virtual clock moves, so it stays under the reporting
  // threshold and reports nothing.
  loop.runTask(client->execute("get", "/api/item/quick"));
  EXPECT_TRUE(seen.empty());

  // hold keeps this answer back until release(), so the request stays open while the clock is
  // advanced.
  server.push(ScriptedServer::json(200, R"({"result":"success","data":1})"), /*hold=*/true);
  auto pending = std::make_shared<Pending<void>>();
  q::spawn(loop.executor(), fetchAggregate(client.get()),
           [pending](std::exception_ptr e) { e ? pending->reject(e) : pending->resolve(); });
  // Real time on the loop lets the spawned request reach the server; the virtual clock has not
  // moved yet, so no report can start here.
  loop.runFor(std::chrono::milliseconds(50));
  clock.advance(900);
  // At 900 virtual ms the operation is still under the threshold.
  EXPECT_TRUE(seen.empty());
  clock.advance(300);  // past 1000 ms: reported on every tick from now on
  ASSERT_FALSE(seen.empty());
  // The reported name is the derived one for GET /api/item/aggregate/abc, as in the naming table
  // below.
  EXPECT_EQ(seen.front(), "op:Fetching item data  [aggregate/abc]");
  server.release();
  // Runs the loop until the spawned task settles through the pending handle; fulfilled rather than
  // rejected shows the held answer was read.
  loop.runUntil(*pending);
  EXPECT_TRUE(pending->fulfilled());
  // The finished event comes last, after any repeated operation reports.
  EXPECT_EQ(seen.back(), "finished");
}

// get, post, put and delete on /api/<noun> map to a verb word, the noun and " data ", with the
// rest of the path in brackets after a space. For example, DELETE /api/item/attachment/1/lod/0
// gives "Deleting item data  [attachment/1/lod/0]". patch and paths outside /api fall back to
// "method path".
TEST(ApiClientNames, DerivedOperationNames) {
  struct Case {
    const char* method;
    const char* path;
    const char* name;
  };
  const Case cases[] = {
      {"get", "/api/item/aggregate/123", "Fetching item data  [aggregate/123]"},
      {"post", "/api/folder", "Creating folder data "},
      {"put", "/api/item", "Updating item data "},
      {"delete", "/api/item/attachment/1/lod/0", "Deleting item data  [attachment/1/lod/0]"},
      {"patch", "/api/item", "patch /api/item"},
      {"get", "/x", "get /x"},
  };
  for (const auto& c : cases) EXPECT_EQ(ApiClient::deriveOperationName(c.method, c.path), c.name);
}

TEST(ApiClientEnvironments, UrlsAndDetection) {
  EventLoop loop;
  VirtualClock clock;
  EventBus bus(loop.executor());
  QuietLog quiet;
  ApiClientOptions o;
  // Under "auto" the environment comes from the page URL. A localhost page selects "local", whose
  // API sits on a different port than the page, and whose websocket URL uses ws and appends
  // /api/ws.
  o.environment = "auto";
  o.pageUrl = "http://localhost:9000/";
  o.hosts["prod"] = {"api.quillora.example", "view.quillora.example", "collab.quillora.example"};
  ApiClient c(loop.executor(), clock, bus, o);
  EXPECT_EQ(c.environment().id, "local");
  EXPECT_EQ(c.getApiBaseUrl(), "http://localhost:8081");
  EXPECT_EQ(c.getWsBaseUrl(), "ws://localhost:8081/api/ws");
  // Switching reads the host table passed in the options; https hosts give wss websockets with the
  // same /api/ws path.
  c.switchEnvironment("prod");
  EXPECT_EQ(c.getApiBaseUrl(), "https://api.quillora.example");
  EXPECT_EQ(c.getWsBaseUrl(), "wss://api.quillora.example/api/ws");
  EXPECT_EQ(c.getViewerBaseUrl(), "https://view.quillora.example");
  EXPECT_THROW(c.switchEnvironment("moon"), InvalidArgumentException);
  // The InvalidArgumentException thrown above is caught here as ApiError to read its message, so
  // it must derive from ApiError or escape the test.
  try {
    c.switchEnvironment("moon");
  } catch (const ApiError& e) {
    EXPECT_EQ(e.message(), "Unknown environment: moon");
  }
  // Credentials decide the public mode.
  EXPECT_TRUE(c.usePublicApi());
  c.setApiToken("t");
  EXPECT_FALSE(c.usePublicApi());
  EXPECT_TRUE(c.isAuthenticated());
  c.setForcePublicApi(true);
  EXPECT_TRUE(c.usePublicApi());
  // The public flag selects publicattachment, a missing query parameter is written as "undefined",
  // and an absent index leaves no trailing segment.
  EXPECT_EQ(ApiClient::attachmentPath("i", "lod", std::nullopt, 2, true), "/api/item/publicattachment/i/lod/undefined/2");
  EXPECT_EQ(ApiClient::attachmentPath("i", "preview", std::string("720"), std::nullopt, false),
            "/api/item/attachment/i/preview/720");
}

// Plain downloads of addresses: no envelope, no credentials, one request
// for a failure that is not a network change, and local addresses read
// from memory.
TEST_F(Envelope, PlainDownloadsOfAddresses) {
  // The access token is set only to prove plain downloads leave it out; the recorded request is
  // searched for its text.
  client->setAccessToken("secret-token");
  server.push(ScriptedServer::json(200, "raw bytes", "image/png"));
  BinaryResult file = loop.runTask(client->downloadUrl(server.url() + "/files/a.png"));
  EXPECT_EQ(file.blob, "raw bytes");
  EXPECT_EQ(file.mimeType, "image/png");
  EXPECT_EQ(server.lastRequest().find("secret-token"), std::string::npos);

  server.push(ScriptedServer::json(500, "{}"));
  // The request counter shows that a 500 throws ApiError after exactly one request, with no retry.
  int before = server.requests();
  EXPECT_THROW(loop.runTask(client->downloadUrl(server.url() + "/files/b.png")), ApiError);
  EXPECT_EQ(server.requests(), before + 1);

  // Object URLs are served from the client's memory with the type given here; after revoking one,
  // downloading it throws.
  std::string local = client->createObjectUrl("local bytes", "text/plain");
  BinaryResult held = loop.runTask(client->downloadUrl(local));
  EXPECT_EQ(held.blob, "local bytes");
  EXPECT_EQ(held.mimeType, "text/plain");
  client->revokeObjectUrl(local);
  EXPECT_THROW(loop.runTask(client->downloadUrl(local)), std::exception);
}
