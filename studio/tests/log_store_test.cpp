#include "studio/log_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace q::studio {
namespace {

TEST(LogStore, RowsFollowFiltersAndKindsOfLines) {
  LogStore store(100, 10.f);
  store.add(log::Level::Info, "[STORE] loaded");
  store.add(log::Level::Info, "[LUA]: hello");
  store.add(log::Level::Error, "[LUA]: bad.lua:3: attempt to call a nil value");
  store.add(log::Level::Warn, "two\nlines");
  store.add(log::Level::Info, "[LUA]: {\n  \"a\": [1, 2]\n}");
  store.add(log::Level::Info, "[LUA]: {not json");

  ASSERT_EQ(store.rowCount(), 6u);
  EXPECT_TRUE(store.row(4).inspect);
  EXPECT_EQ(store.row(4).value["a"][1], 2);
  EXPECT_FALSE(store.row(5).inspect);  // a brace that is not JSON stays text

  struct Case {
    const char* name;
    LogFilter filter;
    std::vector<std::string> texts;
  };
  LogFilter errorsOnly;
  errorsOnly.levels[0] = errorsOnly.levels[1] = errorsOnly.levels[2] = false;
  LogFilter lua;
  lua.luaOnly = true;
  LogFilter text;
  text.text = "NIL VALUE";
  const Case cases[] = {
      {"errors only", errorsOnly, {"[LUA]: bad.lua:3: attempt to call a nil value"}},
      {"lua only", lua, {"[LUA]: hello", "[LUA]: bad.lua:3: attempt to call a nil value",
                         "[LUA]: {\n  \"a\": [1, 2]\n}", "[LUA]: {not json"}},
      {"text, any case", text, {"[LUA]: bad.lua:3: attempt to call a nil value"}},
  };
  for (const Case& c : cases) {
    store.setFilter(c.filter);
    std::vector<std::string> got;
    for (std::size_t r = 0; r < store.rowCount(); ++r) got.push_back(store.row(r).text);
    EXPECT_EQ(got, c.texts) << c.name;
  }
  // A line added while filtered shows only when it passes.
  store.add(log::Level::Info, "[LUA]: no nil value here");
  EXPECT_EQ(store.rowCount(), 2u);
  store.clear();
  EXPECT_EQ(store.rowCount(), 0u);
  EXPECT_EQ(store.totalHeight(), 0.f);
}

TEST(LogStore, PrefixSumsFindRowsOfVariableHeight) {
  LogStore store(100, 10.f);
  store.add(log::Level::Info, "one");                      // 0..10
  store.add(log::Level::Info, "a\nb\nc");                  // 10..40
  store.add(log::Level::Info, "[LUA]: {\"k\": {\"x\": 1}}");  // 40..50 closed
  store.add(log::Level::Info, "last");                     // 50..60
  EXPECT_EQ(store.totalHeight(), 60.f);
  const std::pair<float, std::size_t> at[] = {{0, 0}, {9.9f, 0}, {10, 1}, {39, 1}, {40, 2}, {55, 3}, {60, 4}, {-5, 0}};
  for (auto [y, r] : at) EXPECT_EQ(store.rowAt(y), r) << y;

  const std::string pretty = LogStore::expandedText(store.row(2));
  const int prettyLines = 1 + static_cast<int>(std::count(pretty.begin(), pretty.end(), '\n'));
  store.toggleExpanded(2);
  EXPECT_EQ(store.rowHeight(2), 10.f * (1 + prettyLines));
  EXPECT_EQ(store.rowTop(3), 50.f + 10.f * prettyLines);  // the rows after it move down
  store.toggleExpanded(2);
  EXPECT_EQ(store.rowTop(3), 50.f);
  store.toggleExpanded(0);  // plain text does not open
  EXPECT_EQ(store.rowHeight(0), 10.f);
}

TEST(LogStore, KeepsOnlyTheNewestEntriesAndTheirHeights) {
  LogStore store(3000, 1.f);
  LogFilter odd;
  odd.text = "odd";
  store.setFilter(odd);
  for (int i = 0; i < 10000; ++i) {
    store.add(log::Level::Info, (i % 2 ? "odd " : "even ") + std::to_string(i) + (i % 3 ? "" : "\nx"));
  }
  EXPECT_EQ(store.size(), 3000u);
  ASSERT_EQ(store.rowCount(), 1500u);
  EXPECT_EQ(store.row(0).text.substr(0, 8), "odd 7001");
  EXPECT_EQ(store.row(1499).text.substr(0, 8), "odd 9999");
  EXPECT_EQ(store.rowTop(0), 0.f);
  float sum = 0;
  for (std::size_t r = 0; r < store.rowCount(); ++r) {
    ASSERT_EQ(store.rowTop(r), sum) << r;
    sum += store.rowHeight(r);
  }
  EXPECT_EQ(store.totalHeight(), sum);
  EXPECT_EQ(store.rowAt(sum - 0.5f), 1499u);
  // Changing the filter afterwards sees the same kept entries.
  store.setFilter({});
  EXPECT_EQ(store.rowCount(), 3000u);
  EXPECT_EQ(store.row(0).text, "even 7000");
}

TEST(LogStore, CopyHasEveryShownRowWithItsLevel) {
  LogStore store;
  store.add(log::Level::Warn, "[LUA]: careful");
  store.add(log::Level::Info, "fine");
  LogFilter lua;
  lua.luaOnly = true;
  store.setFilter(lua);
  EXPECT_EQ(store.copyText(), std::string("[") + log::levelName(log::Level::Warn) + "] [LUA]: careful\n");
}

}  // namespace
}  // namespace q::studio
