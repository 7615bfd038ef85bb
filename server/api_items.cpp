// Items: records, aggregation, copies and moves.
#include <algorithm>
#include <deque>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/ids.hpp"
#include "server/api_internal.hpp"
#include "server/datatypes.hpp"

namespace q::server {

namespace {

int visibilityOf(const Json& record) {
  auto it = record.find("visibility");
  return it != record.end() && it->is_number_integer() ? it->get<int>() : 1;
}

int needVisibility(const Json& value) {
  if (!value.is_number_integer() || value.get<int>() < 0 || value.get<int>() > 3) {
    fail(400, "Invalid field: visibility must be 0, 1, 2 or 3");
  }
  return value.get<int>();
}

Json checkedLinks(const Json& value) {
  if (!value.is_array()) fail(400, "Invalid field: links must be a list");
  for (auto& l : value) {
    if (!l.is_object() || !l.contains("to") || !l["to"].is_string()) fail(400, "Invalid field: every link needs `to`");
    if (l.contains("usage") && !l["usage"].is_string()) fail(400, "Invalid field: a link's usage must be a text");
  }
  return value;
}

Json checkedStrings(const Json& value, const char* key) {
  if (!value.is_array()) fail(400, std::string("Invalid field: ") + key + " must be a list");
  for (auto& v : value) {
    if (!v.is_string()) fail(400, std::string("Invalid field: ") + key + " must hold texts");
  }
  return value;
}

}  // namespace

Json rootFolderRecord() {
  return {{"_id", "0"}, {"name", ""}, {"parent", nullptr}, {"hidden", false}, {"acl", nullptr}};
}

// ---------------------------------------------------------------- records

std::shared_ptr<const StoredDoc> Routes::requireItemDoc(const std::string& id) {
  auto doc = db().itemDoc(needId(id));
  if (!doc) fail(404, "Item not found");
  return doc;
}

Json Routes::requireItem(const std::string& id) { return requireItemDoc(id)->json; }

Json Routes::requireFolder(const std::string& id) {
  if (id == "0") return rootFolderRecord();
  auto folder = db().folder(needId(id));
  if (!folder) fail(404, "Folder not found");
  return *folder;
}

namespace {
const Json& aclOf(const Json& record) {
  static const Json none;
  auto it = record.find("acl");
  return it == record.end() ? none : *it;
}
}  // namespace

bool Routes::canRead(const Caller* caller, const Json& record) {
  return accessAllowed(caller, aclOf(record), "read") || visibilityOf(record) >= 2;
}

bool Routes::canWrite(const Caller* caller, const Json& record) {
  return accessAllowed(caller, aclOf(record), "write");
}

bool Routes::canWriteFolder(const Caller* caller, const std::string& folderId) {
  if (folderId == "0") return caller && caller->admin();
  auto f = db().folder(folderId);
  return f && canWrite(caller, *f);
}

std::shared_ptr<const StoredDoc> Routes::readableDoc(Ctx& c, const std::string& id, bool publicForm) {
  if (publicForm) {
    loadCaller(c);
    auto doc = requireItemDoc(id);
    if (visibilityOf(doc->json) < 2) fail(403, "Access denied");
    return doc;
  }
  auto& caller = requireCaller(c);
  auto doc = requireItemDoc(id);
  if (!canRead(&caller, doc->json)) fail(403, "Access denied");
  return doc;
}

std::shared_ptr<const StoredDoc> Routes::writableDoc(Ctx& c, const std::string& id) {
  auto& caller = requireCaller(c);
  auto doc = requireItemDoc(id);
  if (!canWrite(&caller, doc->json)) fail(403, "Access denied");
  return doc;
}

Json Routes::readableItem(Ctx& c, const std::string& id, bool publicForm) {
  return readableDoc(c, id, publicForm)->json;
}

Json Routes::writableItem(Ctx& c, const std::string& id) { return writableDoc(c, id)->json; }

Json Routes::writableFolderOrFail(Ctx& c, const std::string& id) {
  auto& caller = requireCaller(c);
  Json folder = requireFolder(id);
  if (id == "0" ? !caller.admin() : !canWrite(&caller, folder)) fail(403, "Access denied");
  return folder;
}

void Routes::touchFolder(Ctx& c, const std::string& id) {
  if (id == "0") return;
  auto f = db().folder(id);
  if (!f) return;
  // updatedAt must rise with every change, even two in one millisecond,
  // or a conditional listing would miss the second one.
  std::int64_t stamp = std::max(now(), (*f).value("updatedAtMs", std::int64_t(0)) + 1);
  (*f)["updatedAtMs"] = stamp;
  (*f)["updatedAt"] = isoTime(stamp);
  db().putFolder(*f);
}

std::string Routes::freeName(const std::string& folder, const std::string& name) {
  if (!db().nameTaken(folder, name)) return name;
  for (int i = 1;; ++i) {
    std::string candidate = name + " (" + std::to_string(i) + ")";
    if (!db().nameTaken(folder, candidate)) return candidate;
  }
}

std::string Routes::ownerOfFolder(const Json& folder) { return folder.value("owner", std::string()); }

// Group folders have no owner: what goes into them is charged to whoever
// puts it there.
std::string Routes::quotaOwner(Ctx& c, const Json& folder) {
  std::string owner = ownerOfFolder(folder);
  return owner.empty() && c.caller ? c.caller->user.id : owner;
}

Json itemRecord(const std::string& name, const Json& folderId, const std::string& type, const std::string& ts,
                Json acl) {
  return {{"_id", ids::randomHex(24)},
          {"name", name},
          {"folder", folderId},
          {"type", type},
          {"links", Json::array()},
          {"attributes", Json::object()},
          {"userAttributes", Json::object()},
          {"createdAt", ts},
          {"updatedAt", ts},
          {"version", {{"major", 0}, {"minor", 0}, {"revision", 1}}},
          {"acl", std::move(acl)},
          {"visibility", 1},
          {"tags", Json::array()},
          {"contributors", Json::array()},
          {"categories", Json::array()},
          {"description", ""},
          {"shortDescription", ""},
          {"attachments", Json::array()},
          {"flags", Json::array()},
          {"license", nullptr},
          {"quotaUser", ""}};
}

Json Routes::newItemRecord(Ctx& c, const Json& folder, const std::string& name, const std::string& type) {
  const std::string& me = c.caller->user.id;
  std::string owner = ownerOfFolder(folder);
  Json acl = folder.value("acl", Json());
  if (!acl.is_array()) acl = Json::array({{{"user", me}, {"can", {"read", "write", "delete"}}}});
  Json item = itemRecord(name, folder["_id"], type, isoTime(now()), std::move(acl));
  item["createdBy"] = me;
  item["updatedBy"] = me;
  item["quotaUser"] = owner.empty() ? me : owner;
  return item;
}

void Routes::noticeItem(Ctx& c, const char* operation, const Json& item) {
  c.notices.push_back({"Item", operation, item["_id"], item.value("folder", std::string()), item.value("acl", Json()),
                       visibilityOf(item)});
  // A stored file coming or going changes the storage use in the owner's
  // record.
  std::string op = operation;
  if (op != "update") {
    bool hasBytes = item.contains("hash") || !item.value("attachments", Json::array()).empty();
    auto owner = item.find("quotaUser");
    if (hasBytes && owner != item.end() && owner->is_string()) noticeUser(c, *owner);
  }
}

void Routes::noticeUser(Ctx& c, const std::string& userId) {
  for (auto& n : c.notices) {
    if (n.type == "User" && n.id == userId) return;
  }
  c.notices.push_back({"User", "update", userId, "", Json(), 0});
}

void Routes::noticeFolder(Ctx& c, const char* operation, const Json& folder) {
  std::string parent = folder["parent"].is_string() ? folder["parent"].get<std::string>() : "0";
  c.notices.push_back({"Folder", operation, folder["_id"], parent, folder.value("acl", Json()), 1});
}

// ---------------------------------------------------------------- items

Routes::AggregateFlags::AggregateFlags(const Request& req, bool attachments)
    : withAttachments(attachments),
      noAttributes(queryFlag(req, "noAttributes")),
      noUserAttributes(queryFlag(req, "noUserAttributes")),
      noLinks(queryFlag(req, "noLinks")),
      noThumbnails(queryFlag(req, "noThumbnails")),
      noFields(queryFlag(req, "noFields")) {}

Json Routes::aggregated(Ctx& c, Json item, bool withAttachments) {
  return aggregated(AggregateFlags(c.req, withAttachments), std::move(item));
}

Json Routes::aggregated(const AggregateFlags& flags, Json item) {
  item["isAggregatedItem"] = true;
  item["resultingAcl"] = item.value("acl", Json::array());
  if (flags.noAttributes) item.erase("attributes");
  if (flags.noUserAttributes) item.erase("userAttributes");
  if (flags.noLinks) item.erase("links");
  if (!flags.noThumbnails) {
    Json thumbs = Json::array();
    if (auto a = item.find("attachments"); a != item.end() && a->is_array()) {
      for (auto& att : *a) {
        if (att.is_object() && att.value("name", "") == "thumbnail") {
          thumbs.push_back({{"size", att.value("queryParam", "")}, {"hash", att.value("hash", "")}});
        }
      }
    }
    item["thumbnails"] = std::move(thumbs);
  }
  if (!flags.noFields) {
    item["fields"] = Json::array();
    item["fieldSets"] = Json::array();
    item["userFields"] = Json::array();
  }
  if (!flags.withAttachments) item.erase("attachments");
  return item;
}

Response Routes::aggregateRecursive(Ctx& c, bool publicForm) {
  auto rootDoc = readableDoc(c, segId(c, 2), publicForm);
  const Caller* caller = c.caller ? &*c.caller : nullptr;
  const AggregateFlags flags(c.req, queryFlag(c.req, "withAttachmentInfo"));
  const std::string rootId = rootDoc->json["_id"];
  // What a link target turned out to be, so a target linked from many items
  // is looked up and checked once. The records themselves are shared with
  // the store's cache and copied only when they are answered.
  struct Target {
    bool followable = false;  // exists and readable
    bool stops = false;
  };
  std::unordered_map<std::string, Target> targets;
  std::unordered_set<std::string> seen{rootId};
  std::deque<std::shared_ptr<const StoredDoc>> queue;
  std::string out = "[";
  auto answer = [&](const Json& stored) {
    // A shallow copy: the big records (a scene's are tens of megabytes) are
    // written from the stored item itself.
    Json item = Json::object();
    for (auto& [key, value] : stored.items())
      if (key != "attributes" && key != "userAttributes") item[key] = value;
    if (auto links = item.find("links"); links != item.end() && links->is_array()) {
      for (auto& link : *links) {
        if (!link.is_object()) continue;
        auto toIt = link.find("to");
        if (toIt == link.end() || !toIt->is_string()) continue;
        const std::string& to = toIt->get_ref<const std::string&>();
        if (!isId(to)) continue;
        auto [slot, fresh] = targets.try_emplace(to);
        std::shared_ptr<const StoredDoc> doc;
        if (fresh || (slot->second.followable && !slot->second.stops && !seen.count(to))) doc = db().itemDoc(to);
        if (fresh && doc) {
          const Json& target = doc->json;
          slot->second.followable = publicForm ? visibilityOf(target) >= 2 : canRead(caller, target);
          slot->second.stops = to != rootId && recursiveLoadStopsHere(target.value("type", ""));
        }
        if (!slot->second.followable) continue;
        if (slot->second.stops) {
          link["stopRecursion"] = true;
          continue;
        }
        if (doc && seen.insert(to).second) queue.push_back(std::move(doc));
      }
    }
    if (out.size() > 1) out += ',';
    out += aggregated(flags, std::move(item)).dump(-1, ' ', false, Json::error_handler_t::replace);
    out.pop_back();  // the record's closing brace
    for (const char* big : {"attributes", "userAttributes"}) {
      bool dropped = std::string_view(big) == "attributes" ? flags.noAttributes : flags.noUserAttributes;
      auto it = stored.find(big);
      if (dropped || it == stored.end()) continue;
      out += ",\"";
      out += big;
      out += "\":";
      out += it->dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    out += '}';
  };
  answer(rootDoc->json);
  while (!queue.empty()) {
    auto doc = std::move(queue.front());
    queue.pop_front();
    answer(doc->json);
  }
  out += ']';
  return okText(out);
}

Response Routes::createItem(Ctx& c) {
  auto& caller = requireCaller(c);
  std::string name = validName(c.body.value("name", Json()));
  std::string type = needString(c.body, "type");
  if (type.empty() || type.size() > 100) fail(400, "Invalid field: type");
  std::string folderId = needString(c.body, "folder");
  if (folderId == "0") fail(400, "Items cannot be stored in the root folder");
  Json folder = writableFolderOrFail(c, needId(folderId));
  std::optional<int> visibility;
  if (c.body.contains("visibility") && !c.body["visibility"].is_null()) visibility = needVisibility(c.body["visibility"]);
  Json attributes = c.body.value("attributes", Json::object());
  if (attributes.is_null()) attributes = Json::object();
  if (!attributes.is_object()) fail(400, "Invalid field: attributes must be a record");
  Json links = c.body.contains("links") && !c.body["links"].is_null() ? checkedLinks(c.body["links"]) : Json::array();
  Json flags = c.body.contains("flags") && !c.body["flags"].is_null() ? checkedStrings(c.body["flags"], "flags") : Json::array();
  auto templateId = optString(c.body, "itemTemplate");
  if (templateId && !templateId->empty() && *templateId != kEmptyGameTemplateId) fail(400, "Unknown item template");
  bool fix = optBool(c.body, "fixNameCollisions");
  bool overwrite = optBool(c.body, "overwrite");

  Tx tx(db());
  std::optional<Json> existing;
  if (db().nameTaken(folderId, name)) {
    if (fix) {
      name = freeName(folderId, name);
    } else if (overwrite) {
      for (auto& it : db().itemsIn(folderId)) {
        if (it["name"] == name) existing = it;
      }
      if (!existing || !canWrite(&caller, *existing)) fail(409, kNameTaken);
    } else {
      fail(409, kNameTaken);
    }
  }
  Json item = newItemRecord(c, folder, name, type);
  if (existing) {
    // Overwriting keeps the id so that links to the old item stay valid.
    for (const char* key : {"_id", "createdAt", "createdBy", "acl", "quotaUser"}) item[key] = (*existing)[key];
  }
  item["attributes"] = attributes;
  item["links"] = links;
  item["flags"] = flags;
  if (visibility) item["visibility"] = *visibility;
  if (auto t = optString(c.body, "userAttributeTemplate")) item["userAttributeTemplate"] = *t;
  if (templateId && *templateId == kEmptyGameTemplateId) {
    Json scene = newItemRecord(c, folder, freeName(folderId, "Scene"), "Scene");
    if (visibility) scene["visibility"] = *visibility;
    db().putItem(scene);
    noticeItem(c, "insert", scene);
    item["attributes"]["Scenes[0]->Load"] = true;
    item["attributes"]["Scenes[0]->Active"] = true;
    item["attributes"]["Scenes[0]->Primary"] = true;
    item["attributes"]["Scenes[0]->ExcludeInPackages"] = false;
    item["links"].push_back({{"to", scene["_id"]}, {"usage", "Scenes[0]->Scene"}});
  }
  db().putItem(item);
  touchFolder(c, folderId);
  tx.commit();
  noticeItem(c, existing ? "update" : "insert", item);
  return ok(item["_id"]);
}

Response Routes::updateItem(Ctx& c) {
  std::string id = needId(needString(c.body, "_id"));
  Tx tx(db());
  auto stored = writableDoc(c, id);
  // The records the body replaces are not copied: a big scene's are tens of
  // megabytes.
  Json item = Json::object();
  for (auto& [key, value] : stored->json.items())
    if (!((key == "attributes" || key == "userAttributes") && c.body.contains(key))) item[key] = value;
  std::string folderId = item["folder"];
  // The body's values are moved over: a big scene's attributes are tens of
  // megabytes, not worth a copy.
  for (auto& [key, value] : c.body.items()) {
    if (key == "_id") continue;
    if (key == "name") {
      std::string name = validName(value);
      if (name != item["name"] && db().nameTaken(folderId, name)) fail(409, kNameTaken);
      item["name"] = name;
    } else if (key == "attributes" || key == "userAttributes" || key == "properties" || key == "version") {
      if (!value.is_object()) fail(400, "Invalid field: " + key + " must be a record");
      item[key] = std::move(value);
    } else if (key == "links") {
      item[key] = checkedLinks(value);
    } else if (key == "tags" || key == "contributors" || key == "categories" || key == "flags") {
      if (!value.is_array()) fail(400, "Invalid field: " + key + " must be a list");
      item[key] = std::move(value);
    } else if (key == "description" || key == "shortDescription" || key == "location" || key == "packageType" ||
               key == "perceptiveHash" || key == "userAttributeTemplate") {
      if (!value.is_string()) fail(400, "Invalid field: " + key + " must be a text");
      item[key] = std::move(value);
    } else if (key == "license") {
      if (!value.is_string() && !value.is_null()) fail(400, "Invalid field: license");
      item[key] = std::move(value);
    } else if (key == "allowConversation") {
      if (!value.is_boolean()) fail(400, "Invalid field: allowConversation must be a boolean");
      item[key] = std::move(value);
    } else if (key == "visibility") {
      item[key] = needVisibility(value);
    }
    // Other fields (ids, sizes, hashes, access) are the service's own.
  }
  item["updatedAt"] = isoTime(now());
  item["updatedBy"] = c.caller->user.id;
  std::string doc = db().putItem(item);
  touchFolder(c, folderId);
  tx.commit();
  noticeItem(c, "update", item);
  return okText(doc);
}

void Routes::deleteItemRecord(Ctx& c, const Json& item) {
  db().deleteItem(item["_id"]);
  touchFolder(c, item["folder"]);
  noticeItem(c, "delete", item);
}

Response Routes::deleteItems(Ctx& c) {
  auto ids = idList(c.body, "id");
  Tx tx(db());
  std::vector<Json> doomed;
  for (auto& id : ids) doomed.push_back(writableItem(c, id));
  for (auto& item : doomed) deleteItemRecord(c, item);
  tx.commit();
  return ok(static_cast<int>(doomed.size()));
}

Response Routes::copyItems(Ctx& c) {
  std::lock_guard lock(api.db_);
  auto& caller = requireCaller(c);
  auto sources = idList(c.body, "sourceItemIds");
  std::string destId = needId(needString(c.body, "destFolderId"));
  bool deep = optBool(c.body, "deepCopy");
  bool overwrite = optBool(c.body, "overwrite");
  Json dest = writableFolderOrFail(c, destId);

  // The items to copy: the sources, and with a deep copy everything they
  // reach by links (not crossing into other games).
  std::vector<Json> order;
  std::unordered_set<std::string> seen;
  std::deque<std::string> queue(sources.begin(), sources.end());
  std::unordered_set<std::string> sourceSet(sources.begin(), sources.end());
  while (!queue.empty()) {
    std::string id = queue.front();
    queue.pop_front();
    if (!seen.insert(id).second) continue;
    auto item = db().item(id);
    if (!item) {
      if (sourceSet.count(id)) fail(404, "Item not found");
      continue;
    }
    if (!canRead(&caller, *item)) {
      if (sourceSet.count(id)) fail(403, "Access denied");
      continue;
    }
    if (!sourceSet.count(id) && recursiveLoadStopsHere(item->value("type", ""))) continue;
    order.push_back(*item);
    if (!deep) continue;
    for (auto& l : item->value("links", Json::array())) {
      if (l.is_object() && l.contains("to") && l["to"].is_string() && isId(l["to"])) queue.push_back(l["to"]);
    }
  }
  std::uint64_t bytes = 0;
  for (auto& it : order) bytes += it.value("filesize", std::uint64_t(0));
  checkQuota(quotaOwner(c, dest), bytes);

  Tx tx(db());
  std::unordered_map<std::string, std::string> cloneOf;
  std::vector<Json> clones;
  for (auto& original : order) {
    std::string name = original["name"];
    std::optional<Json> replaced;
    if (db().nameTaken(destId, name)) {
      if (overwrite) {
        for (auto& it : db().itemsIn(destId)) {
          if (it["name"] == name && it["_id"] != original["_id"]) replaced = it;
        }
      }
      if (!replaced) name = freeName(destId, name);
    }
    Json clone = newItemRecord(c, dest, name, original.value("type", "Binary"));
    for (auto& [key, value] : original.items()) {
      if (key == "_id" || key == "folder" || key == "name" || key == "createdAt" || key == "updatedAt" ||
          key == "createdBy" || key == "updatedBy" || key == "acl" || key == "quotaUser") {
        continue;
      }
      clone[key] = value;
    }
    clone["clonedFrom"] = original["_id"];
    if (replaced) {
      clone["_id"] = (*replaced)["_id"];
      clone["createdAt"] = (*replaced)["createdAt"];
    }
    cloneOf[original["_id"]] = clone["_id"];
    clones.push_back(std::move(clone));
  }
  Json answer = Json::array();
  for (auto& clone : clones) {
    if (deep) {
      for (auto& l : clone["links"]) {
        if (l.is_object() && l.contains("to") && l["to"].is_string()) {
          auto it = cloneOf.find(l["to"]);
          if (it != cloneOf.end()) l["to"] = it->second;
        }
      }
    }
    db().putItem(clone);
    noticeItem(c, "insert", clone);
    answer.push_back({{"original", clone["clonedFrom"]}, {"clone", clone["_id"]}});
  }
  touchFolder(c, destId);
  tx.commit();
  return ok(answer);
}

Response Routes::moveItems(Ctx& c) {
  auto& caller = requireCaller(c);
  auto ids = idList(c.body, "items");
  std::string destId = needString(c.body, "dest");
  if (destId == "0") fail(400, "Items cannot be stored in the root folder");
  Json dest = writableFolderOrFail(c, needId(destId));
  Tx tx(db());
  int moved = 0;
  for (auto& id : ids) {
    auto item = db().item(id);
    if (!item || !canWrite(&caller, *item)) continue;
    std::string from = (*item)["folder"];
    if (from == destId) continue;
    if (db().nameTaken(destId, (*item)["name"])) continue;
    noticeItem(c, "delete", *item);
    (*item)["folder"] = destId;
    (*item)["updatedAt"] = isoTime(now());
    db().putItem(*item);
    touchFolder(c, from);
    noticeItem(c, "insert", *item);
    ++moved;
  }
  touchFolder(c, destId);
  tx.commit();
  return ok(moved);
}

Response Routes::queryItems(Ctx& c, bool publicOnly) {
  if (publicOnly) {
    loadCaller(c);
  } else {
    requireCaller(c);
  }
  const Caller* caller = c.caller ? &*c.caller : nullptr;
  ItemFilter f;
  if (c.body.contains("types") && !c.body["types"].is_null()) {
    for (auto& t : checkedStrings(c.body["types"], "types")) {
      std::string s = t;
      if (!s.empty() && s[0] == '-') {
        f.excludedTypes.push_back(s.substr(1));
      } else {
        f.types.push_back(s);
      }
    }
  }
  f.nameContains = optString(c.body, "fulltext").value_or("");
  f.minVisibility = publicOnly ? 3 : 0;
  std::string sort = optString(c.body, "sort").value_or("name");
  if (sort == "createdAt" || sort == "updatedAt" || sort == "type") f.sort = sort;
  f.descending = optString(c.body, "sortOrder").value_or("asc") == "desc";
  if (auto folder = optString(c.body, "folder"); folder && !folder->empty()) {
    std::deque<std::string> pending{*folder};
    bool sub = optBool(c.body, "searchSubfolders");
    while (!pending.empty() && f.folders.size() < 10000) {
      std::string id = pending.front();
      pending.pop_front();
      f.folders.push_back(id);
      if (!sub) continue;
      for (auto& child : db().subfolders(id)) pending.push_back(child["_id"]);
    }
    if (*folder != "0") needId(*folder);
  }
  std::int64_t pageSize = optInt(c.body, "pageSize").value_or(100);
  std::int64_t pageIndex = optInt(c.body, "pageIndex").value_or(0);
  if (pageSize < 1 || pageSize > 1000 || pageIndex < 0) fail(400, "Invalid paging: pageSize 1 to 1000, pageIndex from 0");
  Json out = Json::array();
  std::int64_t skip = pageSize * pageIndex;
  for (auto& item : db().queryItems(f)) {
    if (!publicOnly && !canRead(caller, item)) continue;
    if (skip > 0) {
      --skip;
      continue;
    }
    out.push_back(std::move(item));
    if (static_cast<std::int64_t>(out.size()) == pageSize) break;
  }
  return ok(out);
}

Response Routes::rewire(Ctx& c) {
  requireCaller(c);
  auto list = c.body.value("items", Json());
  if (!list.is_array()) fail(400, "Missing or invalid field: items");
  Tx tx(db());
  int changed = 0;
  for (auto& entry : list) {
    if (!entry.is_object()) fail(400, "Invalid field: items must hold records");
    Json item = writableItem(c, needString(entry, "_id"));
    if (entry.contains("links")) item["links"] = checkedLinks(entry["links"]);
    if (entry.contains("attributes")) {
      if (!entry["attributes"].is_object()) fail(400, "Invalid field: attributes must be a record");
      for (auto& [k, v] : entry["attributes"].items()) item["attributes"][k] = v;
    }
    item["updatedAt"] = isoTime(now());
    db().putItem(item);
    touchFolder(c, item["folder"]);
    noticeItem(c, "update", item);
    ++changed;
  }
  tx.commit();
  return ok(changed);
}

Response Routes::resolve(Ctx& c, bool publicForm) {
  Json base = readableItem(c, segId(c, 2), publicForm);
  std::string path = needString(c.body, "path");
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto slash = path.find('/', pos);
    std::string piece = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (!piece.empty() && piece != ".") parts.push_back(piece);
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  if (parts.empty()) fail(400, "Missing or invalid field: path");
  std::string folder = base["folder"];
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "..") {
      auto f = db().folder(folder);
      if (!f || !f->at("parent").is_string() || f->at("parent") == "0") fail(404, "Could not resolve path");
      folder = f->at("parent");
      continue;
    }
    std::string next;
    for (auto& sub : db().subfolders(folder)) {
      if (sub["name"] == parts[i]) next = sub["_id"];
    }
    if (next.empty()) fail(404, "Could not resolve path");
    folder = next;
  }
  for (auto& item : db().itemsIn(folder)) {
    if (item["name"] != parts.back()) continue;
    const Caller* caller = c.caller ? &*c.caller : nullptr;
    bool readable = publicForm ? visibilityOf(item) >= 2 : canRead(caller, item);
    if (!readable) fail(403, "Access denied");
    return ok(item["_id"]);
  }
  fail(404, "Could not resolve path");
}

Response Routes::setVisibility(Ctx& c, std::optional<int> fixed) {
  auto& caller = requireCaller(c);
  auto ids = idList(c.body, "id");
  int visibility = fixed ? *fixed : needVisibility(c.body.value("visibility", Json()));
  bool recursive = optBool(c.body, "recursive");
  bool inSubfolders = optBool(c.body, "inSubfolders");
  Tx tx(db());
  std::deque<std::string> queue;
  std::unordered_set<std::string> seen;
  for (auto& id : ids) {
    if (db().item(id)) {
      queue.push_back(id);
    } else if (auto folder = db().folder(id); folder && inSubfolders) {
      // A folder: every item below it.
      std::deque<std::string> folders{id};
      while (!folders.empty()) {
        std::string f = folders.front();
        folders.pop_front();
        for (auto& it : db().itemsIn(f)) queue.push_back(it["_id"]);
        for (auto& sub : db().subfolders(f)) folders.push_back(sub["_id"]);
      }
    } else {
      fail(404, "Item not found");
    }
  }
  int changed = 0;
  while (!queue.empty()) {
    std::string id = queue.front();
    queue.pop_front();
    if (!seen.insert(id).second) continue;
    auto item = db().item(id);
    if (!item) continue;
    if (!canWrite(&caller, *item)) {
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) fail(403, "Access denied");
      continue;
    }
    (*item)["visibility"] = visibility;
    db().putItem(*item);
    noticeItem(c, "update", *item);
    ++changed;
    if (!recursive) continue;
    for (auto& l : item->value("links", Json::array())) {
      if (l.is_object() && l.contains("to") && l["to"].is_string() && isId(l["to"])) queue.push_back(l["to"]);
    }
  }
  tx.commit();
  return ok(changed);
}

Response Routes::items(Ctx& c) {
  const std::string& m = c.req.method;
  const std::string op = c.seg.size() > 1 ? c.seg[1] : "";
  if (m == "GET") {
    if (op == "aggregaterecursive") return aggregateRecursive(c, false);
    if (op == "publicrecursive") return aggregateRecursive(c, true);
    if (op == "aggregate" || op == "publicaggregate") {
      Json item = readableItem(c, segId(c, 2), op == "publicaggregate");
      return ok(aggregated(c, std::move(item), queryFlag(c.req, "withAttachmentInfo")));
    }
    if (op == "getClient") {
      readableItem(c, segId(c, 2), false);
      return ok(kLocalClientId);
    }
    if (op == "hash") {
      Json item = readableItem(c, segId(c, 2), false);
      return ok(item.value("hash", Json()));
    }
    if (op == "public") return ok(readableItem(c, segId(c, 2), true));
    if (op == "history") {
      readableItem(c, segId(c, 2), false);
      return ok(Json::array());
    }
    if (op == "acl") return ok(readableItem(c, segId(c, 2), false).value("acl", Json()));
    if (op == "clearThumbnail" || op == "resetThumbnail") {
      // Thumbnails are attachments named "thumbnail". Clearing also stops
      // generated ones from coming back; a reset allows them again.
      Tx tx(db());
      Json item = writableItem(c, segId(c, 2));
      Json kept = Json::array();
      for (auto& a : item.value("attachments", Json::array())) {
        if (a.value("name", "") != "thumbnail") kept.push_back(a);
      }
      item["attachments"] = std::move(kept);
      item["omitThumbnailGeneration"] = op == "clearThumbnail";
      db().putItem(item);
      touchFolder(c, item["folder"]);
      tx.commit();
      noticeItem(c, "update", item);
      return ok(nullptr);
    }
    if (op == "setOmitLodGeneration" || op == "setOmitThumbnailGeneration" || op == "setOmitPreviewGeneration") {
      std::string flag = c.seg.size() > 3 ? c.seg[3] : "";
      if (flag != "true" && flag != "false") fail(400, "The flag must be true or false");
      Tx tx(db());
      Json item = writableItem(c, segId(c, 2));
      item["omit" + op.substr(std::string("setOmit").size())] = flag == "true";
      db().putItem(item);
      tx.commit();
      noticeItem(c, "update", item);
      return ok(nullptr);
    }
    if (op == "linking") {
      auto& caller = requireCaller(c);
      std::string id = readableItem(c, segId(c, 2), false)["_id"];
      Json out = Json::array();
      for (auto& item : db().itemsLinkingTo(id)) {
        if (canRead(&caller, item)) out.push_back(std::move(item));
      }
      return ok(out);
    }
    if (op == "infolder") {
      auto& caller = requireCaller(c);
      std::string folder = c.seg.size() > 2 ? c.seg[2] : "0";
      if (folder == "0") return ok(Json::array());
      Json f = requireFolder(folder);
      if (!canRead(&caller, f)) fail(403, "Access denied");
      Json out = Json::array();
      for (auto& item : db().itemsIn(folder)) {
        if (canRead(&caller, item)) out.push_back(std::move(item));
      }
      return ok(out);
    }
    if (c.seg.size() == 2) {
      // The most frequent request: answered from the stored text, with no
      // copy or serialisation of the record.
      auto& caller = requireCaller(c);
      auto doc = db().itemDoc(segId(c, 1));
      if (!doc) fail(404, "Item not found");
      if (!canRead(&caller, doc->json)) fail(403, "Access denied");
      return okText(doc->text);
    }
  }
  if (m == "POST") {
    if (c.seg.size() == 1) return createItem(c);
    if (op == "copy") return copyItems(c);
    if (op == "move") return moveItems(c);
    if (op == "query") return queryItems(c, false);
    if (op == "publicquery") return queryItems(c, true);
    if (op == "rewire") return rewire(c);
    if (op == "resolve") return resolve(c, false);
    if (op == "publicResolve") return resolve(c, true);
  }
  if (m == "PUT") {
    if (c.seg.size() == 1) return updateItem(c);
    if (op == "setvisibility") return setVisibility(c, std::nullopt);
    if (op == "makeprivate") return setVisibility(c, 1);
    if (op == "makepublic") return setVisibility(c, 3);
    if (op == "setAttributes") {
      // Replaces the attributes named in the body, keeping the others.
      Json attributes = c.body.value("attributes", Json());
      if (!attributes.is_object()) fail(400, "Missing or invalid field: attributes must be a record");
      Tx tx(db());
      Json item = writableItem(c, needString(c.body, "id"));
      if (!item.contains("attributes") || !item["attributes"].is_object()) item["attributes"] = Json::object();
      for (auto& [key, value] : attributes.items()) item["attributes"][key] = std::move(value);
      item["updatedAt"] = isoTime(now());
      item["updatedBy"] = c.caller->user.id;
      db().putItem(item);
      touchFolder(c, item["folder"]);
      tx.commit();
      noticeItem(c, "update", item);
      return ok(item);
    }
  }
  if (m == "DELETE" && c.seg.size() == 1) return deleteItems(c);
  fail(404, "Unknown endpoint");
}

}  // namespace q::server
