// An in-memory platform for the repository's tests: it keeps stored items as
// JSON and answers the requests the way the service does (aggregated items
// with resultingAcl, updates that bump the revision, uploads, path
// resolution within a folder). It records what it was asked.
#pragma once
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "platform/model/item_source.hpp"

namespace q::model::testing {

class MemoryItemSource : public ItemSource {
 public:
  // Stored items keyed by their "_id"; add() gives each one a resultingAcl, and updateItem() edits
  // these entries in place.
  std::map<std::string, Json> items;
  std::vector<std::string> requests;  // "aggregaterecursive:{id}", "put:{id}", ...
  // Every change set is pushed before the failingUpdates check, so refused updates are recorded
  // here too.
  std::vector<Json> updates;
  std::map<std::string, std::string> files;  // id -> bytes
  // Ids whose updateItem call throws after the request and change set are recorded, leaving the
  // stored item unchanged.
  std::set<std::string> failingUpdates;
  // When set, aggregate and aggregateRecursive throw AccessDeniedException after logging the
  // request, while publicRecursive still answers.
  bool privateFails = false;

  void add(Json item) {
    std::string id = item["_id"].get<std::string>();
    // Items added without their own ACL get one entry allowing read and write.
    if (!item.contains("resultingAcl")) item["resultingAcl"] = Json::array({{{"can", {"read", "write"}}}});
    items[id] = std::move(item);
  }

  Task<Json> aggregateRecursive(std::string id) override {
    requests.push_back("aggregaterecursive:" + id);
    if (privateFails) throw AccessDeniedException("private access refused");
    co_return collect(id);
  }
  Task<Json> aggregate(std::string id) override {
    requests.push_back("aggregate:" + id);
    if (privateFails) throw AccessDeniedException("private access refused");
    auto it = items.find(id);
    if (it == items.end()) throw RuntimeException("Item not found");
    co_return it->second;
  }
  Task<Json> publicRecursive(std::string id) override {
    requests.push_back("publicrecursive:" + id);
    co_return collect(id);
  }
  Task<Json> updateItem(Json changes) override {
    std::string id = changes["_id"].get<std::string>();
    requests.push_back("put:" + id);
    updates.push_back(changes);
    if (failingUpdates.count(id)) throw RuntimeException("update refused");
    // at() throws std::out_of_range for an id that was never added.
    auto& stored = items.at(id);
    for (auto& [k, v] : changes.items()) stored[k] = v;
    // A missing version starts at revision 1, so the first update stores revision 2; a stored
    // revision 5 becomes 6, and major and minor are kept.
    Json version = stored.value("version", Json{{"major", 0}, {"minor", 0}, {"revision", 1}});
    version["revision"] = version.value("revision", 1) + 1;
    stored["version"] = version;
    co_return stored;
  }
  Task<Json> uploadFile(std::string itemId, std::string fileName, std::string bytes) override {
    requests.push_back("upload:" + itemId + ":" + fileName);
    // A later upload to the same item replaces the earlier bytes; the file name is only kept in
    // the request log.
    files[itemId] = std::move(bytes);
    co_return Json();
  }
  Task<Json> resolvePath(std::string itemId, std::string path, bool isPublic) override {
    requests.push_back("resolve:" + itemId + ":" + path);
    auto base = items.find(itemId);
    if (base == items.end()) co_return Json();
    // The name is the text after the last slash: "a/b/c" gives "c", and a path with no slash is
    // used whole, because npos + 1 wraps to 0.
    std::string name = path.substr(path.find_last_of('/') + 1);
    // Any item in the base item's folder with that name matches, the base item included; the map
    // is ordered, so the lowest matching id is returned.
    for (auto& [id, item] : items)
      if (item.value("folder", "") == base->second.value("folder", "") && item.value("name", "") == name)
        co_return Json(id);
    co_return Json();
  }

 private:
  // Depth-first walk from root over the "to" ids of each item's links, skipping links marked
  // stopRecursion. The seen set adds each item once, so cycles end. Ids with no stored item are
  // skipped silently; only a missing root throws. Each copy is marked isAggregatedItem.
  Json collect(const std::string& root) {
    if (!items.count(root)) throw RuntimeException("Item not found");
    Json out = Json::array();
    std::set<std::string> seen;
    std::vector<std::string> todo{root};
    while (!todo.empty()) {
      std::string id = todo.back();
      todo.pop_back();
      if (!seen.insert(id).second) continue;
      auto it = items.find(id);
      if (it == items.end()) continue;
      Json item = it->second;
      item["isAggregatedItem"] = true;
      out.push_back(item);
      if (item.contains("links") && item["links"].is_array())
        for (auto& l : item["links"])
          if (l.is_object() && l.contains("to") && l["to"].is_string() && !l.value("stopRecursion", false))
            todo.push_back(l["to"].get<std::string>());
    }
    return out;
  }
};

}  // namespace q::model::testing
