// The include rule of the tree: a table of which module may include which
// (docs/layering.txt), and a scan of every source file against it. The
// "layering" test runs it over the checkout; a break names the file, the
// line and the include.
//
// Table lines: `MODULE [= PATH ...] : MAY-INCLUDE ...`, '#' starts a comment.
// A module is a path: a folder ("platform/cache") or a file stem
// ("app/settings" is app/settings.*); `= PATH ...` gathers several paths into
// one module. A file belongs to the module with the longest matching path.
// A module may include itself, and what it may include is transitive (like
// CMake's public links). Tests (`<folder>/tests/`) belong to the folder's
// module: they may include what it may include, the module itself, and what
// a `<module>/tests` line adds; a `*/tests` line adds to every module's tests.
// Naming `<module>/tests` on the right allows that module's test headers.
#pragma once
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace q::layering {

struct Table {
  std::map<std::string, std::vector<std::string>> paths;  // module -> its paths
  std::map<std::string, std::set<std::string>> allowed;   // module or "m/tests" -> what it names
  std::vector<std::string> ruleLines;                     // the rule lines as written, trimmed
};

// Parses the table; problems (unknown names, cycles, bad lines) go to errors.
Table parseTable(const std::string& text, std::vector<std::string>& errors);

struct Break {
  std::string file;  // relative to the root, '/' separated
  int line = 0;      // 0: the file itself (it belongs to no module)
  std::string message;
};

// Scans every .hpp/.cpp/.h/.cc under root (hidden folders and build trees,
// which hold a CMakeCache.txt, are skipped). Sorted by file and line.
std::vector<Break> check(const std::filesystem::path& root, const Table& table);

// "file:line: message".
std::string format(const Break& b);

}  // namespace q::layering
