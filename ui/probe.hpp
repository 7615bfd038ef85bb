// The widget probe: every kit widget reports what it drew ({id path, kind,
// label, rectangle, enabled, value}) while a probe is installed, so tests and
// the --offscreen script runner can find "Login/Login" and click it, or read
// what a view shows, without a GPU and without pixel matching.
//
// A frame's records collect between beginFrame() and endFrame(); queries
// answer from the last finished frame. Password fields report a masked value.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace q::ui {

struct ProbeRect {
  float x = 0, y = 0, w = 0, h = 0;
  float centerX() const { return x + w / 2; }
  float centerY() const { return y + h / 2; }
  bool contains(float px, float py) const { return px >= x && py >= y && px < x + w && py < y + h; }
};

struct ProbeEntry {
  std::string path;   // "Login/Login", segments joined with '/'
  std::string kind;   // "button", "text", "textField", "checkBox", "toast", ...
  std::string label;  // the text shown
  std::string value;  // the current value in text form
  ProbeRect rect;
  bool enabled = true;
};

class Probe {
 public:
  void beginFrame() { building_.clear(); }
  void record(ProbeEntry entry) { building_.push_back(std::move(entry)); }
  void endFrame() { last_ = std::move(building_); building_.clear(); }

  const std::vector<ProbeEntry>& entries() const { return last_; }
  // The entry with exactly this path; else the one entry whose path ends in
  // "/" + path. Null when none matches or a suffix is ambiguous.
  const ProbeEntry* find(std::string_view path) const;
  // Every entry whose path starts with prefix.
  std::vector<const ProbeEntry*> under(std::string_view prefix) const;
  // One line per entry, for failure messages and the script's dump.
  std::string dump() const;

 private:
  std::vector<ProbeEntry> building_;
  std::vector<ProbeEntry> last_;
};

}  // namespace q::ui
