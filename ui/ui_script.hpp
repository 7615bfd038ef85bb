// A small script that drives the real program's UI through the probe, for
// smoke tests under --offscreen. One command a line; '#' starts a comment.
//
//   wait N                 run N frames
//   waitfor PATH [S]       until the widget PATH shows (at most S seconds, 10)
//   waitfor PATH = TEXT    until it shows with TEXT as its label or value (10 s)
//   click PATH             click the widget's centre
//   rightclick PATH        right-click the widget's centre
//   typefocused TEXT...    type TEXT into whatever has the keyboard focus
//   modifiers NAMES        hold ctrl, shift and/or alt from now on ("none": release)
//   type PATH TEXT...      click the field, replace its text with TEXT
//                          (both wait up to 10 s for a disabled widget)
//   key NAME               press Enter, Escape, Tab, Backspace, Delete, Home or End
//   expect PATH [= TEXT]   the widget shows; with TEXT, its label or value is TEXT
//   screenshot FILE        write the window as PNG after this frame
//   dump                   print every widget of the last frame to stdout
//
// The host calls beforeFrame() between its backend's NewFrame and
// ImGui::NewFrame, and afterFrame() once the frame is drawn.
#pragma once
#include <imgui.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ui/input_driver.hpp"

namespace q::ui {

class Probe;

class UiScript {
 public:
  // Empty string when the text is a valid script, else the first problem.
  std::string parse(const std::string& text);

  void beforeFrame(ImGuiIO& io) { input_.apply(io); }
  void afterFrame(const Probe& probe);

  bool finished() const { return failed_ || index_ >= commands_.size(); }
  bool failed() const { return failed_; }
  const std::string& failure() const { return failure_; }
  // A screenshot the last frame asked for.
  std::optional<std::filesystem::path> takeScreenshot();

 private:
  struct Command {
    std::string verb;
    std::string path;
    std::string text;
    bool hasText = false;
    int n = 0;
    int line = 0;
  };
  // True once the current command has waited longer than seconds.
  bool waitedTooLong(double seconds);
  void fail(const Command& c, std::string why);

  std::vector<Command> commands_;
  std::size_t index_ = 0;
  int settle_ = 0;
  double waitStart_ = -1;  // steady seconds when the current wait began
  InputDriver input_;
  bool failed_ = false;
  std::string failure_;
  std::optional<std::filesystem::path> screenshot_;
};

// Key names of the script ("Enter"); ImGuiKey_COUNT when unknown.
ImGuiKey scriptKey(const std::string& name);

}  // namespace q::ui
