// The page of "/<id>" until the studio workspace exists: the top bar (back
// to the dashboard, Logout) and a card that names the item, or says that
// no such item can be opened.
#pragma once
#include <imgui.h>

#include <memory>
#include <string>

namespace q {

class App;

namespace dashboard {

class StudioPlaceholderView {
 public:
  StudioPlaceholderView(App& app, std::string itemId);
  ~StudioPlaceholderView();
  StudioPlaceholderView(const StudioPlaceholderView&) = delete;
  StudioPlaceholderView& operator=(const StudioPlaceholderView&) = delete;

  void draw(ImVec2 origin, ImVec2 size, ImTextureID logo);

  struct State;  // shared with the look-up that runs on the loop

 private:
  std::shared_ptr<State> s_;
  App& app_;
};

}  // namespace dashboard
}  // namespace q
