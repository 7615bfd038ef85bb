// The include checker on small trees made for the purpose: which includes
// break the table, which do not, and the table's own mistakes.
#include "testsupport/layering.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <utility>

namespace fs = std::filesystem;

namespace q::layering {
namespace {

const char* kTable = R"(
# comment
core           :
platform       : core            # trailing comment
platform/cache : platform
app/settings   : platform/cache
app            : app/settings
view = app/view app/panel : app
testsupport    : platform
*/tests        : testsupport
app/tests      : platform/tests
)";

class Tree {
 public:
  Tree() {
    const char* base = std::getenv("Q_TEST_OUTPUT_DIR");
    root_ = fs::path(base ? base : fs::temp_directory_path().string()) / "layering" /
            ("tree-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_);
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void file(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

Table table() {
  std::vector<std::string> errors;
  Table t = parseTable(kTable, errors);
  EXPECT_TRUE(errors.empty()) << errors.front();
  return t;
}

TEST(Layering, BreaksAreFoundWithTheirFileAndLine) {
  Tree tree;
  struct Case {
    const char* file;
    const char* text;
    int breakLine;  // 0: keeps the rule
  } cases[] = {
      {"core/log.hpp", "#pragma once\n#include <vector>\n", 0},
      {"platform/client.hpp", "#include \"core/log.hpp\"\n", 0},
      {"platform/cache/db.cpp", "#include \"core/log.hpp\"  // through platform\n", 0},
      {"core/upward.cpp", "// a lower module\n#include \"platform/client.hpp\"\n", 2},
      {"core/angle.cpp", "\n\n  #  include <platform/client.hpp>\n", 3},
      // A header that does not exist still names its module.
      {"core/gone.cpp", "#include \"platform/removed.hpp\"\n", 1},
      // A file stem is a module of its own: the settings may not reach back.
      {"app/settings.cpp", "#include \"platform/cache/db.cpp\"\n#include \"app/store.hpp\"\n", 2},
      {"app/store.hpp", "#include \"app/settings.hpp\"\n", 0},
      {"app/settings.hpp", "", 0},
      // Several paths gathered into one module.
      {"app/panel.cpp", "#include \"app/view.hpp\"\n#include \"app/store.hpp\"\n", 0},
      {"app/view.hpp", "", 0},
      {"app/other.cpp", "#include \"app/panel.hpp\"\n", 1},
      {"core/commented.cpp", "/*\n#include \"platform/client.hpp\"\n*/\n", 0},
      // Tests: their module's rule, test support, the tests lines.
      {"platform/tests/fixture.hpp", "#include \"testsupport/service.hpp\"\n", 0},
      {"platform/tests/client_test.cpp", "#include \"fixture.hpp\"\n#include \"app/store.hpp\"\n", 2},
      {"app/tests/store_test.cpp", "#include \"platform/tests/fixture.hpp\"\n#include \"app/view.hpp\"\n", 2},
      {"platform/cache/tests/db_test.cpp", "#include \"platform/tests/fixture.hpp\"\n", 1},
      {"testsupport/service.hpp", "#include \"platform/client.hpp\"\n", 0},
      // Library code never includes test headers, not even its own.
      {"platform/uses_test.cpp", "#include \"platform/tests/fixture.hpp\"\n", 1},
      {"stray/tool.cpp", "", 0},
  };
  for (const auto& c : cases) tree.file(c.file, c.text);
  // Build trees and hidden folders are not the project's sources.
  tree.file("build/CMakeCache.txt", "");
  tree.file("build/gen/bad.cpp", "#include \"platform/client.hpp\"\n");
  tree.file(".git/x.cpp", "#include \"platform/client.hpp\"\n");

  std::set<std::pair<std::string, int>> expected, found;
  for (const auto& c : cases) {
    if (c.breakLine) expected.insert({c.file, c.breakLine});
  }
  expected.insert({"stray/tool.cpp", 0});
  for (const Break& b : check(tree.root(), table())) found.insert({b.file, b.line});
  EXPECT_EQ(found, expected);
}

TEST(Layering, TheMessageNamesTheIncludeAndWhatIsAllowed) {
  Tree tree;
  tree.file("platform/client.hpp", "");
  tree.file("platform/tests/client_test.cpp", "#include <string>\n#include \"app/store.hpp\"\n");
  auto breaks = check(tree.root(), table());
  ASSERT_EQ(breaks.size(), 1u);
  EXPECT_EQ(format(breaks[0]),
            "platform/tests/client_test.cpp:2: #include \"app/store.hpp\": the tests of platform may not "
            "include app (the tests of platform may include: core, testsupport)");
}

TEST(Layering, MistakesInTheTableAreReported) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"core :\ncore : \n", "core is listed twice"},
      {"core : platform\n", "core names platform, which is no module of the table"},
      {"a : b\nb : c\nc : a\n", "a cycle: a -> b -> c -> a"},
      {"a = x y :\nb = y :\n", "y already belongs to a"},
      {"core\n", "line 1: expected"},
      {"core :\nnone/tests : core\n", "none/tests: no module none"},
      {"core :\ncore/tests = x : core\n", "a tests line takes no paths"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> errors;
    parseTable(c.text, errors);
    bool seen = false;
    for (const auto& e : errors) seen = seen || e.find(c.error) != std::string::npos;
    EXPECT_TRUE(seen) << c.text << "\nerrors: " << (errors.empty() ? "none" : errors.front());
  }
}

}  // namespace
}  // namespace q::layering
