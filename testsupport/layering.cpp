#include "testsupport/layering.hpp"

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

namespace fs = std::filesystem;

namespace q::layering {

namespace {

constexpr const char* kTests = "/tests";

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

bool isTestName(const std::string& name) {
  return name.size() > 6 && name.compare(name.size() - 6, 6, kTests) == 0;
}
std::string testOwner(const std::string& name) { return name.substr(0, name.size() - 6); }

// A path of a module covers itself, what lies below it, and, for a file
// stem, its files ("app/settings" covers app/settings.cpp).
bool covers(const std::string& modulePath, const std::string& rel, bool stems) {
  if (rel == modulePath || startsWith(rel, modulePath + "/")) return true;
  return stems && startsWith(rel, modulePath + ".");
}

struct Owner {
  std::string module;
  bool test = false;
  std::string key() const { return test ? module + kTests : module; }
  std::string said() const { return test ? "the tests of " + module : module; }
};

std::optional<Owner> ownerOf(const Table& table, const std::string& rel) {
  Owner o;
  std::string base = rel;
  // The first "tests" folder marks a test file of the module above it.
  if (const auto pos = rel.find("/tests/"); pos != std::string::npos) {
    base = rel.substr(0, pos);
    o.test = true;
  }
  std::size_t best = 0;
  for (const auto& [module, paths] : table.paths) {
    for (const auto& p : paths) {
      if (p.size() > best && covers(p, base, !o.test)) {
        best = p.size();
        o.module = module;
      }
    }
  }
  if (best == 0) return std::nullopt;
  return o;
}

// Everything a name may include through the modules it names.
class Closure {
 public:
  explicit Closure(const Table& t) : t_(t) {}
  const std::set<std::string>& of(const std::string& name) {
    if (auto it = done_.find(name); it != done_.end()) return it->second;
    std::set<std::string> out;
    if (auto it = t_.allowed.find(name); it != t_.allowed.end()) {
      for (const auto& n : it->second) {
        out.insert(n);
        if (!isTestName(n) && n != name) {
          const auto& more = of(n);
          out.insert(more.begin(), more.end());
        }
      }
    }
    return done_[name] = std::move(out);
  }

 private:
  const Table& t_;
  std::map<std::string, std::set<std::string>> done_;
};

std::string joined(const std::set<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out.empty() ? "nothing else" : out;
}

struct Include {
  int line;
  std::string text;
  bool quoted;
};

std::vector<Include> includesOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<Include> out;
  bool inComment = false;
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    ++n;
    std::string t = trim(line);
    if (inComment) {
      if (t.find("*/") != std::string::npos) inComment = false;
      continue;
    }
    if (startsWith(t, "/*") && t.find("*/") == std::string::npos) {
      inComment = true;
      continue;
    }
    if (t.empty() || t[0] != '#') continue;
    t = trim(t.substr(1));
    if (!startsWith(t, "include")) continue;
    t = trim(t.substr(7));
    if (t.empty() || (t[0] != '"' && t[0] != '<')) continue;
    const char close = t[0] == '"' ? '"' : '>';
    const auto end = t.find(close, 1);
    if (end == std::string::npos) continue;
    out.push_back({n, t.substr(1, end - 1), close == '"'});
  }
  return out;
}

bool isSource(const fs::path& p) {
  static const std::set<std::string> exts = {".hpp", ".cpp", ".h", ".cc", ".hh", ".cxx", ".inl", ".ipp"};
  return exts.count(p.extension().string()) > 0;
}

// The include as a path relative to the root, or nullopt when it names
// something outside the tree (a system or third-party header).
std::optional<std::string> resolve(const fs::path& root, const std::string& fromRel, const Include& inc,
                                   const std::set<std::string>& topFolders) {
  std::error_code ec;
  if (inc.quoted) {
    fs::path beside = (fs::path(fromRel).parent_path() / inc.text).lexically_normal();
    if (fs::is_regular_file(root / beside, ec)) return beside.generic_string();
  }
  fs::path rooted = fs::path(inc.text).lexically_normal();
  if (fs::is_regular_file(root / rooted, ec)) return rooted.generic_string();
  // A header that does not exist (yet) still names its module.
  const auto slash = inc.text.find('/');
  if (inc.quoted && slash != std::string::npos && topFolders.count(inc.text.substr(0, slash))) {
    return rooted.generic_string();
  }
  return std::nullopt;
}

}  // namespace

Table parseTable(const std::string& text, std::vector<std::string>& errors) {
  Table t;
  std::istringstream in(text);
  int n = 0;
  std::map<std::string, std::string> pathOwner;
  for (std::string line; std::getline(in, line);) {
    ++n;
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    line = trim(line);
    if (line.empty()) continue;
    const auto colon = line.find(':');
    const std::vector<std::string> left = words(line.substr(0, colon));
    if (colon == std::string::npos || left.empty() || (left.size() > 1 && (left[1] != "=" || left.size() < 3))) {
      errors.push_back("line " + std::to_string(n) + ": expected `MODULE [= PATH ...] : MAY-INCLUDE ...`");
      continue;
    }
    const std::string& name = left[0];
    if (t.allowed.count(name)) {
      errors.push_back("line " + std::to_string(n) + ": " + name + " is listed twice");
      continue;
    }
    auto& allowed = t.allowed[name];
    for (const auto& w : words(line.substr(colon + 1))) allowed.insert(w);
    std::string rule = left[0];
    for (std::size_t i = 1; i < left.size(); ++i) rule += " " + left[i];
    rule += " :";
    for (const auto& w : words(line.substr(colon + 1))) rule += " " + w;
    t.ruleLines.push_back(rule);
    if (isTestName(name)) {
      if (left.size() > 1) errors.push_back("line " + std::to_string(n) + ": a tests line takes no paths");
      continue;
    }
    std::vector<std::string> paths(left.size() > 1 ? left.begin() + 2 : left.begin(), left.end());
    for (const auto& p : paths) {
      if (auto [it, fresh] = pathOwner.emplace(p, name); !fresh) {
        errors.push_back("line " + std::to_string(n) + ": " + p + " already belongs to " + it->second);
      }
    }
    t.paths[name] = paths;
  }

  auto known = [&](const std::string& name) {
    return t.paths.count(name) || (isTestName(name) && t.paths.count(testOwner(name)));
  };
  for (const auto& [name, allowed] : t.allowed) {
    if (isTestName(name) && testOwner(name) != "*" && !t.paths.count(testOwner(name))) {
      errors.push_back(name + ": no module " + testOwner(name));
    }
    for (const auto& a : allowed) {
      if (!known(a)) errors.push_back(name + " names " + a + ", which is no module of the table");
    }
  }
  // A cycle would let two modules include each other.
  std::map<std::string, int> state;  // 1 visiting, 2 done
  std::function<bool(const std::string&, std::vector<std::string>&)> visit =
      [&](const std::string& m, std::vector<std::string>& path) {
        if (state[m] == 2) return false;
        path.push_back(m);
        if (state[m] == 1) return true;
        state[m] = 1;
        for (const auto& a : t.allowed[m]) {
          if (!isTestName(a) && t.paths.count(a) && visit(a, path)) return true;
        }
        state[m] = 2;
        path.pop_back();
        return false;
      };
  for (const auto& [m, paths] : t.paths) {
    std::vector<std::string> path;
    if (visit(m, path)) {
      std::string cycle;
      for (auto it = std::find(path.begin(), path.end() - 1, path.back()); it != path.end(); ++it) {
        cycle += (cycle.empty() ? "" : " -> ") + *it;
      }
      errors.push_back("a cycle: " + cycle);
      break;
    }
  }
  return t;
}

std::vector<Break> check(const fs::path& root, const Table& table) {
  std::vector<Break> out;
  std::set<std::string> topFolders;
  for (const auto& [m, paths] : table.paths) {
    for (const auto& p : paths) topFolders.insert(p.substr(0, p.find('/')));
  }
  Closure closure(table);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (it->is_directory(ec)) {
      if (p.filename().string().front() == '.' || fs::exists(p / "CMakeCache.txt", ec)) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec) || !isSource(p)) continue;
    const std::string rel = p.lexically_relative(root).generic_string();
    auto from = ownerOf(table, rel);
    if (!from) {
      out.push_back({rel, 0, "belongs to no module of the layering table"});
      continue;
    }
    std::set<std::string> may = closure.of(from->module);
    may.insert(from->module);
    if (from->test) {
      may.insert(from->key());
      for (const std::string& extra : {from->key(), std::string("*/tests")}) {
        const auto& more = closure.of(extra);
        may.insert(more.begin(), more.end());
      }
    }
    for (const Include& inc : includesOf(p)) {
      auto target = resolve(root, rel, inc, topFolders);
      if (!target) continue;
      const std::string shown = std::string("#include ") + (inc.quoted ? "\"" : "<") + inc.text + (inc.quoted ? "\"" : ">");
      auto to = ownerOf(table, *target);
      if (!to) {
        out.push_back({rel, inc.line, shown + ": " + *target + " belongs to no module of the layering table"});
        continue;
      }
      if (may.count(to->key())) continue;
      std::set<std::string> listed = may;
      listed.erase(from->module);
      listed.erase(from->key());
      out.push_back({rel, inc.line,
                     shown + ": " + from->said() + " may not include " + to->said() + " (" + from->said() +
                         " may include: " + joined(listed) + ")"});
    }
  }
  std::sort(out.begin(), out.end(), [](const Break& a, const Break& b) {
    return a.file != b.file ? a.file < b.file : a.line < b.line;
  });
  return out;
}

std::string format(const Break& b) {
  return b.file + (b.line ? ":" + std::to_string(b.line) : std::string()) + ": " + b.message;
}

}  // namespace q::layering
