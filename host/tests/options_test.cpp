#include <gtest/gtest.h>

#include "host/options.hpp"

using namespace q;

TEST(HostOptions, ParsesEveryOption) {
  auto p = parseHostOptions({"--offscreen", "--frames", "5", "--screenshot", "s.png", "--route", "/login",
                             "--data-dir", "/tmp/d", "--api-url", "http://127.0.0.1:9000", "--embedded"});
  ASSERT_EQ(p.error, "");
  EXPECT_TRUE(p.options.offscreen);
  EXPECT_EQ(p.options.frames, 5);
  EXPECT_EQ(p.options.screenshot, "s.png");
  EXPECT_EQ(p.options.route, "/login");
  EXPECT_EQ(p.options.dataDir, "/tmp/d");
  EXPECT_EQ(p.options.apiUrl, "http://127.0.0.1:9000");
  EXPECT_TRUE(p.options.embedded);
  // A screenshot alone means one frame.
  EXPECT_EQ(parseHostOptions({"--screenshot", "x.png"}).options.frames, 1);
  EXPECT_TRUE(parseHostOptions({"--help"}).options.help);
}

TEST(HostOptions, RejectsUnusableArguments) {
  const std::vector<std::vector<std::string>> bad = {
      {"--frames"}, {"--frames", "0"}, {"--frames", "5x"}, {"--frames", "-3"},
      {"--route", "login"}, {"--api-url", "ftp://x"}, {"--bogus"}, {"--data-dir"},
  };
  for (const auto& args : bad) EXPECT_NE(parseHostOptions(args).error, "") << args[0];
}
