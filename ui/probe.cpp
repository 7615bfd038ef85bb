/*
 * Answers queries from the records of the last finished frame: a path lookup that falls back to a
 * single suffix match, a prefix listing, and a one-line-per-entry text dump.
 */
#include "ui/probe.hpp"

namespace q::ui {

const ProbeEntry* Probe::find(std::string_view path) const {
  const ProbeEntry* suffixMatch = nullptr;
  int suffixCount = 0;
  for (const auto& e : last_) {
    if (e.path == path) return &e;
    // A suffix counts only at a segment boundary: for "password", "Login/password" matches but
    // "Login/newpassword" does not; the size check keeps the index before the suffix in range.
    if (e.path.size() > path.size() && e.path.compare(e.path.size() - path.size(), path.size(), path) == 0 &&
        e.path[e.path.size() - path.size() - 1] == '/') {
      suffixMatch = &e;
      ++suffixCount;
    }
  }
  return suffixCount == 1 ? suffixMatch : nullptr;
}

std::vector<const ProbeEntry*> Probe::under(std::string_view prefix) const {
  std::vector<const ProbeEntry*> out;
  for (const auto& e : last_) {
    // This is a plain character prefix, not bounded at a segment, so "Log" also takes "Login/...".
    if (e.path.compare(0, prefix.size(), prefix) == 0) out.push_back(&e);
  }
  return out;
}

std::string Probe::dump() const {
  std::string s;
  for (const auto& e : last_) {
    s += e.path + " [" + e.kind + "] '" + e.label + "'";
    if (!e.value.empty()) s += " = '" + e.value + "'";
    if (!e.enabled) s += " (disabled)";
    s += " @" + std::to_string(static_cast<int>(e.rect.x)) + "," + std::to_string(static_cast<int>(e.rect.y)) + " " +
         std::to_string(static_cast<int>(e.rect.w)) + "x" + std::to_string(static_cast<int>(e.rect.h)) + "\n";
  }
  return s;
}

}  // namespace q::ui
