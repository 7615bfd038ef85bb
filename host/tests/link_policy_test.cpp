#include <gtest/gtest.h>

#include "testsupport/log_capture.hpp"
#include "host/desktop_host.hpp"
#include "host/link_policy.hpp"

using namespace q;

TEST(LinkPolicy, ClickRules) {
  auto click = [](std::string href, std::string target = "") {
    LinkClick c;
    c.href = std::move(href);
    c.target = std::move(target);
    return c;
  };
  struct Case {
    const char* what;
    LinkClick c;
    LinkAction expected;
  };
  std::vector<Case> cases = {
      {"ordinary link stays inside", click("https://a.example/"), LinkAction::Navigate},
      {"_blank http opens outside", click("https://a.example/", "_blank"), LinkAction::OpenExternal},
      {"_blank mailto", click("mailto:x@y.z", "_blank"), LinkAction::OpenExternal},
      {"_blank tel", click("tel:+4912345", "_blank"), LinkAction::OpenExternal},
      {"_blank javascript is not opened", click("javascript:alert(1)", "_blank"), LinkAction::Navigate},
      {"_blank file is not opened", click("file:///etc/passwd", "_blank"), LinkAction::Navigate},
      {"no href", click("", "_blank"), LinkAction::Ignore},
  };
  LinkClick ctrl = click("http://a/");
  ctrl.ctrl = true;
  cases.push_back({"ctrl opens outside", ctrl, LinkAction::OpenExternal});
  LinkClick shift = click("HTTPS://A/");
  shift.shift = true;
  cases.push_back({"shift, upper-case scheme", shift, LinkAction::OpenExternal});
  LinkClick meta = click("http://a/", "_blank");
  meta.meta = true;
  cases.push_back({"meta ignored", meta, LinkAction::Ignore});
  LinkClick alt = meta;
  alt.meta = false;
  alt.alt = true;
  cases.push_back({"alt ignored", alt, LinkAction::Ignore});
  LinkClick middle = click("http://a/", "_blank");
  middle.button = 1;
  cases.push_back({"middle button ignored", middle, LinkAction::Ignore});
  LinkClick handled = click("http://a/", "_blank");
  handled.alreadyHandled = true;
  cases.push_back({"already handled", handled, LinkAction::Ignore});
  LinkClick noAnchor = click("http://a/", "_blank");
  noAnchor.onAnchor = false;
  cases.push_back({"no anchor", noAnchor, LinkAction::Ignore});

  for (const auto& c : cases) EXPECT_EQ(decideLinkClick(c.c), c.expected) << c.what;
}

TEST(DesktopHost, OpensOnlyAllowedSchemes) {
  std::vector<std::string> opened;
  DesktopHost host([&](const std::string& url) {
    opened.push_back(url);
    return true;
  });
  q::testing::LogCapture logs;
  EXPECT_TRUE(host.openUrl("https://quillora.example/docs"));
  EXPECT_TRUE(host.openUrl("mailto:team@quillora.example"));
  EXPECT_FALSE(host.openUrl("file:///etc/passwd"));
  EXPECT_FALSE(host.openUrl("https://a.example/\n--evil"));
  EXPECT_FALSE(host.openUrl("no-scheme"));
  EXPECT_EQ(opened.size(), 2u);
  // Each refusal says why.
  EXPECT_EQ(logs.count("only http, https, mailto and tel links open outside the studio"), 3u);
}
