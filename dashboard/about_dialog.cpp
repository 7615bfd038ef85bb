#include "dashboard/about_dialog.hpp"

#include <SDL.h>
#include <epoxy/gl.h>
#include <imgui.h>

#include "ui/kit.hpp"

namespace q::dashboard {

AboutRows aboutPackageRows(const Json& engineVersions) {
  AboutRows rows;
  if (engineVersions.is_object()) {
    auto text = [](const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };
    // The engine first and Lua last, as the engine lists them; the libraries between.
    if (engineVersions.contains("engine")) rows.emplace_back("engine", text(engineVersions["engine"]));
    for (const auto& [name, value] : engineVersions.items()) {
      if (name != "engine" && name != "lua") rows.emplace_back(name, text(value));
    }
    if (engineVersions.contains("lua")) rows.emplace_back("lua", text(engineVersions["lua"]));
  }
  rows.emplace_back("editor", kEditorVersion);
  return rows;
}

AboutRows aboutCapabilityRows(const Json& capabilities) {
  AboutRows rows;
  if (!capabilities.is_object()) return rows;
  for (const auto& [name, value] : capabilities.items()) {
    rows.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
  }
  return rows;
}

Json glCapabilities() {
  Json caps = Json::object();
  // Queries need a current context; without one the table stays empty.
  if (!SDL_GL_GetCurrentContext()) return caps;
  auto str = [](GLenum e) {
    const GLubyte* s = glGetString(e);
    return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
  };
  auto integer = [](GLenum e) {
    GLint v = 0;
    glGetIntegerv(e, &v);
    return v;
  };
  const std::string version = str(GL_VERSION);
  if (version.empty()) return caps;
  caps["version"] = version;
  caps["renderer"] = str(GL_RENDERER);
  caps["vendor"] = str(GL_VENDOR);
  caps["shadingLanguageVersion"] = str(GL_SHADING_LANGUAGE_VERSION);
  caps["maxTextureSize"] = integer(GL_MAX_TEXTURE_SIZE);
  caps["maxCubemapSize"] = integer(GL_MAX_CUBE_MAP_TEXTURE_SIZE);
  caps["maxTextures"] = integer(GL_MAX_TEXTURE_IMAGE_UNITS);
  caps["maxVertexTextures"] = integer(GL_MAX_VERTEX_TEXTURE_IMAGE_UNITS);
  caps["maxAttributes"] = integer(GL_MAX_VERTEX_ATTRIBS);
  caps["maxVertexUniforms"] = integer(GL_MAX_VERTEX_UNIFORM_COMPONENTS) / 4;
  caps["maxFragmentUniforms"] = integer(GL_MAX_FRAGMENT_UNIFORM_COMPONENTS) / 4;
  caps["maxSamples"] = integer(GL_MAX_SAMPLES);
  caps["precision"] = "highp";
  caps["isWebGL2"] = epoxy_gl_version() >= 30;
  return caps;
}

void AboutDialog::open() {
  if (!capabilitiesGiven_) capabilities_ = aboutCapabilityRows(glCapabilities());
  dialog_.open();
}

void AboutDialog::setEngineInfo(const Json& packageVersions, const Json& capabilities) {
  packages_ = aboutPackageRows(packageVersions);
  capabilitiesGiven_ = !capabilities.is_null();
  capabilities_ = capabilitiesGiven_ ? aboutCapabilityRows(capabilities) : aboutCapabilityRows(glCapabilities());
}

namespace {

void table(const char* id, const char* left, const char* right, const AboutRows& rows, float width) {
  ui::PathScope scope(id);
  if (!ImGui::BeginTable(id, 2, ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH, ImVec2(width, 0))) return;
  ImGui::TableSetupColumn(left, ImGuiTableColumnFlags_WidthStretch, 0.6f);
  ImGui::TableSetupColumn(right, ImGuiTableColumnFlags_WidthStretch, 0.4f);
  ImGui::TableHeadersRow();
  for (const auto& [name, value] : rows) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ui::text(name, name);
    ImGui::TableNextColumn();
    ui::text(name + "/value", value, true);
  }
  ImGui::EndTable();
}

}  // namespace

void AboutDialog::draw() {
  ui::DialogOptions o;
  o.title = "About Quillora Studio";
  o.width = 560;
  o.closeOnEscape = true;
  if (!dialog_.begin(o)) return;
  const float w = ImGui::GetContentRegionAvail().x;
  table("packages", "Package", "Version", packages_, w);
  ImGui::Dummy(ImVec2(0, 6));
  table("capabilities", "Capability", "Value", capabilities_, w);
  if (dialog_.beginActions()) {
    if (auto i = ui::actionRow({{"close", "Close"}}); i) dialog_.close();
  }
  dialog_.end();
}

}  // namespace q::dashboard
