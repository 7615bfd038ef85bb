#include "scripting/items/script_template.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <regex>

namespace q::scripting {
namespace {

// Everything before the setters. Its line count is the template offset, so
// keep one statement a line.
constexpr std::string_view kHead =
    "--{id}\n"
    "\n"
    "require(\"engine/class\")\n"
    "require(\"engine/property\")\n"
    "require(\"engine/behaviour\")\n"
    "require(\"engine/promise\")\n"
    "require(\"engine/console\")\n"
    "local __api_internal = require(\"engine/_internal\")\n"
    "local __api_sceneobject = require(\"engine/sceneobject\")\n"
    "local __scriptItemId = {idq}\n"
    // import(): a module that failed to compile or run, or that imports
    // itself again through others, fails at the importing line.
    "local function import(path) local key = \"#\" .. __scriptItemId .. \"#\" .. tostring(path) "
    "local busy = package.loaded[\"#importing\"] if type(busy) ~= \"table\" then busy = {} "
    "package.loaded[\"#importing\"] = busy end "
    "if busy[key] then error(\"import('\" .. tostring(path) .. \"') failed: the imports form a cycle.\", 2) end "
    "busy[key] = true local ok, m = pcall(require, key) busy[key] = nil if not ok then error(m, 0) end "
    "if m == nil then error(\"import('\" .. tostring(path) .. \"') failed.\", 2) end "
    "if type(m) == \"string\" and (m:find(\"^error loading module\") or m:find(\"^error running module\")) then "
    "error(\"import('\" .. tostring(path) .. \"') failed: \" .. m, 2) end return m end\n"
    "function __dispose_behaviour(object) object:_disposeBehaviour() end\n";
// After the setters: two empty lines, then the code.
constexpr std::string_view kTail = "\n\n";

int countLines(std::string_view s) { return static_cast<int>(std::count(s.begin(), s.end(), '\n')); }

std::string luaQuote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      // Three digits, so a following digit is not read as part of the escape.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03u", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string replaceAll(std::string s, std::string_view what, std::string_view with) {
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string setterLine(const SetterField& f) {
  const std::string& n = f.name;
  const std::string head = "function __set_object_" + n + "(object, data, len) local v = __api_internal.fetchAndUnpack(data, len) ";
  const std::string type = lower(f.type);
  if (type == "node" && n == "node") return head + "object:_setNode(v) end\n";
  if (type == "node")
    return head + "v = __api_sceneobject.findById(v) local cur = object." + n +
           " if type(cur) == \"table\" and cur._isProperty then cur:set(v) else object." + n + " = v end end\n";
  return head + "local cur = object." + n + " if type(cur) == \"table\" and cur._isProperty then cur:set(v) else object." +
         n + " = v end end\n";
}

bool isHexOrIdChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

bool isLuaName(std::string_view name) {
  static const char* kKeywords[] = {"and",   "break", "do",     "else", "elseif", "end",   "false", "for",
                                    "function", "goto", "if",   "in",   "local",  "nil",   "not",   "or",
                                    "repeat", "return", "then", "true", "until",  "while"};
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  for (const char* k : kKeywords)
    if (name == k) return false;
  return true;
}

int templateLineOffset() { return countLines(kHead) + countLines(kTail); }

PreparedCode prepareScriptCode(std::string_view code, std::string_view itemId, const std::vector<SetterField>& setters) {
  std::string head = replaceAll(std::string(kHead), "{idq}", luaQuote(itemId));
  // The first line names the item for the module loader; keep it one line.
  std::string firstLine(itemId);
  std::replace(firstLine.begin(), firstLine.end(), '\n', ' ');
  std::replace(firstLine.begin(), firstLine.end(), '\r', ' ');
  head = replaceAll(std::move(head), "{id}", firstLine);
  std::string lines;
  int count = 0;
  for (const auto& f : setters) {
    if (!isLuaName(f.name)) continue;
    lines += setterLine(f);
    ++count;
  }
  PreparedCode out;
  out.code.reserve(head.size() + lines.size() + kTail.size() + code.size());
  out.code += head;
  out.code += lines;
  out.code += kTail;
  out.code += code;
  out.locOffset = templateLineOffset() + count;
  out.breakpointsOffset = out.locOffset + 1;
  return out;
}

std::vector<std::string> findImports(std::string_view code) {
  static const std::regex line(
      R"re(^\s*(?:local\s+)?(?:[A-Za-z_][A-Za-z0-9_]*\s*=\s*)?import\s*\(\s*(?:"([^"']*)"|'([^"']*)')\s*\)\s*;?\s*(?:--.*)?$)re");
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= code.size()) {
    std::size_t end = code.find('\n', start);
    if (end == std::string_view::npos) end = code.size();
    std::string text(code.substr(start, end - start));
    if (!text.empty() && text.back() == '\r') text.pop_back();
    std::size_t first = text.find_first_not_of(" \t");
    bool comment = first != std::string::npos && text.compare(first, 2, "--") == 0;
    std::smatch m;
    if (!comment && text.find("import") != std::string::npos && std::regex_match(text, m, line)) {
      std::string path = m[1].matched ? m[1].str() : m[2].str();
      if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
    }
    start = end + 1;
  }
  return out;
}

std::string importKey(std::string_view importerItemId, std::string_view path) {
  std::string key = "#";
  key += importerItemId;
  key += '#';
  key += path;
  return key;
}

std::string importKeyPath(std::string_view key) {
  if (key.empty() || key[0] != '#') return {};
  std::size_t second = key.find('#', 1);
  if (second == std::string_view::npos) return {};
  return std::string(key.substr(second + 1));
}

std::string preparedCodeItemId(std::string_view prepared) {
  std::size_t i = 0;
  while (i < prepared.size() && prepared[i] == '-') ++i;
  std::size_t end = prepared.find_first_of("\r\n", i);
  if (end == std::string_view::npos) end = prepared.size();
  return std::string(prepared.substr(i, std::min<std::size_t>(end - i, 63)));
}

std::string correctScriptLocs(std::string_view text, const std::map<std::string, int>& offsets) {
  if (offsets.empty() || text.find("::") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t sep = text.find("::"); sep != std::string_view::npos; sep = text.find("::", sep + 2)) {
    // The longest recorded name that ends right at the separator.
    const std::pair<const std::string, int>* best = nullptr;
    for (const auto& entry : offsets) {
      const std::string& name = entry.first;
      if (name.empty() || name.size() > sep - copied) continue;
      if (text.compare(sep - name.size(), name.size(), name) != 0) continue;
      if (!best || name.size() > best->first.size()) best = &entry;
    }
    if (!best) continue;
    std::size_t p = sep + 2, idStart = p;
    while (p < text.size() && isHexOrIdChar(text[p])) ++p;
    if (p == idStart || p >= text.size() || text[p] != ':') continue;
    std::size_t digits = ++p;
    while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p]))) ++p;
    if (p == digits || p - digits > 9) continue;
    const int line = std::stoi(std::string(text.substr(digits, p - digits))) - best->second;
    out.append(text.substr(copied, sep - copied));
    out += ':';
    out += std::to_string(line);
    if (line <= 0) out += " (injected code)";
    copied = p;
    sep = p - 2;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace q::scripting
