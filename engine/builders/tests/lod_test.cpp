/*
 * Checks the LOD helpers: parseLodDistances turning a comma list into numbers, lodLevels pairing
 * each child with a distance, and chooseLodLevel picking a level for a camera distance and zoom.
 */
#include <gtest/gtest.h>

#include "engine/builders/lod.hpp"

namespace q::builders {
namespace {

TEST(Lod, DistancesDropBlanksEmptyAndNonNumericEntries) {
  struct Case {
    const char* text;
    std::vector<double> expected;
  };
  const Case cases[] = {
      {"10,,x,20", {10, 20}},
      {" 1 0 , 2.5 ,-3", {10, 2.5, -3}},
      {"", {}},
      {",,,", {}},
      {"0,2,4,6,8,10", {0, 2, 4, 6, 8, 10}},
      {"5abc,1e1,inf,nan", {10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseLodDistances(c.text), c.expected);
  }
}

TEST(Lod, ChildrenGetTheirDistanceOrTheLastOne) {
  // With three children and two distances, the third child reuses the last distance, 20.
  auto levels = lodLevels(parseLodDistances("10, ,x,20"), 3);
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_EQ(levels[0].child, 0);
  EXPECT_EQ(levels[0].distance, 10);
  EXPECT_EQ(levels[1].distance, 20);
  EXPECT_EQ(levels[2].distance, 20);
  EXPECT_EQ(levels[2].child, 2);

  auto none = lodLevels({}, 2);
  EXPECT_EQ(none[0].distance, 0);
  EXPECT_EQ(none[1].distance, 0);

  // Sorted by absolute distance.
  auto sorted = lodLevels({30, -5, 10}, 3);
  EXPECT_EQ(sorted[0].child, 1);
  EXPECT_EQ(sorted[0].distance, 5);
  EXPECT_EQ(sorted[1].child, 2);
  EXPECT_EQ(sorted[2].child, 0);
}

TEST(Lod, ChoosesTheFarthestLevelNotBeyondTheCamera) {
  auto levels = lodLevels({0, 10, 20}, 3);
  struct Case {
    double distance, zoom;
    int level;
  };
  // Zoom divides the distance: 25 at zoom 2 acts as 12.5 and picks level 1; zoom 0 or NaN acts as
  // 1, and a negative distance picks level 0.
  const Case cases[] = {{0, 1, 0}, {9.9, 1, 0}, {10, 1, 1}, {19, 1, 1}, {25, 1, 2}, {25, 2, 1},
                        {25, 0, 2}, {25, NAN, 2}, {-1, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.distance);
    EXPECT_EQ(chooseLodLevel(levels, c.distance, c.zoom), c.level);
  }
  EXPECT_EQ(chooseLodLevel(lodLevels({5, 10}, 2), 1), 0);  // all beyond: the nearest level
  // No levels gives −1.
  EXPECT_EQ(chooseLodLevel({}, 5), -1);
}

}  // namespace
}  // namespace q::builders
