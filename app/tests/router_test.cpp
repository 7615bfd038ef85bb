/*
 * Tests the Router. Static resolve maps a path to a route name, an optional "id" parameter, the
 * allowAnonymous flag and a decoded query, and pathFor encodes a route back into a path that
 * resolves to the same values. A Router instance keeps a history with push, replace and back and
 * notifies listeners registered with onChange until they are removed.
 */
#include <gtest/gtest.h>

#include "app/router.hpp"

using namespace q;

TEST(Router, ResolvesPathsToRoutes) {
  struct Case {
    const char* path;
    const char* name;
    const char* id;
    bool anonymous;
  };
  // Root and empty give the dashboard, and login allows a trailing slash. One segment is a studio
  // id, with its query stripped and its escapes decoded. Deeper paths and "//" fall back to the
  // dashboard.
  const Case cases[] = {
      {"/", "UserDashboard", nullptr, false},
      {"", "UserDashboard", nullptr, false},
      {"/login", "Login", nullptr, true},
      {"/login/", "Login", nullptr, true},
      {"/0123456789abcdef01234567", "StudioView", "0123456789abcdef01234567", false},
      {"/abc?x=1", "StudioView", "abc", false},
      {"/a%20b", "StudioView", "a b", false},
      // Unknown routes take the dashboard's rules.
      {"/a/b/c", "UserDashboard", nullptr, false},
      {"//", "UserDashboard", nullptr, false},
  };
  for (const auto& c : cases) {
    Route r = Router::resolve(c.path);
    EXPECT_EQ(r.name, c.name) << c.path;
    EXPECT_EQ(r.allowAnonymous, c.anonymous) << c.path;
    if (c.id) {
      EXPECT_EQ(r.params.at("id"), c.id) << c.path;
    } else {
      EXPECT_EQ(r.params.count("id"), 0u) << c.path;
    }
  }
}

TEST(Router, QueryAndPathForRoundTrip) {
  Route r = Router::resolve("/?group=g%201&client=c&flag");
  EXPECT_EQ(r.query.at("group"), "g 1");
  EXPECT_EQ(r.query.at("client"), "c");
  // A query key without "=" maps to an empty value.
  EXPECT_EQ(r.query.at("flag"), "");
  std::string p = Router::pathFor("StudioView", {{"id", "a/b"}}, {{"q", "x y"}});
  // The slash in the id is encoded as %2F, so the id resolves back as one segment.
  EXPECT_EQ(p, "/a%2Fb?q=x%20y");
  Route back = Router::resolve(p);
  EXPECT_EQ(back.name, "StudioView");
  EXPECT_EQ(back.params.at("id"), "a/b");
  EXPECT_EQ(back.query.at("q"), "x y");
  // An incomplete escape such as "100%" is left as it is rather than rejected.
  EXPECT_EQ(decodeUriComponent("100%"), "100%");
}

TEST(Router, HistoryAndListeners) {
  Router router;
  std::vector<std::string> seen;
  // The returned id is what removeListener takes later.
  int id = router.onChange([&](const Route& r) { seen.push_back(r.name); });
  EXPECT_FALSE(router.canGoBack());
  router.push("/login");
  router.push("/abc");
  router.replace("/def");
  EXPECT_EQ(router.current().params.at("id"), "def");
  EXPECT_TRUE(router.back());
  EXPECT_EQ(router.current().name, "Login");
  EXPECT_TRUE(router.back());
  EXPECT_FALSE(router.back());
  router.removeListener(id);
  router.push("/x");
  // Each push, replace and successful back notifies once: Login, StudioView, StudioView, then back
  // to Login and back to the start route, the dashboard. The failed third back and the push made
  // after removal add nothing.
  EXPECT_EQ(seen, (std::vector<std::string>{"Login", "StudioView", "StudioView", "Login", "UserDashboard"}));
}
