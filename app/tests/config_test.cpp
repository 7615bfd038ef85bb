/*
 * Tests RuntimeConfig and the theme registry. Parsing the shipped file yields the expected values.
 * Keys are compared as exact text, and page addresses gate some features. Text that is not a JSON
 * object is rejected. The two built-in themes share every CSS variable except the app bar height,
 * and the CSS colour and pixel parsers accept only the forms listed in the cases.
 */
#include <gtest/gtest.h>

#include "app/config.hpp"
#include "app/themes.hpp"
#include "core/asset_table.hpp"
#include "core/errors.hpp"

using namespace q;

TEST(RuntimeConfig, ShippedFileHasTheDocumentedValues) {
  auto file = AssetTable::embedded().find("/config/config.json");
  ASSERT_TRUE(file);
  auto c = RuntimeConfig::parse(file->data);
  // A null environment in the file is reported as "auto".
  EXPECT_EQ(c.environment(), "auto");  // shipped as null
  EXPECT_FALSE(c.jailMode());
  EXPECT_TRUE(c.allowStudioClose());
  EXPECT_TRUE(c.helpDockEnabled());
  EXPECT_EQ(c.defaultTheme(), "quillora");
  EXPECT_EQ(c.value("allowSwitchTheme"), "false");
  EXPECT_EQ(c.value("allowManualJobs"), "true");
  // The fallback "x" is not returned, so the shipped file has this key with an empty value.
  EXPECT_EQ(c.value("emptyGameTemplateId", "x"), "");
  ASSERT_TRUE(c.helpDockUrl());
}

TEST(RuntimeConfig, ValuesAreComparedAsText) {
  struct Case {
    const char* json;
    bool helpDock, studioClose, jail;
  };
  // An empty object gives helpDockEnabled false and allowStudioClose true. JSON booleans, "TRUE"
  // and "no" are not the exact texts "true" or "false", so in those cases the defaults apply.
  const Case cases[] = {
      {"{}", false, true, false},  // the two keys have opposite defaults
      {R"({"helpDockEnabled":"true","allowStudioClose":"false","jailMode":"true"})", true, false, true},
      // Booleans are not the strings "true"/"false".
      {R"({"helpDockEnabled":true,"allowStudioClose":false,"jailMode":true})", false, true, false},
      {R"({"helpDockEnabled":"TRUE","allowStudioClose":"no"})", false, true, false},
  };
  for (const auto& c : cases) {
    auto cfg = RuntimeConfig::parse(c.json);
    EXPECT_EQ(cfg.helpDockEnabled(), c.helpDock) << c.json;
    EXPECT_EQ(cfg.allowStudioClose(), c.studioClose) << c.json;
    EXPECT_EQ(cfg.jailMode(), c.jail) << c.json;
  }
}

TEST(RuntimeConfig, PageAddressRules) {
  // A file: address for the help dock is rejected and yields an empty optional.
  auto cfg = RuntimeConfig::parse(R"({"helpDockUrl":"file:///etc/passwd","allowSwitchTheme":"false"})");
  EXPECT_FALSE(cfg.helpDockUrl());
  // Even though the config says "false", switching is allowed on the localhost address when the
  // second argument is false; it is refused on the same address when the argument is true, and on
  // a non-local address.
  EXPECT_TRUE(cfg.allowSwitchTheme("http://localhost:9000/", false));
  EXPECT_FALSE(cfg.allowSwitchTheme("http://localhost:9000/", true));
  EXPECT_FALSE(cfg.allowSwitchTheme("https://studio.example/", false));
  EXPECT_TRUE(cfg.allowManualJobs("http://localhost/"));
  // The app: scheme is refused although the key defaults to allowed for http on localhost.
  EXPECT_FALSE(cfg.allowManualJobs("app://x/"));
}

TEST(RuntimeConfig, UnreadableTextIsAnError) {
  // Empty text, a truncated object, an array, a bare string and a missing value all throw, so the
  // top level must be a well-formed object.
  for (const char* bad : {"", "{", "[1,2]", "\"x\"", "{\"a\":}"}) {
    EXPECT_THROW(RuntimeConfig::parse(bad), InvalidArgumentException) << bad;
  }
}

TEST(Themes, TwoThemesDifferOnlyInAppBarAndLogo) {
  ThemeRegistry reg;
  // The names come back in this order, and "default" is current before anything is chosen.
  EXPECT_EQ(reg.names(), (std::vector<std::string>{"default", "quillora"}));
  EXPECT_EQ(reg.current().name, "default");
  const Theme* d = reg.find("default");
  const Theme* q = reg.find("quillora");
  EXPECT_EQ(d->variable("--height-appbar"), "48px");
  EXPECT_EQ(q->variable("--height-appbar"), "64px");
  EXPECT_EQ(q->logoUrl, "./Quillora_Logo.svg");
  EXPECT_EQ(d->logoUrl, "");
  EXPECT_EQ(d->primaryColor, "#bd9d01");
  // The lists have equal length and are compared pair by pair, so the variables appear in the same
  // order; only --height-appbar differs, 48px against 64px.
  EXPECT_EQ(d->cssVariables.size(), q->cssVariables.size());
  for (std::size_t i = 0; i < d->cssVariables.size(); ++i) {
    if (d->cssVariables[i].first != "--height-appbar") {
      EXPECT_EQ(d->cssVariables[i], q->cssVariables[i]);
    }
  }
  // Every colour variable parses.
  for (const auto& [k, v] : q->cssVariables) {
    // rfind with position 0 is a starts-with test for the "--color" prefix.
    if (k.rfind("--color", 0) == 0) {
      EXPECT_TRUE(parseCssColor(v)) << k;
    }
  }
}

TEST(Themes, CssColourForms) {
  struct Case {
    const char* text;
    std::optional<Rgba> rgba;
  };
  // The accepted forms are hex with 6, 3 or 8 digits (the 8th-digit pair 80 gives alpha 128/255)
  // and rgb or rgba with alpha from 0 to 1. Five digits, non-hex digits, rgba with three
  // arguments, named colours and non-numeric parts are rejected.
  const Case cases[] = {
      {"#ffffff", Rgba{1, 1, 1, 1}},
      {"#000", Rgba{0, 0, 0, 1}},
      {"#ff000080", Rgba{1, 0, 0, 128 / 255.0f}},
      {"rgba(255, 0, 0, 0.5)", Rgba{1, 0, 0, 0.5f}},
      {"rgb(0,255,0)", Rgba{0, 1, 0, 1}},
      {"#12345", std::nullopt},
      {"#ggg", std::nullopt},
      {"rgba(1,2,3)", std::nullopt},
      {"red", std::nullopt},
      {"rgb(1,2,x)", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseCssColor(c.text);
    // Checking presence first with ASSERT stops the component checks from reading an empty
    // optional; the 1e-3 tolerance absorbs float rounding.
    ASSERT_EQ(got.has_value(), c.rgba.has_value()) << c.text;
    if (got) {
      EXPECT_NEAR(got->r, c.rgba->r, 1e-3) << c.text;
      EXPECT_NEAR(got->g, c.rgba->g, 1e-3) << c.text;
      EXPECT_NEAR(got->b, c.rgba->b, 1e-3) << c.text;
      EXPECT_NEAR(got->a, c.rgba->a, 1e-3) << c.text;
    }
  }
  EXPECT_EQ(parseCssPixels("13px"), 13.0f);
  // Only the px unit is read; "13em" gives no value.
  EXPECT_FALSE(parseCssPixels("13em"));
}
