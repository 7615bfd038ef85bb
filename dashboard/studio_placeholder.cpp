#include "dashboard/studio_placeholder.hpp"

#include <exception>

#include "app/app.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "platform/api_client.hpp"
#include "ui/kit.hpp"

namespace q::dashboard {

struct StudioPlaceholderView::State {
  std::string id;
  enum class Phase { Loading, Found, Missing } phase = Phase::Loading;
  std::string name, type, error;
};

namespace {

bool plausibleId(const std::string& id) {
  if (id.size() != 24) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Task<void> lookUp(ApiClient* api, std::shared_ptr<StudioPlaceholderView::State> s) {
  using Phase = StudioPlaceholderView::State::Phase;
  try {
    Json item = co_await api->getItem(s->id);
    s->name = item.is_object() ? item.value("name", "") : "";
    s->type = item.is_object() ? item.value("type", "") : "";
    s->phase = Phase::Found;
  } catch (...) {
    s->error = describeException(std::current_exception());
    s->phase = Phase::Missing;
  }
}

}  // namespace

StudioPlaceholderView::StudioPlaceholderView(App& app, std::string itemId)
    : s_(std::make_shared<State>()), app_(app) {
  s_->id = std::move(itemId);
  if (!plausibleId(s_->id)) {
    s_->phase = State::Phase::Missing;
    s_->error = "not an item id";
    return;
  }
  q::spawn(app.loop().executor(), lookUp(&app.store().apiClient(), s_), [](std::exception_ptr) {});
}

StudioPlaceholderView::~StudioPlaceholderView() = default;

void StudioPlaceholderView::draw(ImVec2 origin, ImVec2 size, ImTextureID logo) {
  ui::PathScope scope("Studio");
  const float h = 56;
  ui::appToolbar(origin, size.x, logo, h);

  const float by = origin.y + (h - ImGui::GetFrameHeight()) / 2;
  float right = origin.x + size.x - 20 - ui::buttonWidth("Logout");
  ImGui::SetCursorScreenPos(ImVec2(right, by));
  if (ui::button("logout", "Logout", {ui::ButtonKind::Ghost})) {
    q::spawn(app_.loop().executor(), app_.store().logout(), [](std::exception_ptr) {});
  }
  right -= 12 + ui::buttonWidth("Back to Dashboard");
  ImGui::SetCursorScreenPos(ImVec2(right, by));
  if (ui::button("back", "Back to Dashboard")) app_.router().push("/");

  // The card under the bar.
  const float w = std::min(520.0f, size.x - 40);
  ImVec2 p(origin.x + (size.x - w) / 2, origin.y + h + std::max(40.0f, (size.y - h) / 2 - 120));
  ImGui::SetCursorScreenPos(p);
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(p.x + w - ImGui::GetWindowPos().x);
  using Phase = State::Phase;
  switch (s_->phase) {
    case Phase::Loading:
      ui::spinner("loading", 28);
      break;
    case Phase::Found:
      ui::heading("title", s_->name.empty() ? "Untitled" : s_->name, 1.3f);
      ui::text("body",
               (s_->type.empty() ? std::string("This item") : "This " + s_->type) +
                   " exists, but editing it in the studio is not available in this version yet.",
               true);
      break;
    case Phase::Missing:
      ui::heading("title", "Nothing to open here", 1.3f);
      ui::errorText("body", "There is no game or item with the id \"" + s_->id + "\" that you may open (" +
                                s_->error + ").");
      break;
  }
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
}

}  // namespace q::dashboard
