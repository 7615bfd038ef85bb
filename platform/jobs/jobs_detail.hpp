// What the asset creator, the publisher and the exporter share: folder
// paths made step by step, ids out of answers, versions, job failures.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/task.hpp"

namespace q {
class ApiClient;
}

namespace q::jobs_detail {

// An id out of an answer that is the id or a record with `_id`.
std::string idOf(const Json& answer);
// The folder id of an item record (`folder` as an id or a record).
std::string folderOf(const Json& item);
// "published/{major}.{minor}.{revision}" of the record's `version`, or of
// the given default when it has none.
std::string publishedPath(const Json& item, const std::string& fallback);
// Creates the folders of a "/"-separated path under `base` one by one,
// reusing existing ones; answers their ids (the deepest last).
Task<std::vector<std::string>> createFolderPath(ApiClient& api, std::string base, std::string path);
// The subfolder `name` of `parent`, created when missing.
Task<std::string> ensureFolder(ApiClient& api, std::string parent, std::string name);
// The subfolders of a folder: the listing's children.
Task<Json> subfolders(ApiClient& api, std::string folder);
// A failed job (state 2) as "{prefix}: {error}".
void throwIfFailed(const Json& job, const std::string& prefix);

}  // namespace q::jobs_detail
