// The text every script item's code is wrapped in before the Lua host
// compiles it, the imports found in code, and the mapping of Lua error
// locations back to the script's own lines.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace q::scripting {

// A public field that gets an injected setter: name and type ("node",
// "string", "number", "bool", "separator").
struct SetterField {
  std::string name, type;
};

struct PreparedCode {
  std::string code;
  // A zero-based editor line plus this is the line in `code`.
  int breakpointsOffset = 0;
  // Lines before the script's first line (error locations subtract it).
  int locOffset = 0;
};

// Line breaks of the template before the script's code (setters excluded).
int templateLineOffset();

// The template around `code` under `itemId`, with one setter line per field
// (fields whose names are not Lua names get none: they cannot be injected).
PreparedCode prepareScriptCode(std::string_view code, std::string_view itemId,
                               const std::vector<SetterField>& setters = {});

// Paths of the lines that are only an import: `[local] [name =] import("path")`,
// not commented out; each path once, in order of appearance.
std::vector<std::string> findImports(std::string_view code);

// "#{importerItemId}#{path}"
std::string importKey(std::string_view importerItemId, std::string_view path);
// The path part of an import key (after its second '#'), or empty.
std::string importKeyPath(std::string_view key);
// The item id the first line of prepared code names ("--{id}"), at most 63
// characters, leading '-' skipped.
std::string preparedCodeItemId(std::string_view prepared);

// Rewrites every "{name}::{id}:{line}" of a script name with a recorded
// offset to "{name}:{line - offset}", appending " (injected code)" when that
// is 0 or less.
std::string correctScriptLocs(std::string_view text, const std::map<std::string, int>& offsets);

bool isLuaName(std::string_view name);

}  // namespace q::scripting
