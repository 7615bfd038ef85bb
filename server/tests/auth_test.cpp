// Sign-in, tokens and accounts against the running service.
#include <sys/stat.h>

#include <fstream>

#include "server/tests/harness.hpp"

namespace qt {
namespace {

using AuthTest = ServiceTest;

// signIn has already used the mailed code for alice, so the replay at the end of this test must be
// refused. The token it returns is 64 characters long.
TEST_F(AuthTest, SignInWithTheMailedCodeGivesAWorkingToken) {
  std::string id = addUser("alice");
  std::string token = signIn("alice");
  ASSERT_EQ(token.size(), 64u);
  Client c(port(), token);
  auto me = c.get("auth/me");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.json()["result"], "success");
  EXPECT_EQ(me.data()["_id"], id);
  EXPECT_EQ(me.data()["account"], "alice");
  EXPECT_TRUE(me.data()["memberships"].is_array());
  // The token is stored only as its hash.
  std::ifstream db(dir / "platform.db", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(db)), {});
  std::ifstream wal(dir / "platform.db-wal", std::ios::binary);
  bytes.append((std::istreambuf_iterator<char>(wal)), {});
  EXPECT_EQ(bytes.find(token), std::string::npos);
  // A code is good once.
  auto code = q::server::newestOutboxCode(dir, "alice");
  // The newest code in alice's outbox is the one signIn confirmed; a second confirmation with it
  // gets 403.
  auto again = c.post("auth/confirm2fa", {{"account", "alice"}, {"code", *code}});
  EXPECT_EQ(again.status, 403);
}

TEST_F(AuthTest, WrongPasswordWrongCodeAndExpiredCodeAreRefused) {
  addUser("bob");
  Client c(port());
  auto wrong = c.post("auth/login2fa", {{"account", "bob"}, {"password", "nope"}});
  EXPECT_EQ(wrong.status, 403);
  EXPECT_FALSE(wrong.error().empty());
  // An unknown account must get the same status and the same error text as a wrong password, so
  // the reply does not reveal which accounts exist.
  auto unknown = c.post("auth/login2fa", {{"account", "nobody"}, {"password", "x"}});
  EXPECT_EQ(unknown.status, 403);
  EXPECT_EQ(unknown.error(), wrong.error());

  // Five wrong codes use the code up, even if the right one follows.
  ASSERT_EQ(c.post("auth/login2fa", {{"account", "bob"}, {"password", "pw-bob"}}).status, 200);
  std::string code = *q::server::newestOutboxCode(dir, "bob");
  // This guarantees a wrong code: if the real code happens to be 000000, 111111 is used instead.
  std::string bad = code == "000000" ? "111111" : "000000";
  // Five refused tries exhaust the pending code. The correct code sent next is then also refused,
  // so a fresh login2fa is needed.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(c.post("auth/confirm2fa", {{"account", "bob"}, {"code", bad}}).status, 403);
  EXPECT_EQ(c.post("auth/confirm2fa", {{"account", "bob"}, {"code", code}}).status, 403);

  // A code older than ten minutes no longer works.
  ASSERT_EQ(c.post("auth/login2fa", {{"account", "bob"}, {"password", "pw-bob"}}).status, 200);
  code = *q::server::newestOutboxCode(dir, "bob");
  // offsetMs moves the service's clock 11 minutes ahead without waiting, which is past the code's
  // ten-minute life.
  offsetMs += 11 * 60 * 1000;
  EXPECT_EQ(c.post("auth/confirm2fa", {{"account", "bob"}, {"code", code}}).status, 403);
}

TEST_F(AuthTest, RepeatedFailuresAreRateLimitedPerAccount) {
  addUser("carol");
  Client c(port());
  int limited = 0;
  // It is not pinned down after how many of the 12 failures limiting starts; the test only
  // requires that some of them get 429.
  for (int i = 0; i < 12; ++i) {
    auto r = c.post("auth/login2fa", {{"account", "carol"}, {"password", "wrong"}});
    if (r.status == 429) ++limited;
  }
  EXPECT_GT(limited, 0);
  // Even the right password waits out the window.
  EXPECT_EQ(c.post("auth/login2fa", {{"account", "carol"}, {"password", "pw-carol"}}).status, 429);
  // 16 minutes are enough to leave the limiting window; the same correct password that got 429
  // above then gets 200.
  offsetMs += 16 * 60 * 1000;
  EXPECT_EQ(c.post("auth/login2fa", {{"account", "carol"}, {"password", "pw-carol"}}).status, 200);
}

TEST_F(AuthTest, MissingWrongAndExpiredTokensGet401WithTheEnvelope) {
  addUser("dave");
  std::string token = signIn("dave");
  struct Case {
    const char* name;
    std::string token;
    std::int64_t advanceMs;
  };
  // offsetMs adds up across the cases. Only the last case advances the clock (31 days, beyond a
  // token's lifetime), so the earlier cases all run at the original time.
  std::vector<Case> cases = {
      {"missing", "", 0},
      {"malformed", "not-a-token", 0},
      {"unknown", std::string(64, 'a'), 0},
      {"expired", token, 31ll * 24 * 3600 * 1000},
  };
  for (auto& cs : cases) {
    offsetMs += cs.advanceMs;
    Client c(port(), cs.token);
    auto r = c.get("auth/me");
    EXPECT_EQ(r.status, 401) << cs.name;
    EXPECT_EQ(r.json().value("result", ""), "error") << cs.name;
    EXPECT_FALSE(r.error().empty()) << cs.name;
  }
}

TEST_F(AuthTest, ApiTokensWorkThroughTheirOwnHeader) {
  addUser("erin");
  // API tokens are made through the data folder, not through an HTTP sign-in.
  std::string apiToken = q::server::createApiToken(dir, "erin");
  Client c(port());
  // The API token goes in the x-api-token header; passing it as the client's access token is
  // refused below.
  auto r = c.send(http::verb::get, "/api/auth/me", {}, {{"x-api-token", apiToken}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.data()["account"], "erin");
  // An API token is not an access token.
  Client wrongHeader(port(), apiToken);
  EXPECT_EQ(wrongHeader.get("auth/me").status, 401);
}

TEST_F(AuthTest, UserQueryPagesWithNext) {
  for (int i = 0; i < 3; ++i) addUser("user" + std::to_string(i));
  // There are 52 accounts, paged100 to paged151. All have three-digit suffixes, so ordering by
  // account is also numeric order: the first page of 50 holds paged100 to paged149 and the second
  // page holds paged150 and paged151.
  for (int i = 0; i < 52; ++i) q::server::addUser(dir, {"paged" + std::to_string(100 + i), "x", "", false, {}});
  Client c(port(), signIn("user0"));
  auto first = c.post("user/query", {{"searchQuery", "paged"}});
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.data().size(), 50u);
  ASSERT_TRUE(first.json()["next"].is_string());
  // The cursor is the opaque next value from the first page; the second page starts strictly after
  // the last account returned.
  auto second = c.post("user/query", {{"searchQuery", "paged"}, {"cursor", first.json()["next"]}});
  EXPECT_EQ(second.data().size(), 2u);
  EXPECT_TRUE(second.json()["next"].is_null());
  EXPECT_EQ(second.data()[0]["account"], "paged150");
}

TEST(AccountsTest, InvalidAndDuplicateAccountsAreRefused) {
  q::testing::ScratchDir dir("server");
  q::server::crypto::useMinimalPasswordCost(true);
  // Each case must be refused with runtime_error: empty, a path step, a space, 65 characters, and
  // a leading dot. The same account added twice is refused too.
  for (const std::string& bad : std::vector<std::string>{"", "../x", "a b", std::string(65, 'a'), ".hidden"}) {
    EXPECT_THROW(q::server::addUser(dir, {bad, "pw", "", false, {}}), std::runtime_error) << bad;
  }
  q::server::addUser(dir, {"same", "pw", "", false, {}});
  EXPECT_THROW(q::server::addUser(dir, {"same", "pw", "", false, {}}), std::runtime_error);
}

TEST(AccountsTest, FirstStartCreatesAnAccountAndNeverLogsItsPassword) {
  // The capture starts before the service so that every startup line is checked for the password.
  q::testing::LogCapture logs;
  q::testing::ScratchDir dir("server");
  q::server::crypto::useMinimalPasswordCost(true);
  {
    q::server::ServiceConfig config;
    config.dataDir = dir;
    config.port = 0;
    config.createInitialUser = true;
    q::server::PlatformService service(config);
    service.start();
    auto file = dir / "initial-password";
    ASSERT_TRUE(fs::exists(file));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(file);
    std::string accountLine, passwordLine;
    std::getline(in, accountLine);
    std::getline(in, passwordLine);
    // Each line of the file is read as "label: value", and only the part after the first ": " is
    // kept.
    std::string account = accountLine.substr(accountLine.find(": ") + 2);
    std::string password = passwordLine.substr(passwordLine.find(": ") + 2);
    ASSERT_GE(password.size(), 16u);
    // The log points at the file but must never contain the generated password itself.
    EXPECT_TRUE(logs.contains(file.string()));
    EXPECT_FALSE(logs.contains(password));
    Client c(service.port());
    EXPECT_EQ(c.post("auth/login2fa", {{"account", account}, {"password", password}}).status, 200);
    service.stop();
    // A second start with an account present creates nothing new.
    fs::remove(file);
    q::server::PlatformService again(config);
    again.start();
    EXPECT_FALSE(fs::exists(file));
  }
}

// Sign-in codes, password hashes and files are for the service's own user
// only, whatever the umask; a code is logged only by a service no other
// machine can reach.
TEST(DataFolderTest, EverythingIsOwnerOnlyAndCodesAreLoggedOnlyOnLoopback) {
  q::server::crypto::useMinimalPasswordCost(true);
  struct Case {
    const char* host;
    bool codeLogged;
  };
  // A service listening on loopback may log the sign-in code; one bound to all addresses must not.
  for (const Case& k : {Case{"127.0.0.1", true}, Case{"0.0.0.0", false}}) {
    SCOPED_TRACE(k.host);
    q::testing::ScratchDir dir("server", std::string("private-") + (k.codeLogged ? "loopback" : "any"));
    // What an earlier version left behind: readable to everyone.
    fs::create_directories(dir / "outbox");
    { std::ofstream(dir / "outbox" / "0-old-x.txt") << "Code: 1\n"; }
    // The data folder and the stale outbox file start world-accessible, so the service itself must
    // tighten existing entries.
    fs::permissions(dir, fs::perms::all);
    fs::permissions(dir / "outbox" / "0-old-x.txt", fs::perms::all);

    // With umask 0, nothing the service creates is narrowed by the process mask; any private modes
    // must come from the service. The old mask is restored after the service stops.
    mode_t oldMask = ::umask(0);
    q::testing::LogCapture logs;
    {
      q::server::ServiceConfig config;
      config.dataDir = dir;
      config.port = 0;
      config.host = k.host;
      q::server::PlatformService service(config);
      service.start();
      q::server::addUser(dir, {"frank", "pw-frank", "", false, {}});
      Client c(service.port());
      ASSERT_EQ(c.post("auth/login2fa", {{"account", "frank"}, {"password", "pw-frank"}}).status, 200);
      auto code = q::server::newestOutboxCode(dir, "frank");
      ASSERT_TRUE(code);
      EXPECT_EQ(logs.contains("Code: " + *code), k.codeLogged) << ::testing::PrintToString(logs.lines());
      // The confirmation response carries the access token as its data string.
      c.token = c.post("auth/confirm2fa", {{"account", "frank"}, {"code", *code}}).data().get<std::string>();
      std::string home = c.get("auth/homefolder").data().value("_id", "");
      // Uploading a file ensures there is a stored blob to check.
      EXPECT_EQ(c.upload("item/uploadAndCreate/" + home, "notes.txt", "private words").status, 200);
      service.stop();
    }
    ::umask(oldMask);

    std::vector<std::string> loose;
    // lstat checks each entry itself rather than what a link points to. Directories must be
    // exactly 0700 and everything else 0600; any mismatch is recorded with its octal-masked mode.
    auto check = [&](const fs::path& p) {
      struct stat st {};
      ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
      mode_t want = S_ISDIR(st.st_mode) ? 0700 : 0600;
      if ((st.st_mode & 0777) != want) loose.push_back(p.string() + " " + std::to_string(st.st_mode & 0777));
    };
    check(dir);
    bool sawBlob = false;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
      check(e.path());
      sawBlob = sawBlob || e.path().parent_path().parent_path().filename() == "blobs";
    }
    EXPECT_TRUE(sawBlob);
    EXPECT_TRUE(loose.empty()) << ::testing::PrintToString(loose);
  }
}

// Repeated successful use does not extend a token; 31 days after sign-in it is refused anyway.
TEST_F(AuthTest, ATokenInUseStillExpires) {
  addUser("erin");
  Client c(port(), signIn("erin"));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(c.get("auth/me").status, 200);
  offsetMs += 31ll * 24 * 3600 * 1000;
  EXPECT_EQ(c.get("auth/me").status, 401);
}

}  // namespace
}  // namespace qt
