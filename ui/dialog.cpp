#include "ui/dialog.hpp"

#include <imgui.h>

#include <algorithm>

#include "ui/kit.hpp"
#include "ui/probe.hpp"

namespace q::ui {

ModalDialog::ModalDialog(std::string id) : id_(std::move(id)) {}

ModalDialog::~ModalDialog() {
  if (ImGui::GetCurrentContext() && kit().dialog == this) kit().dialog = outer_;
}

void ModalDialog::open() {
  if (!open_) wantOpen_ = true;
  open_ = true;
  confirm_ = false;
  escaped_ = false;
}

void ModalDialog::close() {
  open_ = false;
  wantOpen_ = false;
}

bool ModalDialog::takeConfirm() {
  bool c = confirm_;
  confirm_ = false;
  return c;
}

bool ModalDialog::takeEscaped() {
  bool e = escaped_;
  escaped_ = false;
  return e;
}

bool ModalDialog::begin(const DialogOptions& o) {
  if (!open_) return false;
  // ImGui forgets an open popup when its window was not drawn for a frame,
  // so ask for it every frame it should show.
  if (wantOpen_ || !ImGui::IsPopupOpen(id_.c_str())) {
    ImGui::OpenPopup(id_.c_str());
    wantOpen_ = false;
  }
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  float width = o.width;
  if (o.maxWidth) width = std::min(width, *o.maxWidth);
  width = std::min(width, vp->Size.x - 32);
  ImGui::SetNextWindowSize(ImVec2(width, 0));
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x / 2, vp->Pos.y + vp->Size.y / 2), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(24, 20));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 10);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 10));
  const bool shown = ImGui::BeginPopupModal(id_.c_str(), nullptr,
                                            ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove |
                                                ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings |
                                                ImGuiWindowFlags_AlwaysAutoResize);
  ImGui::PopStyleVar(4);
  if (!shown) return false;
  inPopup_ = true;
  outer_ = kit().dialog;
  kit().dialog = this;
  kit().path.push_back(id_);
  showActions_ = o.showActions;

  // An accent along the top edge, outside the content's clip rectangle.
  ImVec2 wmin = ImGui::GetWindowPos();
  ImVec2 wmax(wmin.x + ImGui::GetWindowWidth(), wmin.y + ImGui::GetWindowHeight());
  ImGui::PushClipRect(wmin, wmax, false);
  ImGui::GetWindowDrawList()->AddRectFilled(wmin, ImVec2(wmax.x, wmin.y + 4), primaryColor(), 10,
                                            ImDrawFlags_RoundCornersTop);
  ImGui::PopClipRect();
  heading("title", o.title, 0.62f);
  ImGui::Dummy(ImVec2(width - 48, 2));

  if (o.closeOnEscape && ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows) &&
      ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) {
    escaped_ = true;
    close();
  }
  return true;
}

bool ModalDialog::beginActions() {
  if (!showActions_) return false;
  ImGui::Dummy(ImVec2(0, 4));
  return true;
}

void ModalDialog::end() {
  if (!inPopup_) return;
  inPopup_ = false;
  if (!open_) ImGui::CloseCurrentPopup();
  kit().path.pop_back();
  kit().dialog = outer_;
  ImGui::EndPopup();
}

void MessageBox::open(std::string title, std::string message, bool withCancel) {
  title_ = std::move(title);
  message_ = std::move(message);
  withCancel_ = withCancel;
  dialog_.open();
}

std::optional<MessageBoxResult> MessageBox::draw() {
  DialogOptions o;
  o.title = title_;
  o.width = 420;
  o.closeOnEscape = withCancel_;
  std::optional<MessageBoxResult> result;
  if (dialog_.begin(o)) {
    text("message", message_);
    if (dialog_.beginActions()) {
      std::vector<ActionButton> buttons;
      if (withCancel_) buttons.push_back({"Cancel", "Cancel"});
      buttons.push_back({"OK", "OK", ButtonKind::Primary});
      if (auto i = actionRow(buttons)) {
        result = withCancel_ && *i == 0 ? MessageBoxResult::Cancelled : MessageBoxResult::Okay;
        dialog_.close();
      }
    }
    dialog_.end();
  }
  if (dialog_.takeEscaped()) result = MessageBoxResult::Cancelled;
  return result;
}

}  // namespace q::ui
