// Folders: creation, listings and whole trees.
#include <algorithm>

#include "core/ids.hpp"
#include "server/api_internal.hpp"

namespace q::server {

namespace {

// Bounds the recursion of fullTree and the parent walk of the path route, so a very deep or
// looping parent chain stops.
constexpr int kMaxDepth = 64;

// Only string entries of an array count: a flags value that is not an array, or a non-string
// entry, never matches.
bool hasFlag(const Json& item, const std::string& flag) {
  auto it = item.find("flags");
  if (it == item.end() || !it->is_array()) return false;
  return std::any_of(it->begin(), it->end(), [&](const Json& f) { return f.is_string() && f.get<std::string>() == flag; });
}

}  // namespace

// On a name clash, returnIfExists answers the id of the same-named subfolder, fixNameCollisions
// takes the name freeName gives, and otherwise the answer is 409. The new folder inherits the
// parent's acl list. When the parent has none, the folder gets one granting only the creator read,
// write and delete.
Response Routes::createFolder(Ctx& c) {
  auto& caller = requireCaller(c);
  std::string name = validName(c.body.value("name", Json()));
  std::string parentId = needString(c.body, "parent");
  if (parentId != "0") needId(parentId);
  Json parent = writableFolderOrFail(c, parentId);
  bool hidden = optBool(c.body, "hidden");
  bool returnIfExists = optBool(c.body, "returnIfExists");
  bool fix = optBool(c.body, "fixNameCollisions");
  Tx tx(db());
  if (db().nameTaken(parentId, name)) {
    // Only subfolders are searched, so if no subfolder has the taken name the answer is still 409.
    if (returnIfExists) {
      for (auto& sub : db().subfolders(parentId)) {
        if (sub["name"] == name) return ok(sub["_id"]);
      }
      fail(409, kNameTaken);
    }
    if (!fix) fail(409, kNameTaken);
    name = freeName(parentId, name);
  }
  std::string ts = isoTime(now());
  Json acl = parent.value("acl", Json());
  if (!acl.is_array()) acl = Json::array({{{"user", caller.user.id}, {"can", {"read", "write", "delete"}}}});
  // Below a group folder nobody owns the folder either.
  std::string owner = parentId == "0" ? caller.user.id : ownerOfFolder(parent);
  Json folder = {{"_id", ids::randomHex(24)},
                 {"name", name},
                 {"parent", parentId},
                 {"hidden", hidden},
                 {"owner", owner},
                 {"createdAt", ts},
                 {"updatedAt", ts},
                 {"updatedAtMs", now()},
                 {"contentSize", 0},
                 {"acl", acl}};
  db().putFolder(folder);
  touchFolder(c, parentId);
  tx.commit();
  noticeFolder(c, "insert", folder);
  return ok(folder["_id"]);
}

// Lists the readable subfolders of a folder, with "0" meaning the root. Unreadable children are
// left out rather than refused.
Response Routes::folderListing(Ctx& c) {
  auto& caller = requireCaller(c);
  std::string id = c.seg.size() > 2 ? c.seg[2] : "0";
  if (id != "0") needId(id);
  Json parent;
  std::vector<Json> children;
  if (id == "0") {
    Json home = homeFolder(c);
    parent = rootFolderRecord();
    for (auto& f : db().subfolders("0")) {
      if (canRead(&caller, f)) children.push_back(std::move(f));
    }
  } else {
    parent = requireFolder(id);
    if (!canRead(&caller, parent)) fail(403, "Access denied");
    auto last = c.req.query.find("lastUpdatedAt");
    // The times are compared as strings, which orders them correctly when both are isoTime text.
    // When the folder is not newer, the answer has no children and notModified is true. The root
    // never takes this shortcut.
    if (last != c.req.query.end() && !last->second.empty() && parent.value("updatedAt", "") <= last->second) {
      return ok({{"parent", parent}, {"children", Json::array()}, {"notModified", true}});
    }
    for (auto& f : db().subfolders(id)) {
      if (canRead(&caller, f)) children.push_back(std::move(f));
    }
  }
  auto q = [&](const char* key) {
    auto it = c.req.query.find(key);
    return it == c.req.query.end() ? std::string() : it->second;
  };
  std::string asType = q("folderAsItemType"), asName = q("folderAsItemName"), asFlag = q("folderAsItemFlag");
  bool stats = queryFlag(c.req, "withStats"), latestPackage = queryFlag(c.req, "returnLatestPackage");
  Json list = Json::array();
  for (auto& child : children) {
    // A child's items are loaded only when one of these options asks for them.
    if (!asType.empty() || !asName.empty() || !asFlag.empty() || stats || latestPackage) {
      auto items = db().itemsIn(child["_id"]);
      // Attaches the first readable item that passes every given filter. Filters left empty do not
      // constrain.
      if (!asType.empty() || !asName.empty() || !asFlag.empty()) {
        for (auto& it : items) {
          if (!asType.empty() && it.value("type", "") != asType) continue;
          if (!asName.empty() && it.value("name", "") != asName) continue;
          if (!asFlag.empty() && !hasFlag(it, asFlag)) continue;
          if (!canRead(&caller, it)) continue;
          child["item"] = it;
          break;
        }
      }
      if (stats) {
        // contentSize comes from the store, while stats.size adds up the filesize of the folder's
        // direct items only.
        child["contentSize"] = db().folderContentBytes(child["_id"].get<std::string>());
        std::uint64_t size = 0;
        for (auto& it : items) size += it.value("filesize", std::uint64_t(0));
        child["stats"] = {{"itemCount", items.size()},
                          {"folderCount", db().subfolders(child["_id"]).size()},
                          {"size", size}};
      }
      if (latestPackage) {
        Json newest;
        for (auto& it : items) {
          // Keeps the Package with the greatest createdAt, comparing the JSON values. The result
          // stays null when there is none.
          if (it.value("type", "") == "Package" && (newest.is_null() || it["createdAt"] > newest["createdAt"])) newest = it;
        }
        child["latestPackage"] = newest;
      }
    }
    list.push_back(std::move(child));
  }
  return ok({{"parent", parent}, {"children", list}, {"notModified", false}});
}

// Builds nested {folder, subfolders, items} records holding only readable entries. At kMaxDepth
// subfolders are no longer followed, but that folder's items are still listed.
Json Routes::fullTree(Ctx& c, const Json& folder, int depth) {
  const Caller* caller = &*c.caller;
  Json subs = Json::array();
  Json items = Json::array();
  if (depth < kMaxDepth) {
    for (auto& sub : db().subfolders(folder["_id"])) {
      if (canRead(caller, sub)) subs.push_back(fullTree(c, sub, depth + 1));
    }
  }
  for (auto& it : db().itemsIn(folder["_id"])) {
    if (canRead(caller, it)) items.push_back(std::move(it));
  }
  return {{"folder", folder}, {"subfolders", subs}, {"items", items}};
}

// Objects moved into a folder keep their own access entries, so the right
// to delete a folder says nothing about what is inside: every item and
// subfolder is checked before anything goes.
void Routes::requireTreeDeletable(const Caller& caller, const Json& folder) {
  // Uses an explicit stack, so a deep tree does not deepen the call stack. Everything is checked
  // before anything is deleted, so a refusal leaves the tree as it was.
  std::vector<Json> pending{folder};
  while (!pending.empty()) {
    Json f = std::move(pending.back());
    pending.pop_back();
    for (auto& item : db().itemsIn(f["_id"])) {
      if (!canWrite(&caller, item)) {
        fail(403, "Access denied: you may not delete the item \"" + item.value("name", std::string()) + "\" in \"" +
                      f.value("name", std::string()) + "\"; nothing was deleted");
      }
    }
    for (auto& sub : db().subfolders(f["_id"])) {
      // A home folder anywhere inside the tree blocks the delete, just as deleting it directly
      // does.
      if (!canWrite(&caller, sub) || sub["_id"] == caller.user.homeFolder) {
        fail(403, "Access denied: you may not delete the folder \"" + sub.value("name", std::string()) + "\" in \"" +
                      f.value("name", std::string()) + "\"; nothing was deleted");
      }
      pending.push_back(std::move(sub));
    }
  }
}

// Deletes depth-first, children before their folder, sending a delete notice for each item and
// folder. It relies on the caller's open transaction.
void Routes::deleteFolderTree(Ctx& c, const Json& folder) {
  for (auto& sub : db().subfolders(folder["_id"])) deleteFolderTree(c, sub);
  for (auto& item : db().itemsIn(folder["_id"])) {
    db().deleteItem(item["_id"]);
    noticeItem(c, "delete", item);
  }
  db().deleteFolder(folder["_id"]);
  noticeFolder(c, "delete", folder);
}

Response Routes::folders(Ctx& c) {
  const std::string& m = c.req.method;
  const std::string op = c.seg.size() > 1 ? c.seg[1] : "";
  auto& caller = requireCaller(c);
  // The root "0" needs no read check.
  auto readable = [&](const std::string& id) {
    Json f = requireFolder(id);
    if (id != "0" && !canRead(&caller, f)) fail(403, "Access denied");
    return f;
  };
  if (m == "GET") {
    if (op == "infolder") return folderListing(c);
    if (op == "fulltree") {
      std::string id = c.seg.size() > 2 ? c.seg[2] : "0";
      if (id != "0") needId(id);
      return ok(fullTree(c, readable(id), 0));
    }
    if (op == "path") {
      // "0" is the root: an empty path.
      std::string id = c.seg.size() > 2 && c.seg[2] != "0" ? needId(c.seg[2]) : "0";
      Json elements = Json::array();
      std::string path;
      std::string at = id;
      // Walks parents upward and prepends each one, so elements run from the top down. Folders a >
      // b > c give "/a/b/c". Every ancestor must be readable or the answer is 403.
      for (int depth = 0; at != "0" && depth < kMaxDepth; ++depth) {
        Json f = readable(at);
        elements.insert(elements.begin(), Json{{"id", f["_id"]}, {"name", f["name"]}});
        at = f["parent"].is_string() ? f["parent"].get<std::string>() : "0";
      }
      for (auto& e : elements) path += "/" + e["name"].get<std::string>();
      return ok({{"path", path.empty() ? "/" : path}, {"elements", elements}});
    }
    if (op == "acl") return ok(readable(c.seg.size() > 2 ? needId(c.seg[2]) : "").value("acl", Json()));
    // Answers a fixed client id, only after checking that the folder is readable.
    if (op == "getClient") {
      readable(c.seg.size() > 2 ? needId(c.seg[2]) : "");
      return ok(kLocalClientId);
    }
    // "folder/<id>" returns the folder record itself.
    if (c.seg.size() == 2) {
      if (op != "0") needId(op);
      return ok(readable(op));
    }
  }
  if (m == "POST") {
    if (c.seg.size() == 1) return createFolder(c);
    if (op == "aclquery") {
      Json out = Json::array();
      // Ids that are missing or unreadable are left out of the answer without an error.
      for (auto& id : idList(c.body, "ids")) {
        auto f = db().folder(id);
        if (f && canRead(&caller, *f)) out.push_back({{"id", id}, {"acl", (*f)["acl"]}});
      }
      return ok(out);
    }
    if (op == "infolderquery") {
      auto list = c.body.value("folders", Json());
      if (!list.is_array()) fail(400, "Missing or invalid field: folders");
      Json out = Json::array();
      for (auto& entry : list) {
        if (!entry.is_object()) fail(400, "Invalid field: folders must hold records");
        std::string id = needId(needString(entry, "id"));
        auto f = db().folder(id);
        if (!f || !canRead(&caller, *f)) continue;
        auto last = optString(entry, "lastUpdatedAt");
        bool notModified = last && (*f).value("updatedAt", "") <= *last;
        Json rec = {{"id", id}, {"parent", *f}, {"notModified", notModified}};
        if (!notModified) {
          Json children = Json::array();
          for (auto& sub : db().subfolders(id)) {
            if (canRead(&caller, sub)) children.push_back(sub);
          }
          rec["children"] = children;
        }
        out.push_back(rec);
      }
      return ok(out);
    }
    // Follows "/a/b" from the root through readable subfolders by name. A missing step gives null,
    // and so does a path naming only the root. If several readable subfolders share a name, the
    // last one found wins.
    if (op == "resolve") {
      std::string path = needString(c.body, "path");
      std::string at = "0";
      std::size_t pos = 0;
      while (pos <= path.size()) {
        auto slash = path.find('/', pos);
        std::string piece = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (!piece.empty()) {
          std::string next;
          for (auto& sub : db().subfolders(at)) {
            if (sub["name"] == piece && canRead(&caller, sub)) next = sub["_id"];
          }
          if (next.empty()) return ok(nullptr);
          at = next;
        }
        if (slash == std::string::npos) break;
        pos = slash + 1;
      }
      return ok(at == "0" ? Json() : Json(at));
    }
    // Folders that are missing, not writable, already in dest, or whose name is taken there are
    // skipped silently. A cycle fails the whole request. Answers the count moved.
    if (op == "move") {
      auto ids = idList(c.body, "folders");
      std::string destId = needString(c.body, "dest");
      if (destId != "0") needId(destId);
      writableFolderOrFail(c, destId);
      Tx tx(db());
      int moved = 0;
      for (auto& id : ids) {
        auto f = db().folder(id);
        if (!f || !canWrite(&caller, *f) || (*f)["parent"] == destId) continue;
        // A folder cannot move into itself or below itself.
        bool cycle = false;
        // Walks from dest up to the root. Meeting the moved folder's id means dest is that folder
        // or lies below it: moving A into A/B reaches A one step up from B.
        for (std::string at = destId; at != "0" && !cycle;) {
          if (at == id) cycle = true;
          auto up = db().folder(at);
          if (!up || !(*up)["parent"].is_string()) break;
          at = (*up)["parent"];
        }
        if (cycle) fail(400, "A folder cannot be moved into itself");
        if (db().nameTaken(destId, (*f)["name"])) continue;
        std::string from = (*f)["parent"];
        // The delete notice comes before the insert notice, so listeners drop the folder from its
        // old parent and then add it under the new one.
        noticeFolder(c, "delete", *f);
        (*f)["parent"] = destId;
        db().putFolder(*f);
        touchFolder(c, from);
        touchFolder(c, destId);
        noticeFolder(c, "insert", *f);
        ++moved;
      }
      tx.commit();
      return ok(moved);
    }
  }
  if (m == "PUT" && c.seg.size() == 1) {
    std::string id = needId(needString(c.body, "_id"));
    Tx tx(db());
    Json f = requireFolder(id);
    if (!canWrite(&caller, f)) fail(403, "Access denied");
    std::string parentId = f["parent"];
    if (c.body.contains("name")) {
      std::string name = validName(c.body["name"]);
      // Keeping the same name skips the collision check, so the folder does not clash with itself.
      if (name != f["name"] && db().nameTaken(parentId, name)) fail(409, kNameTaken);
      f["name"] = name;
    }
    if (c.body.contains("hidden")) f["hidden"] = optBool(c.body, "hidden");
    db().putFolder(f);
    touchFolder(c, id);
    touchFolder(c, parentId);
    tx.commit();
    noticeFolder(c, "update", f);
    return ok(*db().folder(id));
  }
  // Folders are checked and deleted one id at a time in one transaction. A refusal on any id ends
  // the request before the commit.
  if (m == "DELETE" && c.seg.size() == 1) {
    auto ids = idList(c.body, "id");
    Tx tx(db());
    int deleted = 0;
    for (auto& id : ids) {
      Json f = requireFolder(id);
      if (!canWrite(&caller, f)) fail(403, "Access denied");
      if (id == caller.user.homeFolder) fail(400, "The home folder cannot be deleted");
      requireTreeDeletable(caller, f);
      deleteFolderTree(c, f);
      touchFolder(c, f["parent"]);
      ++deleted;
    }
    tx.commit();
    return ok(deleted);
  }
  // Any other method and path pair under the folder routes is answered 404.
  fail(404, "Unknown endpoint");
}

}  // namespace q::server
