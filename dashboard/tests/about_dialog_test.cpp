// The about dialog's tables: the engine's packages in its order, the
// editor last; capability records of any value kind.
#include <gtest/gtest.h>

#include "dashboard/about_dialog.hpp"

namespace q::dashboard {
namespace {

TEST(AboutDialog, PackagesKeepTheEngineOrderAndEndWithTheEditor) {
  const Json versions = {{"lua", "5.4.3"}, {"bullet", "3.26"}, {"engine", "26.5.4"}, {"quillora-render", "1.0"}};
  const AboutRows expected = {
      {"engine", "26.5.4"}, {"bullet", "3.26"}, {"quillora-render", "1.0"}, {"lua", "5.4.3"}, {"editor", "26.5.5"}};
  EXPECT_EQ(aboutPackageRows(versions), expected);
  // Before the engine is ready only the editor is known.
  EXPECT_EQ(aboutPackageRows(nullptr), (AboutRows{{"editor", "26.5.5"}}));
}

TEST(AboutDialog, CapabilitiesShowEveryValueKindAsText) {
  const Json caps = {{"maxTextureSize", 16384}, {"isWebGL2", true}, {"precision", "highp"}};
  EXPECT_EQ(aboutCapabilityRows(caps),
            (AboutRows{{"isWebGL2", "true"}, {"maxTextureSize", "16384"}, {"precision", "highp"}}));
  EXPECT_TRUE(aboutCapabilityRows(Json::array()).empty());
  // No GL context in this program: no rows rather than a crash.
  EXPECT_TRUE(glCapabilities().empty());
}

}  // namespace
}  // namespace q::dashboard
