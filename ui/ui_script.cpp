#include "ui/ui_script.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <sstream>

#include "ui/probe.hpp"

namespace q::ui {

ImGuiKey scriptKey(const std::string& name) {
  if (name == "Enter") return ImGuiKey_Enter;
  if (name == "Escape") return ImGuiKey_Escape;
  if (name == "Tab") return ImGuiKey_Tab;
  if (name == "Backspace") return ImGuiKey_Backspace;
  if (name == "Delete") return ImGuiKey_Delete;
  if (name == "Home") return ImGuiKey_Home;
  if (name == "End") return ImGuiKey_End;
  return ImGuiKey_COUNT;
}

namespace {

bool parseCount(const std::string& s, int& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out >= 0;
}

}  // namespace

std::string UiScript::parse(const std::string& text) {
  commands_.clear();
  index_ = 0;
  std::istringstream in(text);
  std::string raw;
  int lineNo = 0;
  while (std::getline(in, raw)) {
    ++lineNo;
    auto hash = raw.find('#');
    std::string line = raw.substr(0, hash);
    std::istringstream words(line);
    Command c;
    c.line = lineNo;
    if (!(words >> c.verb)) continue;
    const std::string where = "line " + std::to_string(lineNo) + ": ";
    std::string rest;
    std::getline(words, rest);
    auto first = rest.find_first_not_of(' ');
    rest = first == std::string::npos ? "" : rest.substr(first);
    auto splitPath = [&] {
      auto sp = rest.find(' ');
      c.path = rest.substr(0, sp);
      c.text = sp == std::string::npos ? "" : rest.substr(sp + 1);
    };
    if (c.verb == "wait") {
      if (!parseCount(rest, c.n)) return where + "wait needs a number of frames";
    } else if (c.verb == "waitfor" && rest.find(" = ") != std::string::npos) {
      auto eq = rest.find(" = ");
      c.path = rest.substr(0, eq);
      c.text = rest.substr(eq + 3);
      c.hasText = true;
      c.n = 10;
      if (c.path.empty()) return where + "waitfor needs a widget path";
    } else if (c.verb == "waitfor") {
      splitPath();
      c.n = 10;
      if (c.path.empty() || (!c.text.empty() && !parseCount(c.text, c.n))) {
        return where + "waitfor needs a widget path and an optional number of seconds";
      }
    } else if (c.verb == "click" || c.verb == "rightclick") {
      c.path = rest;
      if (c.path.empty()) return where + c.verb + " needs a widget path";
    } else if (c.verb == "typefocused") {
      c.text = rest;
    } else if (c.verb == "modifiers") {
      c.text = rest;
      std::istringstream names(rest);
      std::string name;
      while (names >> name) {
        if (name != "ctrl" && name != "shift" && name != "alt" && name != "none") {
          return where + "modifiers takes ctrl, shift, alt or none, not '" + name + "'";
        }
      }
    } else if (c.verb == "type") {
      splitPath();
      if (c.path.empty()) return where + "type needs a widget path";
    } else if (c.verb == "key") {
      c.text = rest;
      if (scriptKey(rest) == ImGuiKey_COUNT) return where + "unknown key '" + rest + "'";
    } else if (c.verb == "expect") {
      auto eq = rest.find(" = ");
      c.path = rest.substr(0, eq);
      if (eq != std::string::npos) {
        c.text = rest.substr(eq + 3);
        c.hasText = true;
      }
      if (c.path.empty()) return where + "expect needs a widget path";
    } else if (c.verb == "screenshot") {
      c.text = rest;
      if (rest.empty()) return where + "screenshot needs a file name";
    } else if (c.verb != "dump") {
      return where + "unknown command '" + c.verb + "'";
    }
    commands_.push_back(std::move(c));
  }
  return {};
}

void UiScript::fail(const Command& c, std::string why) {
  failed_ = true;
  failure_ = "script line " + std::to_string(c.line) + " (" + c.verb + " " + c.path + "): " + why;
}

std::optional<std::filesystem::path> UiScript::takeScreenshot() {
  auto s = std::move(screenshot_);
  screenshot_.reset();
  return s;
}

bool UiScript::waitedTooLong(double seconds) {
  const double now =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  if (waitStart_ < 0) waitStart_ = now;
  return now - waitStart_ > seconds;
}

void UiScript::afterFrame(const Probe& probe) {
  while (!finished()) {
    if (!input_.done()) return;
    if (settle_ > 0) {
      --settle_;
      return;
    }
    Command& c = commands_[index_];
    if (c.verb == "wait") {
      if (c.n-- > 0) return;
    } else if (c.verb == "waitfor") {
      const ProbeEntry* e = probe.find(c.path);
      if (!e || (c.hasText && e->label != c.text && e->value != c.text)) {
        if (waitedTooLong(c.n)) {
          fail(c, e ? "shows '" + e->label + "' = '" + e->value + "', not '" + c.text + "'" : "did not show up");
        }
        return;
      }
      waitStart_ = -1;
      settle_ = 2;  // a window that just changed size moves once more
      ++index_;
      return;
    } else if (c.verb == "click" || c.verb == "rightclick" || c.verb == "type") {
      const ProbeEntry* e = probe.find(c.path);
      if (!e) return fail(c, "no such widget; the frame had:\n" + probe.dump());
      if (!e->enabled) {
        if (waitedTooLong(10)) fail(c, "the widget stayed disabled");
        return;
      }
      waitStart_ = -1;
      if (c.verb == "click") {
        input_.click(e->rect.centerX(), e->rect.centerY());
      } else if (c.verb == "rightclick") {
        input_.click(e->rect.centerX(), e->rect.centerY(), 1);
      } else {
        input_.click(e->rect.x + std::min(12.0f, e->rect.w / 2), e->rect.centerY());
        input_.pressKey(ImGuiKey_A, true);
        input_.pressKey(ImGuiKey_Delete);
        input_.typeText(c.text);
      }
      settle_ = 2;
      ++index_;
      return;
    } else if (c.verb == "modifiers") {
      auto has = [&c](const char* n) { return (" " + c.text + " ").find(std::string(" ") + n + " ") != std::string::npos; };
      input_.setModifiers(has("ctrl"), has("shift"), has("alt"));
      settle_ = 2;
      ++index_;
      return;
    } else if (c.verb == "typefocused") {
      input_.typeText(c.text);
      settle_ = 2;
      ++index_;
      return;
    } else if (c.verb == "key") {
      input_.pressKey(scriptKey(c.text));
      settle_ = 2;
      ++index_;
      return;
    } else if (c.verb == "expect") {
      const ProbeEntry* e = probe.find(c.path);
      if (!e) return fail(c, "no such widget; the frame had:\n" + probe.dump());
      if (c.hasText && e->label != c.text && e->value != c.text) {
        return fail(c, "shows '" + e->label + "' = '" + e->value + "', not '" + c.text + "'");
      }
    } else if (c.verb == "screenshot") {
      screenshot_ = c.text;
    } else if (c.verb == "dump") {
      std::fputs(probe.dump().c_str(), stdout);
      std::fflush(stdout);
    }
    ++index_;
  }
}

}  // namespace q::ui
