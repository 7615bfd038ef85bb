/*
 * Checks the id generators and the API error types. It matches each id form against a pattern,
 * checks that item ids reject unsafe strings, that ids do not repeat, and that field ids are
 * counters seeded from the current time. It also checks how an error's name and message are
 * joined.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/errors.hpp"
#include "core/ids.hpp"

using namespace q;

TEST(Ids, FormsMatchTheirRules) {
  // newUuid must have the version-4 digit and one of the variant digits 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(ids::newId(), std::regex("[0-9a-f]{12}")));
  EXPECT_TRUE(std::regex_match(ids::newGeneratedItemId(), std::regex("gen_[0-9a-f]{12}")));
  EXPECT_TRUE(std::regex_match(ids::newUuid(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_TRUE(ids::isGeneratedItemId(ids::newGeneratedItemId()));
  EXPECT_TRUE(ids::isStoredItemId("0123456789abcdef01234567"));
  EXPECT_FALSE(ids::isStoredItemId("0123456789abcdef0123456z"));
  // Only 24 lowercase hex characters pass, so a path-like string is refused.
  EXPECT_FALSE(ids::isStoredItemId("../etc/passwd"));
  std::set<std::string> seen;
  // A thousand fresh ids must be distinct.
  for (int i = 0; i < 1000; ++i) seen.insert(ids::newId());
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Ids, FieldIdsStartNearNowAndIncrease) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  auto a = ids::nextFieldId();
  auto b = ids::nextFieldId();
  EXPECT_EQ(b, a + 1);
  // Consecutive field ids differ by one. The first must fall between one minute before the sampled
  // milliseconds and one millisecond after them.
  EXPECT_LE(a, now + 1);
  EXPECT_GT(a, now - 60'000);
}

TEST(Errors, TextIsNameColonMessage) {
  struct Case {
    ApiError error;
    const char* text;
  };
  const Case cases[] = {
      {InvalidArgumentException("bad id"), "InvalidArgumentException: bad id"},
      {AccessDeniedException("Access denied. Please login again."),
       "AccessDeniedException: Access denied. Please login again."},
      {QuotaExceededException(), "QuotaExceededException: "},
      {ApiError("", "plain"), "plain"},
  };
  // text() is the name, a colon, a space and the message, even when the message is empty. An empty
  // name gives the bare message.
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
  try {
    throw LoaderException("x");
  } catch (const ApiError& e) {
    EXPECT_EQ(e.name(), "LoaderException");
    EXPECT_EQ(e.message(), "x");
  }
}
