/*
 * Holds the fixed data-type table and the file-extension table, and derives from them the JSON
 * list the service answers, the recursion-stop flag by type name, and the content type and data
 * type of an uploaded file. Both tables are function-local statics built on first use, and the
 * JSON list is built once from the type table. Lookups scan the tables in order, so where two rows
 * could match, the earlier row wins.
 */
#include "server/datatypes.hpp"

#include <algorithm>
#include <vector>

namespace q::server {

namespace {

// One built-in data type; builtinDatatypes() turns each field into a key of its JSON record.
struct TypeRow {
  const char* name;
  const char* id;
  std::vector<const char*> contentTypes;  // {""} marks "empty text"; {} marks none
  int thumbRefresh;                        // 1 yes, 0 no, -1 not set
  // Same three-way coding as thumbRefresh; -1 leaves creatableEmpty out of the record.
  int creatableEmpty;
  bool stopsRecursion;
  // Name of another row, or null when the type inherits nothing; only Scene sets it.
  const char* inherits;
};

const std::vector<TypeRow>& rows() {
  // Row order matters to typeForUpload: text/x-glsl is listed under Background Shader, Pixel
  // Shader and Vertex Shader, and a content-type match answers Background Shader because it comes
  // first.
  static const std::vector<TypeRow> table = {
      {"Gaussian Splats", "5e6a1ace89707feef5738292", {"model/splat"}, 1, 0, false, nullptr},
      {"Structured Data", "5e6a1ace89707eee5523aa61", {"application/json"}, 0, 1, false, nullptr},
      {"Project", "5e6a1ace89707feef3748569", {}, 0, 0, true, nullptr},
      {"Variable Set", "5e6a1ace24a07f56f3742569", {}, 0, 1, false, nullptr},
      {"Audio", "5e6a1ace89707feef9173386", {"audio/mpeg"}, 0, 0, false, nullptr},
      {"Binary", "5e6a1acf89707feef917338f", {"*"}, -1, 0, false, nullptr},
      {"Package", "5e6a1acf89707feef917337f", {"application/vnd.tessel.package"}, -1, 0, false, nullptr},
      {"HDR Image", "5e6a1ad189707feef9173391", {"image/vnd.radiance"}, -1, 0, false, nullptr},
      {"Image", "5e6a1ad189707feef9173392", {"image/png", "image/jpeg", "image/avif", "image/heif"}, 1, 0, false, nullptr},
      {"Material", "5e6a1ad189707feef9173393", {""}, 1, 1, false, nullptr},
      {"Mesh", "5e6a1ad189707feef9173394",
       {"model/obj", "model/gltf-binary", "model/vnd.usdz+zip", "model/draco", "model/ply", "model/fbx"}, 1, 0, false, nullptr},
      {"Scene", "5e6a1ad189707feef9173396", {""}, 1, 1, false, "Prefab"},
      {"Prefab", "5e6a1ad189707fcef4252336", {""}, 1, -1, false, nullptr},
      {"Script", "5e6a1ad189707feef9173397", {"text/x-lua"}, 0, 1, false, nullptr},
      {"Composition", "5e6a1ad189707f2ef9133396", {}, 0, 1, false, nullptr},
      {"Behavior", "5e6a1ad189707f2ef9147396", {}, 0, 0, false, nullptr},
      {"Background Shader", "5e6a1ad189707feef9173398", {"text/x-glsl"}, 0, 1, false, nullptr},
      {"Video", "5e6a1ad189707feef9173399", {"video/mp4", "video/webm"}, -1, 0, false, nullptr},
      {"Collection", "5e8c9d5c02a37596bb1fd5b6", {""}, -1, 1, false, nullptr},
      {"Audio Collection", "5e8c9d5c02a33596bb53d5b6", {""}, -1, 1, false, nullptr},
      {"Mesh Collection", "5e8c9d5c01a32576bb53d5b6", {""}, -1, 1, false, nullptr},
      {"Material Collection", "5e8c9d5c0233596cb31d5ba2", {""}, -1, 1, false, nullptr},
      {"GridMap", "5edf2f6edc25bdf4e5723e52", {"text/x-yaml"}, -1, 1, false, nullptr},
      {"Dataset", "60827c20d3f7a631e71522cc", {}, -1, 0, false, nullptr},
      {"Pixel Shader", "62133ff41302cfcd0d9a2346", {"text/x-glsl"}, 0, 1, false, nullptr},
      {"Vertex Shader", "62133ffb1302cf53ef9a234e", {"text/x-glsl"}, 0, 1, false, nullptr},
      {"Archive", "62a83a1ef46738fe096fd7e3", {"application/zip"}, 0, 0, false, nullptr},
      {"Font", "640076f0e49250ab06ea4aec", {"font/ttf", "font/otf"}, 1, 0, false, nullptr},
      {"Particles", "6463df676055450cac673d90", {}, 0, 1, false, nullptr},
  };
  return table;
}

struct ExtRow {
  const char* ext;
  const char* mime;
  const char* type;
};

// Extensions the studio uploads; the type wins over the content type's type
// where a content type is shared (GLSL shaders).
const std::vector<ExtRow>& extensions() {
  // Entries are lower-case because extensionOf lower-cases the name's extension before comparing.
  static const std::vector<ExtRow> table = {
      {"png", "image/png", "Image"},         {"jpg", "image/jpeg", "Image"},
      {"jpeg", "image/jpeg", "Image"},       {"avif", "image/avif", "Image"},
      {"heif", "image/heif", "Image"},       {"hdr", "image/vnd.radiance", "HDR Image"},
      {"glb", "model/gltf-binary", "Mesh"},  {"obj", "model/obj", "Mesh"},
      {"fbx", "model/fbx", "Mesh"},          {"ply", "model/ply", "Mesh"},
      {"drc", "model/draco", "Mesh"},        {"usdz", "model/vnd.usdz+zip", "Mesh"},
      {"mp3", "audio/mpeg", "Audio"},        {"mp4", "video/mp4", "Video"},
      {"webm", "video/webm", "Video"},       {"lua", "text/x-lua", "Script"},
      {"glsl", "text/x-glsl", "Background Shader"}, {"yaml", "text/x-yaml", "GridMap"},
      {"json", "application/json", "Structured Data"}, {"zip", "application/zip", "Archive"},
      {"ttf", "font/ttf", "Font"},           {"otf", "font/otf", "Font"},
      {"splat", "model/splat", "Gaussian Splats"},
      {"pkg", "application/vnd.tessel.package", "Package"},
  };
  return table;
}

// Takes the text after the last dot, lower-cased: "Model.GLB" gives "glb", "a.tar.gz" gives "gz",
// and a name without a dot or ending in one gives an empty text.
std::string extensionOf(const std::string& fileName) {
  auto dot = fileName.rfind('.');
  if (dot == std::string::npos) return {};
  std::string ext = fileName.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

}  // namespace

const Json& builtinDatatypes() {
  // The lambda runs once, on the first call; later calls answer the same list.
  static const Json table = [] {
    Json list = Json::array();
    for (const auto& r : rows()) {
      Json rec = {{"_id", r.id}, {"name", r.name}, {"fields", Json::array()}, {"fieldSets", Json::array()}};
      // {""} becomes the plain text "" rather than an array; {} becomes an empty array, and any
      // other list an array of its content types.
      if (r.contentTypes.size() == 1 && std::string(r.contentTypes[0]).empty()) {
        rec["contentTypes"] = "";
      } else {
        Json ct = Json::array();
        for (auto c : r.contentTypes) ct.push_back(c);
        rec["contentTypes"] = ct;
      }
      // A -1 leaves the key out; 1 and 0 become true and false.
      if (r.thumbRefresh >= 0) rec["updateRequiresThumbRefresh"] = r.thumbRefresh == 1;
      if (r.creatableEmpty >= 0) rec["creatableEmpty"] = r.creatableEmpty == 1;
      // Only a true flag is written; other records carry no recursiveLoadStopsHere key.
      if (r.stopsRecursion) rec["recursiveLoadStopsHere"] = true;
      if (r.inherits) rec["inherits"] = r.inherits;
      list.push_back(std::move(rec));
    }
    return list;
  }();
  return table;
}

// Matches by display name; an unknown name answers false, and in this table only Project stops
// recursion.
bool recursiveLoadStopsHere(const std::string& type) {
  for (const auto& r : rows()) {
    if (type == r.name) return r.stopsRecursion;
  }
  return false;
}

// Only the extension counts: "scene.JSON" gives "application/json", an unlisted extension an empty
// text.
std::string mimeForFileName(const std::string& fileName) {
  auto ext = extensionOf(fileName);
  for (const auto& e : extensions()) {
    if (ext == e.ext) return e.mime;
  }
  return {};
}

std::string typeForUpload(const std::string& mimeType, const std::string& fileName) {
  // The extension is tried first, so "shader.glsl" sent as "text/plain" still becomes Background
  // Shader.
  auto ext = extensionOf(fileName);
  for (const auto& e : extensions()) {
    if (ext == e.ext) return e.type;
  }
  // Drops parameters after a semicolon, so "image/png;charset=x" compares as "image/png"; the
  // comparison below is exact, case included.
  std::string mime = mimeType.substr(0, mimeType.find(';'));
  for (const auto& r : rows()) {
    for (auto c : r.contentTypes) {
      // The "*" of Binary and the empty text of Material, Scene and similar rows never match, so
      // an empty or missing content type falls through.
      if (mime == c && mime != "*" && !mime.empty()) return r.name;
    }
  }
  // Reached when neither the extension nor the content type is listed.
  return "Binary";
}

}  // namespace q::server
