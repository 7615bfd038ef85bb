// The sign-in page: a toolbar with the theme's logo (an "About" button when
// the theme has none) over an always-open "Login" dialog, 400 pixels wide,
// with the two steps of LoginViewModel. Entering the page applies the
// quillora theme. The host registers it as the shell's page for "Login".
#pragma once
#include <imgui.h>

#include <memory>

#include "dashboard/login_view_model.hpp"
#include "ui/dialog.hpp"
#include "ui/shell_view.hpp"

namespace q::dashboard {

class LoginView final : public RouteView {
 public:
  explicit LoginView(App& app);
  ~LoginView() override;

  // Draws the page into the rectangle; logo: the theme's logo texture or null.
  void draw(ImVec2 origin, ImVec2 size, ImTextureID logo) override;

  LoginViewModel& model() { return model_; }

 private:
  void drawToolbar(ImVec2 origin, float width, ImTextureID logo);
  void drawCredentials();
  void drawCode();

  App& app_;
  LoginViewModel model_;
  ui::ModalDialog dialog_{"Login"};
  LoginViewModel::Step shownStep_ = LoginViewModel::Step::Credentials;
  bool focusPending_ = true;
};

}  // namespace q::dashboard
