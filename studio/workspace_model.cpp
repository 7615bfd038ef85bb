#include "studio/workspace_model.hpp"

#include <algorithm>
#include <cmath>

namespace q::studio {

std::optional<std::string> PlayControls::pauseContinueEvent() const {
  if (!playing) return std::nullopt;
  return std::string(paused ? "player:resume" : "player:pause");
}

void SaveProgress::begin() {
  saving_ = true;
  hidden_ = false;
  done_ = total_ = 0;
  itemName_.clear();
}

void SaveProgress::progress(const std::string& itemName, int done, int total) {
  if (!saving_) return;
  itemName_ = itemName;
  done_ = std::max(0, done);
  total_ = std::max(0, total);
}

std::string SaveProgress::barText() const { return std::to_string(done_) + " / " + std::to_string(total_); }

void LongRunningOps::update(const std::string& id, const std::string& name, const Json& percent) {
  double p = 0;
  if (percent.is_number()) {
    p = percent.get<double>();
    if (!std::isfinite(p)) p = 0;
  }
  for (Op& op : ops_) {
    if (op.id == id) {
      op.name = name;
      op.percent = p;
      return;
    }
  }
  ops_.push_back({id, name, p});
}

void LongRunningOps::finish(const std::string& id) {
  std::erase_if(ops_, [&](const Op& op) { return op.id == id; });
}

std::string LongRunningOps::headline() const {
  const std::size_t n = ops_.size();
  return "Waiting for " + std::to_string(n) + (n > 1 ? " items" : " item") + " to load...";
}

std::string LongRunningOps::line(const Op& op) {
  return op.name + " - " + std::to_string(static_cast<long long>(std::lround(op.percent))) + "% ";
}

LinkJumpTarget linkJumpTarget(const std::string& itemType) {
  if (itemType == "Script" || itemType == "Pixel Shader" || itemType == "Vertex Shader") return {"code", "Coding"};
  if (itemType == "Composition") return {"composition", "Composition"};
  return {"inspector", "Default"};
}

CloseFlow::Step CloseFlow::close(bool unsavedChanges) {
  if (closing_) return Step::AlreadyClosing;
  if (unsavedChanges) {
    asking_ = true;
    return Step::AskUser;
  }
  return Step::CloseNow;
}

bool CloseFlow::confirm() {
  asking_ = false;
  if (closing_) return false;
  closing_ = true;
  return true;
}

}  // namespace q::studio
