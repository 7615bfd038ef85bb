#include "dashboard/login_view.hpp"

#include "app/app.hpp"
#include "ui/kit.hpp"
#include "ui/probe.hpp"

namespace q::dashboard {

namespace {

float toolbarHeight(App& app) {
  if (auto v = app.themes().current().variable("--height-appbar")) {
    if (auto px = parseCssPixels(*v)) return *px;
  }
  return 64.0f;
}

}  // namespace

LoginView::LoginView(App& app)
    : app_(app), model_(app.store(), app.eventBus(), [&app](const std::string& path) { app.router().push(path); }) {
  app_.loop().spawn(app_.themes().apply("quillora", app_.eventBus()));
  dialog_.open();
}

LoginView::~LoginView() = default;

void LoginView::drawToolbar(ImVec2 origin, float width, ImTextureID logo) {
  const float h = toolbarHeight(app_);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(origin, ImVec2(origin.x + width, origin.y + h), ImGui::GetColorU32(ImGuiCol_MenuBarBg));
  dl->AddLine(ImVec2(origin.x, origin.y + h - 1), ImVec2(origin.x + width, origin.y + h - 1),
              ImGui::GetColorU32(ImGuiCol_Border));
  ui::PathScope scope("Toolbar");
  if (logo && !app_.themes().current().logoUrl.empty()) {
    // 64 pixels wide, 4 pixels from the left edge and 16 before what follows.
    const float size = std::min(64.0f, h);
    ImVec2 p(origin.x + 4 + (64 - size) / 2, origin.y + (h - size) / 2);
    dl->AddImage(logo, p, ImVec2(p.x + size, p.y + size));
    ImGui::SetCursorScreenPos(p);
    ImGui::Dummy(ImVec2(size, size));
    ui::probeLastItem("logo", "image", "Quillora Studio");
    ImGui::PushFont(ui::kit().fonts.bold ? ui::kit().fonts.bold : ImGui::GetFont());
    dl->AddText(ImVec2(origin.x + 4 + 64 + 16, origin.y + (h - ImGui::GetFontSize()) / 2),
                ImGui::GetColorU32(ImGuiCol_Text), "Quillora Studio");
    ImGui::PopFont();
  } else {
    // Takes the logo's place; nothing to show on this page.
    ImGui::SetCursorScreenPos(ImVec2(origin.x + 4, origin.y + (h - ImGui::GetFrameHeight() - 14) / 2));
    ui::button("About", "About", {ui::ButtonKind::Ghost});
  }
}

void LoginView::drawCredentials() {
  ui::text("welcome", "Welcome to Quillora Studio. Please login.", true);
  ImGui::Dummy(ImVec2(0, 2));
  ui::TextFieldOptions lo;
  lo.label = "Login";
  lo.placeholder = "Account or e-mail";
  lo.error = model_.loginRule();
  lo.reserveRuleLine = true;
  lo.focus = focusPending_;
  lo.readOnly = model_.busy();
  focusPending_ = false;
  if (ui::textField("login", model_.login(), lo).blurred) model_.touchLogin();

  ui::TextFieldOptions po;
  po.label = "Password";
  po.password = true;
  po.revealed = &model_.passwordShown();
  po.error = model_.passwordRule();
  po.reserveRuleLine = true;
  po.readOnly = model_.busy();
  if (ui::textField("password", model_.password(), po).blurred) model_.touchPassword();

  if (!model_.formMessage().empty()) ui::errorText("message", model_.formMessage());
  if (dialog_.beginActions()) {
    if (model_.busy()) {
      ui::spinner("busy", ImGui::GetFrameHeight());
      ImGui::SameLine();
    }
    if (ui::actionRow({{"Login", "Login", ui::ButtonKind::Primary, !model_.busy()}})) model_.submitLogin();
  }
}

void LoginView::drawCode() {
  ui::text("codeHint", "Please enter the 2FA code you got by mail.", true);
  if (app_.store().activeEnvironment() == "local") {
    const std::string& hint = app_.options().localCodeHint;
    ui::text("localCodeHint",
             hint.empty() ? "The local platform service writes its mails into the outbox folder of its data folder "
                            "and shows the code in its log."
                          : hint,
             true);
  }
  ImGui::Dummy(ImVec2(0, 2));
  ui::TextFieldOptions co;
  co.placeholder = "Code";
  co.error = model_.codeRule();
  co.focus = focusPending_;
  co.readOnly = model_.busy();
  focusPending_ = false;
  ui::textField("twoFactorCode", model_.twoFactorCode(), co);
  if (model_.waitingForAccount()) ui::text("signingIn", "Signed in. Loading your account...", true);
  if (dialog_.beginActions()) {
    if (model_.busy()) {
      ui::spinner("busy", ImGui::GetFrameHeight());
      ImGui::SameLine();
    }
    auto clicked = ui::actionRow({{"Cancel", "Cancel", ui::ButtonKind::Flat, !model_.busy()},
                                  {"Confirm", "Confirm", ui::ButtonKind::Primary, !model_.busy()}});
    if (clicked == 0u) model_.cancel();
    if (clicked == 1u) model_.submitCode();
  }
}

void LoginView::draw(ImVec2 origin, ImVec2 size, ImTextureID logo) {
  drawToolbar(origin, size.x, logo);
  if (model_.step() != shownStep_) {
    shownStep_ = model_.step();
    focusPending_ = true;
  }
  ui::DialogOptions o;
  o.title = "Login";
  o.width = 400;
  if (!dialog_.isOpen()) dialog_.open();  // always open
  if (dialog_.begin(o)) {
    if (model_.step() == LoginViewModel::Step::Credentials) {
      drawCredentials();
    } else {
      drawCode();
    }
    dialog_.end();
  }
  // Enter in a field of the dialog.
  if (dialog_.takeConfirm()) {
    if (model_.step() == LoginViewModel::Step::Credentials) {
      model_.submitLogin();
    } else {
      model_.submitCode();
    }
  }
}

}  // namespace q::dashboard
