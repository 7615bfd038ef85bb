// Malformed requests get a 4xx with a clear error, never a crash or a 500,
// and other clients keep working meanwhile.
#include <boost/asio/write.hpp>
#include <thread>

#include "server/tests/harness.hpp"

namespace qt {
namespace {

// The limit is 8 << 20 = 8,388,608 bytes. The 9 << 20 body sent below exceeds it by 1 MiB.
class BadInputTest : public ServiceTest {
 protected:
  // A small limit, so the oversized body stays quick to send.
  void configure(q::server::ServiceConfig& config) override { config.maxJsonBytes = 8 << 20; }
};

TEST_F(BadInputTest, EveryMalformedRequestGetsA4xxEnvelope) {
  auto a = account("alice");
  auto& c = *a.client;
  // The folder ends up holding exactly one item, which is the count checked after all refused
  // requests.
  std::string folder = newFolder(c, a.home, "f");
  std::string item = newItem(c, folder, "i", "Scene");
  struct Case {
    http::verb method;
    std::string target;
    std::string body;
    int status;
  };
  // The cases cover bodies that are not objects and fields of the wrong JSON type. They also cover
  // bad names and ids, and unknown routes. A well-formed but unknown 24-character id gives 404,
  // while a malformed one gives 400.
  std::vector<Case> cases = {
      {http::verb::post, "/api/item", "{not json", 400},
      {http::verb::post, "/api/item", "[]", 400},
      {http::verb::post, "/api/item", "\"text\"", 400},
      {http::verb::post, "/api/item", R"({"name":1,"type":"Scene","folder":"x"})", 400},
      {http::verb::post, "/api/item", R"({"name":"n","type":["Scene"],"folder":")" + folder + "\"}", 400},
      {http::verb::post, "/api/item", R"({"name":"n","type":"Scene","folder":")" + folder + R"(","attributes":[]})", 400},
      {http::verb::post, "/api/item", R"({"name":"n","type":"Scene","folder":")" + folder + R"(","links":[{"to":5}]})", 400},
      {http::verb::post, "/api/item", R"({"name":"n","type":"Scene","folder":")" + folder + R"(","visibility":"high"})", 400},
      {http::verb::post, "/api/item", R"({"name":"a/b","type":"Scene","folder":")" + folder + "\"}", 400},
      {http::verb::post, "/api/item", R"({"name":"n","type":"Scene","folder":"0"})", 400},
      {http::verb::post, "/api/item", R"({"name":"n","type":"Scene","folder":"ffffffffffffffffffffffff"})", 404},
      {http::verb::put, "/api/item", R"({"_id":")" + item + R"(","attributes":"x"})", 400},
      {http::verb::put, "/api/item", R"({"_id":")" + item + R"(","visibility":7})", 400},
      {http::verb::put, "/api/item", R"({"_id":12})", 400},
      {http::verb::delete_, "/api/item", R"({"id":["bad"]})", 400},
      {http::verb::delete_, "/api/item", "", 400},
      {http::verb::get, "/api/item/../../etc/passwd", "", 404},
      {http::verb::get, "/api/item/%00%01", "", 400},
      {http::verb::get, "/api/item/download/" + std::string(24, 'g'), "", 400},
      {http::verb::get, "/api/item/aggregaterecursive/", "", 400},
      {http::verb::get, "/api/folder/infolder/12345", "", 400},
      {http::verb::get, "/api/folder/path/ffffffffffffffffffffffff", "", 404},
      {http::verb::post, "/api/item/copy", R"({"sourceItemIds":"x","destFolderId":")" + folder + "\"}", 400},
      {http::verb::post, "/api/item/query", R"({"pageSize":-1})", 400},
      {http::verb::post, "/api/item/query", R"({"types":"Scene"})", 400},
      {http::verb::post, "/api/item/resolve/" + item, R"({"path":7})", 400},
      {http::verb::post, "/api/folder/move", R"({"folders":[")" + folder + R"("],"dest":")" + folder + "\"}", 400},
      {http::verb::post, "/api/user/query", R"({"cursor":{}})", 400},
      {http::verb::post, "/api/auth/login2fa", R"({"account":null})", 400},
      {http::verb::post, "/api/auth/confirm2fa", "{}", 400},
      {http::verb::patch, "/api/item", "", 404},
      {http::verb::get, "/api/nowhere", "", 404},
      {http::verb::get, "/elsewhere", "", 404},
      {http::verb::post, "/api/item/uploadAndCreate/nothex", "x", 400},
  };
  // Every case is sent with a JSON content type, so refusals come from checking the body and the
  // target, not from the header.
  for (auto& cs : cases) {
    auto r = c.send(cs.method, cs.target, cs.body, {{"content-type", "application/json"}});
    EXPECT_EQ(r.status, cs.status) << cs.target << " " << cs.body << " -> " << r.body;
    EXPECT_EQ(r.json().value("result", ""), "error") << cs.target << " " << cs.body;
    EXPECT_FALSE(r.error().empty()) << cs.target;
  }
  // Nothing of the refused requests was stored.
  EXPECT_EQ(c.get("item/infolder/" + folder).data().size(), 1u);
}

TEST_F(BadInputTest, OversizedJsonAndGarbageBytesLeaveOtherClientsWorking) {
  auto a = account("alice");
  std::string token = a.client->token;
  std::atomic<bool> stop{false};
  std::atomic<int> good{0}, bad{0};
  // This client keeps calling auth/me for the whole test; any non-200 answer counts as bad.
  std::thread worker([&] {
    Client c(port(), token);
    while (!stop) {
      auto r = c.get("auth/me");
      (r.status == 200 ? good : bad)++;
    }
  });
  Client hammer(port(), token);
  std::string huge(9 << 20, ' ');
  // 9,437,184 bytes of spaces exceed maxJsonBytes and must be answered with 413.
  auto big = hammer.send(http::verb::post, "/api/item", huge);
  EXPECT_EQ(big.status, 413);
  for (int i = 0; i < 30; ++i) {
    // Each raw connection gets its own io_context and socket, outside the Client helper, so the
    // bytes sent are not valid HTTP.
    boost::asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port()));
    // The three kinds of garbage take turns by i % 3: no request line, a negative Content-Length,
    // and a 20,000-byte header line.
    std::string garbage = i % 3 == 0   ? "GARBAGE\r\n\r\n"
                          : i % 3 == 1 ? "GET /api/auth/me HTTP/1.1\r\nContent-Length: -5\r\n\r\n"
                                       : std::string(20000, 'A') + "\r\n\r\n";
    boost::system::error_code ec;
    boost::asio::write(s, boost::asio::buffer(garbage), ec);
    char buf[512];
    // Errors are collected in ec instead of thrown. The server may close without a reply, in which
    // case n is 0 and nothing is checked.
    auto n = s.read_some(boost::asio::buffer(buf), ec);
    std::string reply(buf, n);
    if (n > 0) {
      EXPECT_NE(reply.find(" 400 "), std::string::npos) << reply;
    }
  }
  // Each body is cut off in the middle of the JSON. Only the service's survival is tested, so the
  // replies are ignored.
  for (int i = 0; i < 50; ++i) hammer.send(http::verb::post, "/api/folder", "{\"name\":", {{"content-type", "application/json"}});
  stop = true;
  worker.join();
  EXPECT_GT(good.load(), 0);
  // The worker ran during all the abuse above, so zero failures shows other clients were never
  // disturbed.
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(hammer.get("auth/me").status, 200);
}

}  // namespace
}  // namespace qt
