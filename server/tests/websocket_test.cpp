// The update websocket: sign-in, folder subscriptions and who gets notices.
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "server/tests/harness.hpp"

namespace qt {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

class WsClient {
 public:
  // Each client has its own io_context and connects to the loopback address, then completes the
  // handshake on /api/ws before the constructor returns.
  explicit WsClient(std::uint16_t port) : ws_(ioc_) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    ws_.handshake("127.0.0.1", "/api/ws");
  }
  // Messages are sent as the JSON's text dump.
  void send(const Json& msg) { ws_.write(boost::asio::buffer(msg.dump())); }
  // The next message that is not a ping, or null after the timeout.
  Json next(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    for (;;) {
      beast::flat_buffer buffer;
      bool done = false;
      beast::error_code error;
      // The handler captures buffer, done and error by reference, so it must have finished before
      // this iteration's locals go out of scope.
      ws_.async_read(buffer, [&](beast::error_code ec, std::size_t) {
        done = true;
        error = ec;
      });
      // run_for leaves the context stopped, so it is restarted before every wait.
      ioc_.restart();
      ioc_.run_for(timeout);
      // On timeout the read is cancelled and the context is run to completion, so the handler
      // fires with its aborted code before the function returns.
      if (!done) {
        // Cancel the pending read and let it finish.
        beast::get_lowest_layer(ws_).cancel();
        ioc_.restart();
        ioc_.run();
        return Json();
      }
      if (error) {
        ADD_FAILURE() << "websocket read: " << error.message();
        return Json();
      }
      auto msg = q::parseJson(beast::buffers_to_string(buffer.data()));
      // A ping restarts the loop with a new read and a full timeout. Text that fails to parse is
      // returned as null, the same as a timeout.
      if (msg && msg->value("type", "") == "ping") continue;
      return msg ? *msg : Json();
    }
  }

 private:
  boost::asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
};

using WebsocketTest = ServiceTest;

TEST_F(WebsocketTest, NoticesReachOnlyAuthenticatedListenersAllowedToRead) {
  auto alice = account("alice");
  auto bob = account("bob");
  std::string folder = newFolder(*alice.client, alice.home, "shared");

  WsClient mine(port());
  // Alice subscribes to five types and watches the folder; the "x" client field is sent only by
  // her.
  mine.send({{"type", "auth"}, {"subscriptions", {"item", "folder", "job", "user", "notification"}}, {"token", alice.client->token}});
  EXPECT_EQ(mine.next().value("type", ""), "authenticated");
  mine.send({{"type", "switchFolders"}, {"folders", {folder}}, {"client", "x"}});

  WsClient theirs(port());
  theirs.send({{"type", "auth"}, {"token", bob.client->token}});
  EXPECT_EQ(theirs.next().value("type", ""), "authenticated");
  theirs.send({{"type", "switchFolders"}, {"folders", {folder}}});

  WsClient stranger(port());
  // The made-up token must not earn an "authenticated" reply.
  stranger.send({{"type", "auth"}, {"token", std::string(64, 'b')}});
  EXPECT_EQ(stranger.next().value("type", ""), "");
  stranger.send({{"type", "switchFolders"}, {"folders", {folder}}});
  // Non-object input on a connection that has not signed in is also sent.
  stranger.send(Json("not a record"));

  // Give the subscriptions time to land before the changes.
  mine.send({{"type", "ping"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  std::string hidden = newItem(*alice.client, folder, "private", "Scene");
  auto notice = mine.next();
  EXPECT_EQ(notice.value("type", ""), "Item");
  EXPECT_EQ(notice.value("operation", ""), "insert");
  EXPECT_EQ(notice.value("id", ""), hidden);
  EXPECT_EQ(notice.value("folder", ""), folder);

  // Visibility 3 makes the item readable by Bob, who has no other access to Alice's folder.
  std::string visible = newItem(*alice.client, folder, "public", "Scene", {{"visibility", 3}});
  EXPECT_EQ(mine.next().value("id", ""), visible);
  // Bob's first notice is the public item: the private one never reached him.
  auto first = theirs.next();
  EXPECT_EQ(first.value("id", ""), visible);

  // Renaming the private item must give Alice an update notice.
  alice.client->put("item", {{"_id", hidden}, {"name", "renamed"}});
  auto update = mine.next();
  EXPECT_EQ(update.value("operation", ""), "update");
  EXPECT_EQ(update.value("id", ""), hidden);

  newFolder(*alice.client, folder, "sub");
  EXPECT_EQ(mine.next().value("type", ""), "Folder");
  // The stranger, who never signed in, must get nothing within 300 ms, even after the folder
  // changes.
  EXPECT_TRUE(stranger.next(std::chrono::milliseconds(300)).is_null());
}

TEST_F(WebsocketTest, UserNoticesGoToThatUsersSessionsWhenSubscribed) {
  auto alice = account("alice");
  auto bob = account("bob");
  struct Session {
    const char* name;
    std::string token;
    // When null, the auth message carries no subscriptions key at all.
    Json subscriptions;  // null: all types
    bool expectsNotice;
  };
  std::vector<Session> sessions = {{"alice, all types", alice.client->token, nullptr, true},
                                   {"alice, user type", alice.client->token, {"user"}, true},
                                   {"alice, items only", alice.client->token, {"item", "folder"}, false},
                                   {"bob", bob.client->token, nullptr, false}};
  std::vector<std::unique_ptr<WsClient>> ws;
  for (auto& s : sessions) {
    ws.push_back(std::make_unique<WsClient>(port()));
    Json auth = {{"type", "auth"}, {"token", s.token}};
    if (!s.subscriptions.is_null()) auth["subscriptions"] = s.subscriptions;
    ws.back()->send(auth);
    EXPECT_EQ(ws.back()->next().value("type", ""), "authenticated") << s.name;
  }
  // A stored file changes alice's storage use.
  ASSERT_EQ(alice.client->upload("item/uploadAndCreate/" + alice.home, "a.bin", "bytes").status, 200);
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    // Sessions that expect nothing wait only 300 ms, which keeps the test short while still
    // catching a stray notice.
    auto notice = ws[i]->next(std::chrono::milliseconds(sessions[i].expectsNotice ? 3000 : 300));
    if (sessions[i].expectsNotice) {
      EXPECT_EQ(notice.value("type", ""), "User") << sessions[i].name;
      EXPECT_EQ(notice.value("operation", ""), "update") << sessions[i].name;
      EXPECT_EQ(notice.value("id", ""), alice.id) << sessions[i].name;
    } else {
      EXPECT_TRUE(notice.is_null()) << sessions[i].name << ": " << notice.dump();
    }
  }
}

TEST_F(WebsocketTest, JobNoticesGoToTheirOwnerOnly) {
  auto alice = account("alice");
  auto bob = account("bob");
  std::string item = newItem(*alice.client, alice.home, "Scene", "Scene");

  WsClient mine(port());
  mine.send({{"type", "auth"}, {"subscriptions", {"job"}}, {"token", alice.client->token}});
  EXPECT_EQ(mine.next().value("type", ""), "authenticated");
  WsClient theirs(port());
  theirs.send({{"type", "auth"}, {"token", bob.client->token}});
  EXPECT_EQ(theirs.next().value("type", ""), "authenticated");
  mine.send({{"type", "ping"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  auto started = alice.client->post(
      "job", {{"type", "JS:CloneItem"},
              {"elements", {{{"_id", item}, {"isFolder", false}}}},
              {"parameters", {{{"name", "Destination Folder"}, {"value", alice.home}}}}});
  std::string job = started.data().get<std::string>();
  // Waiting, running, then done; only "Job" notices (the subscription).
  int last = -1;
  // At most ten notices are read, stopping at state 3. Each must be a Job notice for this job,
  // since Alice subscribed to jobs alone.
  for (int i = 0; i < 10 && last != 3; ++i) {
    Json n = mine.next();
    ASSERT_EQ(n.value("type", ""), "Job") << n.dump();
    EXPECT_EQ(n.value("id", ""), job);
    last = n["job"].value("state", -1);
  }
  EXPECT_EQ(last, 3);
  // Bob signed in with all types but does not own the job, so he must hear nothing about it.
  EXPECT_TRUE(theirs.next(std::chrono::milliseconds(300)).is_null());
}

}  // namespace
}  // namespace qt
