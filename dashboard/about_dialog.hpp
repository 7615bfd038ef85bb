// "About Quillora Studio": the versions of the editor and its engine
// components, and what the graphics device can do. The studio opens it from
// its toolbar and hands it the engine's package version list when the
// engine is ready; the dashboard opens it without an engine.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "ui/dialog.hpp"

namespace q::dashboard {

inline constexpr const char* kEditorVersion = "26.5.5";

using AboutRows = std::vector<std::pair<std::string, std::string>>;

// The engine's package versions in its order ("engine" first, "lua" last,
// the libraries between), then "editor"; only "editor" without an engine.
AboutRows aboutPackageRows(const Json& engineVersions);
// The capability record as rows; values that are not text are written as JSON.
AboutRows aboutCapabilityRows(const Json& capabilities);
// What the current GL context reports (empty without one).
Json glCapabilities();

class AboutDialog {
 public:
  AboutDialog() : dialog_("About") {}
  void open();
  void close() { dialog_.close(); }
  bool isOpen() const { return dialog_.isOpen(); }
  // The engine's package version list (null: no engine) and its renderer's
  // capability record (null: queried from the current GL context).
  void setEngineInfo(const Json& packageVersions, const Json& capabilities = nullptr);
  const AboutRows& packages() const { return packages_; }
  const AboutRows& capabilities() const { return capabilities_; }
  // Draws it while open; "Close" and Escape close it.
  void draw();

 private:
  ui::ModalDialog dialog_;
  AboutRows packages_ = aboutPackageRows(nullptr);
  AboutRows capabilities_;
  bool capabilitiesGiven_ = false;
};

}  // namespace q::dashboard
