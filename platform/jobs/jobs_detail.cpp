/*
 * Shared helpers for jobs and asset creation: reading ids and folders out of platform answers,
 * building published paths, making folders segment by segment, listing subfolders, and turning a
 * failed job record into an exception.
 */
#include "platform/jobs/jobs_detail.hpp"

#include "core/errors.hpp"
#include "platform/api_client.hpp"

namespace q::jobs_detail {

std::string idOf(const Json& answer) {
  if (answer.is_string()) return answer.get<std::string>();
  return jsonString(answer, "_id");
}

// The folder may be given as an id string or as a record with _id; a missing folder gives an empty
// id.
std::string folderOf(const Json& item) {
  auto f = item.find("folder");
  if (f == item.end()) return {};
  if (f->is_string()) return f->get<std::string>();
  return jsonString(*f, "_id");
}

// A missing version gives "published/" plus fallback; otherwise each non-numeric or absent part
// becomes 0, so {major:2} gives "published/2.0.0".
std::string publishedPath(const Json& item, const std::string& fallback) {
  auto v = item.find("version");
  if (v == item.end() || !v->is_object()) return "published/" + fallback;
  auto part = [&](const char* key) {
    auto it = v->find(key);
    return it != v->end() && it->is_number() ? std::to_string(it->get<std::int64_t>()) : std::string("0");
  };
  return "published/" + part("major") + "." + part("minor") + "." + part("revision");
}

Task<std::string> ensureFolder(ApiClient& api, std::string parent, std::string name) {
  // Asks with returnIfExists set; an answer without an id throws, so callers always get a
  // non-empty id.
  Json record = {{"name", name}, {"parent", parent}, {"returnIfExists", true}};
  Json answer = co_await api.createFolder(std::move(record));
  std::string id = idOf(answer);
  if (id.empty()) throw RuntimeException("Cannot create the folder " + name);
  co_return id;
}

Task<std::vector<std::string>> createFolderPath(ApiClient& api, std::string base, std::string path) {
  std::vector<std::string> made;
  std::string parent = base;
  std::size_t pos = 0;
  // Each non-empty segment is made under the previous one: "a//b/" gives the ids of a and a/b, and
  // an empty path gives none.
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    std::string name = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (!name.empty()) {
      parent = co_await ensureFolder(api, parent, name);
      made.push_back(parent);
    }
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  co_return made;
}

Task<Json> subfolders(ApiClient& api, std::string folder) {
  Json listing = co_await api.getFoldersInFolderList(folder);
  // Accepts a record with a children array or a bare array; any other answer yields an empty list.
  if (listing.is_object() && listing.contains("children") && listing["children"].is_array())
    co_return listing["children"];
  co_return listing.is_array() ? listing : Json::array();
}

void throwIfFailed(const Json& job, const std::string& prefix) {
  // Only state 2 throws; every other state, including a missing one, returns quietly.
  if (job.value("state", std::int64_t{0}) != 2) return;
  std::string error = jsonString(job, "error");
  throw RuntimeException(prefix + ": " + (error.empty() ? std::string("unknown error") : error));
}

}  // namespace q::jobs_detail
