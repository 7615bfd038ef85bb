/*
 * Decides what item a local file becomes from its extension using a fixed table, and turns chosen
 * files into upload entries; zip archives are opened with libzip and expanded into one entry per
 * file. processUploads routes each file through isZip to either readZip or entryFor, and both use
 * fileKindOf to fill in type, folder and actions. An archive is all or nothing: any read failure
 * or an inflated total above the cap logs the error and adds no entries from it. The two upload
 * functions turn options into query values, headers and progress settings for the ApiClient calls,
 * and fail before any request when there are no bytes.
 */
#include "platform/jobs/uploads.hpp"

#include <zip.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "platform/api_client.hpp"

namespace q {

namespace {

// Built once on first call; each kind offers the same Skip/Use actions, and only mp3 and glb have
// collection fields.
const std::map<std::string, FileKind>& kinds() {
  static const std::vector<std::string> useOrSkip{"Skip", "Use"};
  static const std::map<std::string, FileKind> table{
      {"mp3", {"Mpeg Audio Layer 3", "Audio", "Audio Collection", "AudioItems", "audio", "Use", useOrSkip}},
      {"hdr", {"HDR Image", "HDR Image", "", "", "envmaps", "Use", useOrSkip}},
      {"glb", {"Gltf Binary", "Mesh", "Mesh Collection", "MeshItems", "meshes", "Use", useOrSkip}},
      {"png", {"Portable Network Graphics", "Image", "", "", "textures", "Use", useOrSkip}},
      {"jpg", {"JPEG", "Image", "", "", "textures", "Use", useOrSkip}},
      {"jpeg", {"JPEG", "Image", "", "", "textures", "Use", useOrSkip}},
      {"lua", {"Lua", "Script", "", "", "scripts", "Use", useOrSkip}},
      {"ttf", {"True Type Font", "Font", "", "", "fonts", "Use", useOrSkip}},
      {"otf", {"Open Type Font", "Font", "", "", "fonts", "Use", useOrSkip}},
  };
  return table;
}

// For "models/rock.glb" the entry keeps that name, with item type Mesh and folder "meshes"; a dot
// inside a folder name, as in "a.b/c", yields the extension "b/c" and so the unsupported kind.
UploadEntry entryFor(std::string name, std::shared_ptr<const std::string> blob) {
  const std::string ext = extensionOf(name);
  const FileKind& kind = fileKindOf(ext);
  UploadEntry e;
  // The name is rebuilt from its parts, so an entry path keeps its folders.
  auto dot = name.rfind('.');
  e.name = dot == std::string::npos ? name : name.substr(0, dot) + "." + ext;
  // A null blob gives a size of 0.
  e.size = blob ? blob->size() : 0;
  e.blob = std::move(blob);
  e.type = kind.type;
  e.itemType = kind.itemType;
  e.collectionType = kind.collectionType;
  e.collectionEntryName = kind.collectionList;
  e.folderName = kind.folderName;
  e.action = kind.action;
  e.actions = kind.actions;
  return e;
}

// An explicit zip MIME type is enough; a ".zip" name counts only when no type is given, so a file
// typed otherwise is never opened as an archive.
bool isZip(const LocalFile& f) {
  if (f.mimeType == "application/zip" || f.mimeType == "application/x-zip-compressed") return true;
  return f.mimeType.empty() && extensionOf(f.name) == "zip";
}

std::string lastSegment(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What an archive may inflate to in all: a small file can claim any size.
constexpr std::uint64_t kMaxZipBytes = std::uint64_t{2} << 30;

// Entries are gathered locally and appended to out only when the whole archive read without
// failure.
void readZip(const LocalFile& file, std::vector<UploadEntry>& out) {
  zip_error_t error;
  zip_error_init(&error);
  // The final 0 tells libzip not to free the buffer, so file.bytes must outlive the archive, which
  // it does until zip_discard below.
  zip_source_t* src = zip_source_buffer_create(file.bytes->data(), file.bytes->size(), 0, &error);
  zip_t* archive = src ? zip_open_from_source(src, ZIP_RDONLY, &error) : nullptr;
  if (!archive) {
    log::error(std::string("Error reading the ZIP file: ") + zip_error_strerror(&error));
    // When opening fails, the source was not taken over by an archive and is freed here.
    if (src) zip_source_free(src);
    zip_error_fini(&error);
    return;
  }
  std::vector<UploadEntry> entries;
  bool failed = false;
  std::string why;
  std::uint64_t total = 0;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count && !failed; ++i) {
    zip_stat_t st;
    // Entries whose stat fails or that have no name are skipped without failing the archive.
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !st.name) continue;
    std::string path = st.name;
    if (path.empty() || path.back() == '/') continue;  // a folder entry
    std::string base = lastSegment(path);
    // Hidden files are dropped by their last segment, so "a/.DS_Store" is skipped while
    // "a/rock.glb" is kept.
    if (base.empty() || base[0] == '.') continue;
    zip_file_t* zf = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (!zf) {
      failed = true;
      break;
    }
    auto bytes = std::make_shared<std::string>();
    char buffer[65536];
    zip_int64_t n;
    while ((n = zip_fread(zf, buffer, sizeof buffer)) > 0) {
      // The total runs across all entries, so the cap holds for the archive as a whole: three 1
      // GiB entries fail during the third.
      total += static_cast<std::uint64_t>(n);
      if (total > kMaxZipBytes) {
        why = "the archive inflates past " + std::to_string(kMaxZipBytes) + " bytes";
        // Setting n to -1 sends the cap breach down the same failure path as a read error.
        n = -1;
        break;
      }
      bytes->append(buffer, static_cast<std::size_t>(n));
    }
    if (n < 0) failed = true;
    zip_fclose(zf);
    if (!failed) entries.push_back(entryFor(path, std::move(bytes)));
  }
  if (failed) {
    // why is set only by the cap; any other failure reports libzip's error for the archive.
    log::error(std::string("Error reading the ZIP file: ") + (why.empty() ? zip_strerror(archive) : why.c_str()));
    entries.clear();
  }
  // Discarding closes the archive without writing anything and also releases the source.
  zip_discard(archive);
  zip_error_fini(&error);
  for (auto& e : entries) out.push_back(std::move(e));
}

}  // namespace

// Any extension missing from the table, including an empty one or "GLB" in capitals, gets a static
// kind whose only action is Skip.
const FileKind& fileKindOf(const std::string& extension) {
  static const FileKind unsupported{"Unsupported", "Unknown", "", "", "", "Skip", {"Skip"}};
  auto it = kinds().find(extension);
  return it == kinds().end() ? unsupported : it->second;
}

std::string extensionOf(const std::string& fileName) {
  auto dot = fileName.rfind('.');
  return dot == std::string::npos ? std::string() : fileName.substr(dot + 1);
}

// Each key gets a dot and is upper-cased, "glb" becoming ".GLB", and the list is sorted again
// after the change.
std::vector<std::string> supportedExtensions() {
  std::vector<std::string> out;
  for (const auto& [ext, kind] : kinds()) {
    std::string upper = "." + ext;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    out.push_back(upper);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Types missing from the table are lower-cased and given an "s", so "Sound" gives "sounds"; "Mesh
// Collection" maps to an empty folder.
std::string standardAssetFolder(const std::string& itemType) {
  static const std::map<std::string, std::string> folders{
      {"Audio", "audio"},     {"Audio Collection", "audio"},
      {"HDR Image", "envmaps"}, {"Mesh", "meshes"},
      {"Mesh Collection", ""}, {"Script", "scripts"},
      {"Material", "materials"}, {"Background Shader", "background shaders"},
      {"Pixel Shader", "pixel shaders"}, {"Vertex Shader", "vertex shaders"},
      {"Image", "textures"},  {"Scene", "prefabs"},
      {"Font", "fonts"}};
  if (auto it = folders.find(itemType); it != folders.end()) return it->second;
  std::string lower = itemType;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower + "s";
}

// Throws when the file cannot be opened or read; only a ".zip" name gets a MIME type, while other
// files keep it empty.
LocalFile LocalFile::read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw RuntimeException("Cannot open " + path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) throw RuntimeException("Cannot read " + path);
  LocalFile f;
  f.name = lastSegment(path);
  if (extensionOf(f.name) == "zip") f.mimeType = "application/zip";
  // The bytes are held in a shared pointer so the entries built from them can share one copy.
  f.bytes = std::make_shared<const std::string>(std::move(bytes).str());
  return f;
}

Json UploadEntry::toJson() const {
  return {{"name", name},
          {"processing", processing},
          {"progress", progress},
          {"size", size},
          {"type", type},
          {"collectionType", collectionType},
          {"collectionEntryName", collectionEntryName},
          {"action", action},
          {"actions", actions},
          {"folderName", folderName},
          {"itemType", itemType}};
}

// Files without bytes are skipped; entries keep the files' order, with an archive's entries placed
// where the archive stood.
std::vector<UploadEntry> processUploads(const std::vector<LocalFile>& files) {
  std::vector<UploadEntry> out;
  for (const auto& f : files) {
    if (!f.bytes) continue;
    if (isZip(f)) {
      readZip(f, out);
    } else {
      out.push_back(entryFor(f.name, f.bytes));
    }
  }
  return out;
}

Task<std::string> uploadAndCreate(ApiClient& api, std::string folder, std::shared_ptr<const std::string> bytes,
                                  std::string fileName, UploadOptions options, UploadProgressFn progress,
                                  CancelToken controller) {
  // A null buffer throws before any request is made.
  if (!bytes) throw InvalidArgumentException("No file to upload");
  Json query = Json::object();
  if (options.autoDestructIn) query["autoDestructIn"] = *options.autoDestructIn;
  if (options.visibility) query["visibility"] = std::to_string(*options.visibility);
  if (!options.flags.empty()) {
    std::string joined;
    // Flags are joined with commas, {"a", "b"} giving "a,b"; visibility and overwrite are sent as
    // text.
    for (const auto& f : options.flags) joined += (joined.empty() ? "" : ",") + f;
    query["flags"] = joined;
  }
  if (options.overwrite) query["overwrite"] = *options.overwrite ? "true" : "false";
  ExecuteOptions exec;
  if (options.nameOverride) exec.headers["x-override-name"] = *options.nameOverride;
  exec.progressCallback = std::move(progress);
  exec.controller = std::move(controller);
  exec.opName = "Uploading " + fileName;
  FormData form;
  form.fileName = std::move(fileName);
  // The form takes its own copy of the bytes.
  form.bytes = *bytes;
  Json answer = co_await api.uploadAndCreate(std::move(folder), std::move(form), std::move(query), exec);
  // The answer may be a bare id or an object with "_id"; an empty id is raised as an error rather
  // than returned.
  std::string id = answer.is_string() ? answer.get<std::string>() : jsonString(answer, "_id");
  if (id.empty()) throw RuntimeException("The upload answered no item id");
  co_return id;
}

// Works like uploadAndCreate but sends no query or name header and returns the service's answer as
// it is.
Task<Json> uploadItemFile(ApiClient& api, std::string itemId, std::shared_ptr<const std::string> bytes,
                          std::string fileName, UploadProgressFn progress, CancelToken controller) {
  if (!bytes) throw InvalidArgumentException("No file to upload");
  ExecuteOptions exec;
  exec.progressCallback = std::move(progress);
  exec.controller = std::move(controller);
  FormData form;
  form.fileName = std::move(fileName);
  form.bytes = *bytes;
  co_return co_await api.uploadItemFile(std::move(itemId), std::move(form), exec);
}

}  // namespace q
