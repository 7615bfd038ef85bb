// Jobs: the routes that start and read them, and the runner that does the
// work on the service's workers. A job runs with the rights its user has
// when it runs: every item it reads and every folder it writes is checked
// with the same rules as the item routes, and what it stores is charged to
// the destination's owner like an upload.
//
// Storage is locked per phase, not for the whole job: records are read
// under the lock, files are read and written without it, and what the job
// creates is committed in one transaction at the end (all or nothing).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/read_file.hpp"
#include "formats/package_file.hpp"
#include "server/api_internal.hpp"
#include "server/datatypes.hpp"
#include "server/jobs.hpp"
#include "server/zip_writer.hpp"

namespace q::server {

namespace fs = std::filesystem;

namespace {

// The job types that POST accepts and clientTypes lists. execute dispatches on these same strings,
// so a type added here also needs a branch there, or every job of that type fails at run time with
// "Unknown job type".
constexpr const char* kJobTypes[] = {"JS:CloneItem",  "JS:CloneFolder",  "JS:CreatePackage",
                                     "JS:Unpackage",  "JS:ExportToZip",  "EXPORT:ExportGame"};
// The limit on folder nesting for three walks. collectPackage stops descending at this depth.
// placeFolder gives up, and the item lands in the destination. The full-path prefix in exportToZip
// stops growing.
constexpr int kMaxDepth = 64;
// The most job rows one listing answers; it is passed straight to db().jobs.
constexpr int kListLimit = 500;
// A package inflates to at most this much while it is unpacked.
constexpr std::size_t kMaxPackageBody = std::size_t{1} << 30;

// An exact, case-sensitive match against kJobTypes.
bool knownJobType(const std::string& type) {
  return std::any_of(std::begin(kJobTypes), std::end(kJobTypes), [&](const char* t) { return type == t; });
}

// Splits on commas, trims spaces and tabs from each piece and drops pieces that end up empty.
// Example: " a, ,b\t" gives {"a", "b"}. An empty text gives an empty list.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // The "<=" lets a trailing comma yield one last empty piece, which the emptiness check then
  // drops.
  while (pos <= text.size()) {
    auto comma = text.find(',', pos);
    std::string piece = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    auto first = piece.find_first_not_of(" \t");
    auto last = piece.find_last_not_of(" \t");
    // last is only used when first was found, and then last is found too, so the length last -
    // first + 1 is at least 1.
    if (first != std::string::npos) out.push_back(piece.substr(first, last - first + 1));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

// The bytes an item occupies for quota purposes: its own filesize plus the filesize of each
// attachment that is a record. Attachments of any other form add 0.
std::uint64_t storedBytes(const Json& item) {
  std::uint64_t total = jsonCount(item, "filesize");
  if (auto a = item.find("attachments"); a != item.end() && a->is_array()) {
    for (auto& att : *a) total += att.is_object() ? jsonCount(att, "filesize") : 0;
  }
  return total;
}

// Collects the "to" of every link record whose target is a string that passes isId. Malformed
// links are skipped, so the walks that queue these ids only ever look up well-formed ids.
std::vector<std::string> linkTargets(const Json& item) {
  std::vector<std::string> out;
  auto links = item.find("links");
  if (links == item.end() || !links->is_array()) return out;
  for (auto& l : *links) {
    if (!l.is_object()) continue;
    auto to = l.find("to");
    if (to != l.end() && to->is_string() && isId(to->get<std::string>())) out.push_back(*to);
  }
  return out;
}

// Points links at the new copies. A target missing from newIds stays as it was, still shared with
// the original. Example: with newIds {A: A2}, links to A and B become links to A2 and B.
void rewireLinks(Json& item, const std::unordered_map<std::string, std::string>& newIds) {
  auto links = item.find("links");
  if (links == item.end() || !links->is_array()) return;
  for (auto& l : *links) {
    if (!l.is_object()) continue;
    auto to = l.find("to");
    if (to == l.end() || !to->is_string()) continue;
    if (auto it = newIds.find(to->get<std::string>()); it != newIds.end()) *to = it->second;
  }
}

// The job record as the job routes answer it.
Json jobRecord(const JobRow& j, const std::string& userName) {
  // A request that does not parse becomes an empty record. The answer then still has its fields,
  // with empty lists and records.
  Json request = parseJson(j.request).value_or(Json::object());
  Json elements = request.value("elements", Json::array());
  // itemCount is the size of elements, or 0 when the stored elements are not a list.
  return {{"_id", j.id},
          {"type", j.type},
          {"state", j.state},
          {"progress", j.progress},
          {"log", j.log},
          {"error", j.error},
          {"elements", elements},
          {"parameters", request.value("parameters", Json::array())},
          {"requiredParameters", request.value("requiredParameters", Json::object())},
          {"itemCount", elements.is_array() ? elements.size() : 0},
          {"createdAt", isoTime(j.createdAt)},
          {"updatedAt", isoTime(j.updatedAt)},
          {"createdBy", j.user},
          {"createdByUser", {{"_id", j.user}, {"name", userName}}}};
}

// Job notices carry only the state and progress, not the whole job record.
Notice jobNotice(const JobRow& j, const char* operation) {
  Notice n;
  n.type = "Job";
  n.operation = operation;
  n.id = j.id;
  n.user = j.user;
  n.job = {{"state", j.state}, {"progress", j.progress}};
  return n;
}

// A time bound of job/all: milliseconds, or an ISO date as the service
// writes them.
std::int64_t timeBound(const std::string& text) {
  // An all-digit text is taken as milliseconds. The 15-digit cap keeps std::stoll far below the
  // int64 range, so it cannot throw out_of_range.
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    if (text.size() > 15) fail(400, "Invalid time: " + text);
    return std::stoll(text);
  }
  std::tm tm{};
  int ms = 0;
  // Needs at least year, month and day. Missing time fields keep the zeros from tm{}, and ms stays
  // 0. Anything after the milliseconds, such as a zone suffix, is ignored.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms) < 3) {
    fail(400, "Invalid time: expected milliseconds or an ISO date");
  }
  // std::tm counts years from 1900 and months from 0. timegm reads the fields as UTC.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  // Whole seconds become milliseconds, and the parsed millisecond part is added on.
  return static_cast<std::int64_t>(timegm(&tm)) * 1000 + ms;
}

// The job's parameters: a list of {name, value}, read by name.
struct Params {
  // Holds the raw "parameters" list of the request, in its stored order.
  Json list = Json::array();

  // Returns the first entry with this name. A missing or null value counts as absent, so callers
  // fall back to their defaults. Later entries with the same name are never seen.
  const Json* find(const std::string& name) const {
    for (auto& p : list) {
      if (p.is_object() && p.value("name", "") == name) {
        auto v = p.find("value");
        return v == p.end() || v->is_null() ? nullptr : &*v;
      }
    }
    return nullptr;
  }
  // Numbers and booleans come back as their JSON text. For example, 5 gives "5" and true gives
  // "true". Lists and records fail with 400.
  std::string text(const std::string& name, const std::string& fallback = {}) const {
    const Json* v = find(name);
    if (!v) return fallback;
    if (v->is_string()) return v->get<std::string>();
    if (v->is_number() || v->is_boolean()) return v->dump();
    fail(400, "Parameter \"" + name + "\" must be a text");
  }
  // Accepts real booleans and the strings "true", "false" and "". Anything else, such as "yes" or
  // 1, fails with 400.
  bool flag(const std::string& name, bool fallback) const {
    const Json* v = find(name);
    if (!v) return fallback;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_string()) {
      if (*v == "true") return true;
      if (*v == "false" || *v == "") return false;
    }
    fail(400, "Parameter \"" + name + "\" must be true or false");
  }
  // "0" passes as the root id here. writableDestination rejects it later for items, while
  // cloneFolder resolves it with requireFolder.
  std::string folderId(const std::string& name) const {
    std::string id = text(name);
    if (id.empty()) fail(400, "Parameter \"" + name + "\" is missing");
    if (id != "0" && !isId(id)) fail(400, "Parameter \"" + name + "\" is not a folder id");
    return id;
  }
};

// Runs one claimed job. It holds the job row, a Ctx built over a blank Request whose caller
// execute sets, the parsed request, the log lines and the names the job has reserved. Notices that
// the route helpers add to c are sent by runJob only when the whole job succeeds.
class JobRun {
 public:
  // req is declared before c, so it is built first and c can refer to it. Reordering those members
  // would hand c an unbuilt Request.
  JobRun(Routes& routes, JobRow job) : r(routes), row(std::move(job)), c{req, {}} {}

  // Rebuilds the caller from the stored user and their current groups, so the job runs with
  // today's rights and not those at posting time. It then parses the stored request and dispatches
  // on the type.
  void execute() {
    {
      std::lock_guard lock(r.storageLock());
      r.db().syncWithOtherWriters();
      auto user = r.db().userById(row.user);
      // A deleted account ends the job with 403 before any work is done.
      if (!user) fail(403, "The account that started this job no longer exists");
      c.caller = Caller{*user, r.db().groupsOf(user->id)};
    }
    Json request = parseJson(row.request).value_or(Json::object());
    elements = request.value("elements", Json::array());
    params.list = request.value("parameters", Json::array());
    required = request.value("requiredParameters", Json::object());
    // Any non-record required value is replaced, so exportGame can read "os" from it without a
    // type check.
    if (!required.is_object()) required = Json::object();
    if (row.type == "JS:CloneItem") {
      cloneItems();
    } else if (row.type == "JS:CloneFolder") {
      cloneFolder();
    } else if (row.type == "JS:CreatePackage") {
      createPackage();
    } else if (row.type == "JS:Unpackage") {
      unpackage();
    } else if (row.type == "JS:ExportToZip") {
      exportToZip();
    } else if (row.type == "EXPORT:ExportGame") {
      exportGame();
    } else {
      fail(400, "Unknown job type: " + row.type);
    }
  }

  // Stores the progress (at most every 5 percent) and tells the owner.
  void progress(int percent) {
    // Every progress call is also a stop check, so the long phases can end early when the service
    // stops.
    checkStop();
    // Throttle: with a stored progress of 10, a call with 12 returns without writing and a call
    // with 15 writes. 100 always writes. The stop check above still runs on skipped calls.
    if (percent < 100 && percent - row.progress < 5) return;
    // The notices are built under the lock but sent after it is released, so the lock is not held
    // while owners are notified.
    std::vector<Notice> notices;
    {
      std::lock_guard lock(r.storageLock());
      row.progress = percent;
      row.updatedAt = r.now();
      r.db().putJob(row);
      notices.push_back(jobNotice(row, "update"));
    }
    r.notifyAll(std::move(notices));
  }

  // The lines joined by newlines. runJob stores this as the job's log, even when the job failed
  // partway.
  std::string log() const {
    std::string out;
    for (auto& line : lines) {
      if (!out.empty()) out += '\n';
      out += line;
    }
    return out;
  }
  // runJob takes these notices and sends them only after a successful run.
  std::vector<Notice>& notices() { return c.notices; }

 private:
  Routes& r;
  JobRow row;
  Request req;
  Ctx c;
  Json elements;
  Params params;
  Json required;
  std::vector<std::string> lines;

  // Keys are "folderId/name". They reserve names handed out in this run before the records are
  // stored, so the database does not yet show them as taken.
  std::unordered_set<std::string> namesUsed_;

  Caller& caller() { return *c.caller; }

  // A free name in the folder, counting the names this job has given out
  // but not stored yet.
  std::string uniqueName(const std::string& folderId, const std::string& name) {
    // A name is taken when this job already handed it out or the database has it in that folder.
    auto taken = [&](const std::string& n) { return namesUsed_.count(folderId + "/" + n) || r.db().nameTaken(folderId, n); };
    std::string out = name;
    // Example: with "Map" and "Map (1)" both taken, the result is "Map (2)". That name is reserved
    // at once, so a second copy with the same name gets "Map (3)".
    for (int i = 1; taken(out); ++i) out = name + " (" + std::to_string(i) + ")";
    namesUsed_.insert(folderId + "/" + out);
    return out;
  }

  // Raised as a 503 failure, which runJob records as a failed job.
  void checkStop() {
    if (r.stopping()) fail(503, "The service stopped while this job ran");
  }

  // The elements' ids, of folders or of items as the job needs.
  std::vector<std::string> elementIds(bool folders) {
    std::vector<std::string> out;
    if (!elements.is_array()) return out;
    for (auto& e : elements) {
      if (!e.is_object()) continue;
      std::string id = jsonString(e, "_id");
      if (jsonBool(e, "isFolder") != folders) continue;
      out.push_back(id);
    }
    if (out.empty()) fail(400, folders ? "The job needs a folder to work on" : "The job needs an item to work on");
    return out;
  }

  // Under the storage lock.
  Json readableItem(const std::string& id) {
    auto item = r.db().item(needId(id));
    if (!item) fail(404, "Item not found: " + id);
    if (!r.canRead(&caller(), *item)) fail(403, "Access denied: you may not read the item " + id);
    return *item;
  }
  // Folders are checked against their acl's "read" right directly, not through canRead.
  Json readableFolder(const std::string& id) {
    auto folder = r.db().folder(needId(id));
    if (!folder) fail(404, "Folder not found: " + id);
    if (!accessAllowed(&caller(), folder->value("acl", Json()), "read")) {
      fail(403, "Access denied: you may not read the folder " + id);
    }
    return *folder;
  }
  // The root is refused before any lookup. Write rights come from canWrite on the folder record.
  Json writableDestination(const std::string& id) {
    if (id == "0") fail(400, "Items cannot be stored in the root folder");
    auto folder = r.db().folder(id);
    if (!folder) fail(404, "Destination folder not found: " + id);
    if (!r.canWrite(&caller(), *folder)) fail(403, "Access denied: you may not write to the destination folder");
    return *folder;
  }

  // Inside a transaction: a new folder below parent, as folder creation
  // makes it.
  Json makeFolder(const Json& parent, const std::string& name, bool hidden) {
    std::string parentId = parent["_id"];
    std::string ts = isoTime(r.now());
    Json acl = parent.value("acl", Json());
    if (!acl.is_array()) acl = Json::array({{{"user", caller().user.id}, {"can", {"read", "write", "delete"}}}});
    Json folder = {{"_id", ids::randomHex(24)},
                   {"name", r.freeName(parentId, name)},
                   {"parent", parentId},
                   {"hidden", hidden},
                   {"owner", r.ownerOfFolder(parent)},
                   {"createdAt", ts},
                   {"updatedAt", ts},
                   {"updatedAtMs", r.now()},
                   {"contentSize", 0},
                   {"acl", acl}};
    r.db().putFolder(folder);
    // The parent is touched so its own record reflects the change.
    r.touchFolder(c, parentId);
    r.noticeFolder(c, "insert", folder);
    return folder;
  }

  // A copy of an item as a new record in the folder (not yet stored).
  Json cloneRecord(const Json& original, const Json& folder, const std::string& name) {
    Json clone = r.newItemRecord(c, folder, name, original.value("type", "Binary"));
    for (auto& [key, value] : original.items()) {
      if (key == "_id" || key == "folder" || key == "name" || key == "createdAt" || key == "updatedAt" ||
          key == "createdBy" || key == "updatedBy" || key == "acl" || key == "quotaUser") {
        continue;
      }
      clone[key] = value;
    }
    clone["clonedFrom"] = original["_id"];
    return clone;
  }

  // ------------------------------------------------------------ cloning

  void cloneItems() {
    auto sources = elementIds(false);
    // All parameters are read before any work starts, so a bad parameter fails the job before
    // anything is locked or written.
    const bool deep = params.flag("Deep Clone", false);
    const std::string destId = params.folderId("Destination Folder");
    auto excluded = splitList(params.text("Exclude Types"));
    const bool makePrivate = params.flag("Make Private", false);
    // A stop check before taking the lock. It stores progress only if the throttle allows it.
    progress(0);
    std::lock_guard lock(r.storageLock());
    r.db().syncWithOtherWriters();
    Json dest = writableDestination(destId);
    // The sources, and with a deep clone what they reach by links, except
    // other games, excluded types and what the user may not read (those
    // links stay as they are).
    std::vector<Json> order;
    std::unordered_set<std::string> seen;
    std::deque<std::string> queue;
    // Every chosen source must be readable, or the whole job fails. Sources are marked seen, so a
    // link back to a source reuses that source's copy instead of cloning it twice.
    for (auto& id : sources) {
      order.push_back(readableItem(id));
      seen.insert(id);
    }
    // Only a deep clone follows links. A plain clone copies just the sources.
    if (deep) {
      for (auto& item : order)
        for (auto& t : linkTargets(item)) queue.push_back(t);
    }
    while (!queue.empty()) {
      std::string id = std::move(queue.front());
      queue.pop_front();
      // Each id is visited once, which also ends the walk on link cycles.
      if (!seen.insert(id).second) continue;
      auto item = r.db().item(id);
      // Missing or unreadable targets are skipped without failing. Links to them keep pointing at
      // the originals.
      if (!item || !r.canRead(&caller(), *item)) continue;
      std::string type = item->value("type", "");
      // Types for which recursiveLoadStopsHere holds are neither copied nor followed further.
      if (recursiveLoadStopsHere(type)) continue;
      if (std::find(excluded.begin(), excluded.end(), type) != excluded.end()) continue;
      for (auto& t : linkTargets(*item)) queue.push_back(t);
      order.push_back(std::move(*item));
    }
    // Quota is checked once, for the total of everything about to be copied, against the owner of
    // the destination.
    std::uint64_t bytes = 0;
    for (auto& it : order) bytes += storedBytes(it);
    r.checkQuota(r.quotaOwner(c, dest), bytes);

    // Everything from here to commit() lands together, as one transaction.
    Tx tx(r.db());
    std::unordered_map<std::string, std::string> newIds;
    std::vector<Json> clones;
    clones.reserve(order.size());
    for (auto& original : order) {
      // Names are reserved one copy at a time. Example: two sources named "A" in a destination
      // without "A" become "A" and "A (1)".
      Json clone = cloneRecord(original, dest, uniqueName(destId, original["name"]));
      if (makePrivate) clone["visibility"] = 1;
      // The whole map is built before any link is rewired, so each copy can point at any other
      // copy.
      newIds[original["_id"]] = clone["_id"];
      clones.push_back(std::move(clone));
    }
    // Dependencies first, the sources last: the reverse of the walk.
    for (auto it = clones.rbegin(); it != clones.rend(); ++it) {
      // A plain clone keeps its links pointing at the originals.
      if (deep) rewireLinks(*it, newIds);
      r.db().putItem(*it);
      r.noticeItem(c, "insert", *it);
      // Log line format: CLONED;<original id>;<new id>.
      lines.push_back("CLONED;" + (*it)["clonedFrom"].get<std::string>() + ";" + (*it)["_id"].get<std::string>());
    }
    r.touchFolder(c, destId);
    tx.commit();
  }

  // Copies a folder tree, and optionally what its items link to outside it, into a new folder
  // under the destination. The lock is held from the first read to the commit, as in cloneItems.
  void cloneFolder() {
    const std::string sourceId = elementIds(true).front();
    const std::string destId = params.folderId("Destination Folder");
    // By default, links to items outside the tree stay shared and are not copied.
    const bool ignoreExternal = params.flag("Ignore External", true);
    auto ignoredNames = splitList(params.text("Ignored Subfolder Names"));
    progress(0);
    std::lock_guard lock(r.storageLock());
    r.db().syncWithOtherWriters();
    Json source = readableFolder(sourceId);
    // The copy keeps the source's name unless "Folder Name" is given.
    std::string name = params.text("Folder Name", source.value("name", ""));
    validName(Json(name));
    Json dest = r.requireFolder(destId);
    if (!r.canWriteFolder(&caller(), destId)) fail(403, "Access denied: you may not write to the destination folder");
    // A name clash fails with 409 instead of picking a free name as the item clones do.
    if (r.db().nameTaken(destId, name)) fail(409, kNameTaken);
    // Copying a folder into itself would never end.
    for (std::string at = destId; at != "0";) {
      if (at == sourceId) fail(400, "A folder cannot be cloned into itself");
      auto f = r.db().folder(at);
      if (!f || !(*f)["parent"].is_string()) break;
      at = (*f)["parent"];
    }

    // The tree, parents before children; everything in it must be readable.
    std::vector<Json> folders{source};
    std::vector<Json> items;
    std::unordered_set<std::string> inTree;
    for (std::size_t i = 0; i < folders.size(); ++i) {
      // This is a copy, not a reference, because push_back below may move the vector's contents.
      const Json f = folders[i];
      for (auto& item : r.db().itemsIn(f["_id"])) {
        // Any unreadable item in the tree fails the job before anything is written.
        if (!r.canRead(&caller(), item)) {
          fail(403, "Access denied: you may not read the item \"" + item.value("name", std::string()) +
                        "\"; nothing was copied");
        }
        inTree.insert(item["_id"]);
        items.push_back(std::move(item));
      }
      for (auto& sub : r.db().subfolders(f["_id"])) {
        std::string subName = sub.value("name", "");
        // A subfolder with an ignored name is left out with everything below it. Any other
        // subfolder must be readable, or the job fails.
        if (std::find(ignoredNames.begin(), ignoredNames.end(), subName) != ignoredNames.end()) continue;
        if (!accessAllowed(&caller(), sub.value("acl", Json()), "read")) {
          fail(403, "Access denied: you may not read the folder \"" + subName + "\"; nothing was copied");
        }
        folders.push_back(std::move(sub));
      }
    }
    // Items outside the folder that its items link to come along into the
    // new folder unless they are to stay shared.
    std::vector<Json> external;
    if (!ignoreExternal) {
      std::deque<std::string> queue;
      // Items already in the tree are marked seen, so links between them are never taken for
      // external ones.
      std::unordered_set<std::string> seen(inTree);
      for (auto& it : items)
        for (auto& t : linkTargets(it)) queue.push_back(t);
      while (!queue.empty()) {
        std::string id = std::move(queue.front());
        queue.pop_front();
        if (!seen.insert(id).second) continue;
        auto item = r.db().item(id);
        // Missing, unreadable or stop-type targets are skipped, and links to them stay as they
        // are.
        if (!item || !r.canRead(&caller(), *item) || recursiveLoadStopsHere(item->value("type", ""))) continue;
        for (auto& t : linkTargets(*item)) queue.push_back(t);
        external.push_back(std::move(*item));
      }
    }
    std::uint64_t bytes = 0;
    for (auto& it : items) bytes += storedBytes(it);
    for (auto& it : external) bytes += storedBytes(it);
    // The quota check covers both the tree's items and the external items that come along.
    r.checkQuota(r.quotaOwner(c, dest), bytes);

    Tx tx(r.db());
    std::unordered_map<std::string, Json> newFolders;
    // The top copy takes the chosen name and the source's hidden flag.
    Json top = makeFolder(dest, name, source.value("hidden", false));
    newFolders[sourceId] = top;
    // Index 0 is the source, already mapped to top. Parents come before children, so newFolders.at
    // always finds the parent's copy.
    for (std::size_t i = 1; i < folders.size(); ++i) {
      const Json& f = folders[i];
      const Json& parent = newFolders.at(f["parent"].get<std::string>());
      newFolders[f["_id"]] = makeFolder(parent, f.value("name", "folder"), f.value("hidden", false));
    }
    std::unordered_map<std::string, std::string> newIds;
    std::vector<Json> clones;
    auto add = [&](const Json& original, const Json& folder) {
      std::string folderId = folder["_id"];
      Json clone = cloneRecord(original, folder, uniqueName(folderId, original["name"]));
      newIds[original["_id"]] = clone["_id"];
      clones.push_back(std::move(clone));
    };
    // Tree items go into the copy of their own folder. External items all go into the top copy.
    for (auto& it : items) add(it, newFolders.at(it["folder"].get<std::string>()));
    for (auto& it : external) add(it, top);
    // Links are rewired for every copy here, unlike cloneItems, where only a deep clone rewires.
    for (auto& clone : clones) {
      rewireLinks(clone, newIds);
      r.db().putItem(clone);
      r.noticeItem(c, "insert", clone);
      lines.push_back("CLONED;" + clone["clonedFrom"].get<std::string>() + ";" + clone["_id"].get<std::string>());
    }
    // Every new folder is touched, including top.
    for (auto& [old, f] : newFolders) r.touchFolder(c, f["_id"]);
    // Log line format: FOLDER;<source folder id>;<new top folder id>.
    lines.push_back("FOLDER;" + sourceId + ";" + top["_id"].get<std::string>());
    tx.commit();
  }

  // ------------------------------------------------------------ packages

  void createPackage() {
    const std::string mainId = elementIds(false).front();
    auto includeIds = splitList(params.text("Folders To Include"));
    const std::string destId = params.folderId("Destination Folder");
    const bool makePublic = params.flag("Make Public", false);
    const bool alwaysNew = params.flag("Always Create New Package", false);
    const bool cloneable = params.flag("Make Cloneable", false);
    PackageSource source;
    Json main;
    std::string name;
    {
      std::lock_guard lock(r.storageLock());
      r.db().syncWithOtherWriters();
      main = readableItem(mainId);
      // Checked early, so a forbidden destination fails before the costly build. It is checked
      // again after the build because rights may change while the lock is released.
      writableDestination(destId);
      name = params.text("Item Name");
      if (name.empty()) name = main.value("name", "Package");
      validName(Json(name));
      source = collectPackage(main, includeIds);
    }
    progress(10);
    // The callback lets buildPackage end a long build when the service stops.
    std::string bytes = buildPackage(source, r.blobs(), [this] { checkStop(); });
    progress(70);
    BlobRef blob = r.blobs().putBytes(bytes);
    progress(90);

    std::lock_guard lock(r.storageLock());
    r.db().syncWithOtherWriters();
    Json dest = writableDestination(destId);
    r.checkQuota(r.quotaOwner(c, dest), blob.size);
    Tx tx(r.db());
    std::optional<Json> replaced;
    // On a name clash, unless a new package is forced, the job looks for a Package item of that
    // name that the caller may write. When several match, the last one wins. With no match, a free
    // name is picked instead.
    if (r.db().nameTaken(destId, name)) {
      if (!alwaysNew) {
        for (auto& it : r.db().itemsIn(destId)) {
          if (it["name"] == name && it.value("type", "") == "Package" && r.canWrite(&caller(), it)) replaced = it;
        }
      }
      if (!replaced) name = r.freeName(destId, name);
    }
    Json package = r.newItemRecord(c, dest, name, "Package");
    if (replaced) {
      // Reusing the replaced item's id makes putItem overwrite that item. Its creation data, acl
      // and quota owner carry over.
      for (const char* key : {"_id", "createdAt", "createdBy", "acl", "quotaUser"}) package[key] = (*replaced)[key];
    }
    for (const char* key : {"description", "shortDescription", "tags", "categories", "license", "version"}) {
      if (main.contains(key)) package[key] = main[key];
    }
    package["filename"] = name + ".qpkg";
    package["filesize"] = blob.size;
    package["hash"] = blob.hash;
    package["mimeType"] = std::string(formats::kPackageMimeType);
    package["packageType"] = main.value("type", "");
    package["packagedFrom"] = mainId;
    package["visibility"] = makePublic ? 3 : 1;
    // Appending to a missing flags entry creates the list.
    if (cloneable) package["flags"].push_back("cloneable");
    r.db().putItem(package);
    r.touchFolder(c, destId);
    tx.commit();
    // The notice goes out after the commit and says "update" when an existing package was
    // overwritten.
    r.noticeItem(c, replaced ? "update" : "insert", package);
    lines.push_back("PACKAGED;" + mainId + ";" + package["_id"].get<std::string>());
  }

  // Under the storage lock: the main item, what it reaches by links, and
  // the items of the included folders and their subfolders.
  PackageSource collectPackage(const Json& main, const std::vector<std::string>& includeIds) {
    PackageSource source;
    source.root = main["_id"];
    std::unordered_set<std::string> seen{source.root};
    std::unordered_set<std::string> folderIds;
    std::deque<std::string> queue;
    // Each taken item queues its link targets and records its folder, so that folder's record goes
    // into the package too.
    auto take = [&](Json item) {
      for (auto& t : linkTargets(item)) queue.push_back(t);
      if (item["folder"].is_string()) folderIds.insert(item["folder"]);
      source.items.push_back(std::move(item));
    };
    take(main);
    for (auto& id : includeIds) {
      std::vector<Json> pending{readableFolder(id)};
      // Breadth-first by level. Subfolders beyond kMaxDepth levels are left out.
      for (int depth = 0; !pending.empty() && depth < kMaxDepth; ++depth) {
        std::vector<Json> next;
        for (auto& f : pending) {
          folderIds.insert(f["_id"]);
          for (auto& item : r.db().itemsIn(f["_id"])) {
            // An unreadable item inside an included folder fails the whole job.
            if (!r.canRead(&caller(), item)) {
              fail(403, "Access denied: you may not read the item \"" + item.value("name", std::string()) + "\"");
            }
            // An item taken earlier, such as the main item, is not added again.
            if (seen.insert(item["_id"]).second) take(std::move(item));
          }
          for (auto& sub : r.db().subfolders(f["_id"])) next.push_back(std::move(sub));
        }
        pending = std::move(next);
      }
    }
    // Follows links transitively from every taken item, including the included folders' items.
    while (!queue.empty()) {
      std::string id = std::move(queue.front());
      queue.pop_front();
      if (!seen.insert(id).second) continue;
      auto item = r.db().item(id);
      // Unreadable targets stay outside, as a recursive read leaves them.
      if (!item || !r.canRead(&caller(), *item) || recursiveLoadStopsHere(item->value("type", ""))) continue;
      take(std::move(*item));
    }
    // Folder ids that no longer resolve are dropped from the package.
    for (auto& id : folderIds) {
      if (auto f = r.db().folder(id)) source.folders.push_back(std::move(*f));
    }
    return source;
  }

  // Runs in three phases. It checks the package under the lock, parses it and stores its files
  // without the lock, then locks again to create folders and items in one transaction.
  void unpackage() {
    const std::string packageId = elementIds(false).front();
    const std::string destId = params.folderId("Destination Folder");
    const bool makeVisible = params.flag("Make Destination Visible", false);
    const bool setOriginal = params.flag("Set Original Flag", false);
    std::string hash;
    {
      std::lock_guard lock(r.storageLock());
      r.db().syncWithOtherWriters();
      Json package = readableItem(packageId);
      writableDestination(destId);
      hash = jsonString(package, "hash");
      // An item without a stored file cannot be unpacked.
      if (hash.empty()) fail(400, "The item " + packageId + " has no package file");
    }
    progress(5);
    std::string bytes;
    // The whole package file is read into memory.
    if (!readWholeFile(r.blobs().pathOf(hash).string(), bytes)) fail(500, "The package file is missing");
    formats::PackageReadLimits limits;
    // Parsing stops when the body would inflate past kMaxPackageBody.
    limits.maxBodyBytes = kMaxPackageBody;
    formats::PackageContents pc;
    try {
      pc = formats::readPackage(bytes, limits);
    } catch (const formats::PackageError& e) {
      // A malformed package fails with 400. Other exceptions reach runJob's generic handler.
      fail(400, std::string("The package cannot be read: ") + e.what());
    }
    bytes.clear();
    progress(30);
    // The files go into the blob store first; rows name them once committed.
    std::unordered_map<std::string, BlobRef> blobs;
    std::uint64_t total = 0;
    // Each file goes to the blob store before the lock is taken again. total is the sum charged to
    // quota below.
    for (auto& [key, slice] : pc.files) {
      checkStop();
      BlobRef ref = r.blobs().putBytes(pc.fileBytes(slice));
      total += ref.size;
      blobs.emplace(key, std::move(ref));
    }
    progress(70);

    std::lock_guard lock(r.storageLock());
    r.db().syncWithOtherWriters();
    Json dest = writableDestination(destId);
    r.checkQuota(r.quotaOwner(c, dest), total);
    Tx tx(r.db());
    // The root item's folder becomes the destination; folders below it are
    // made again; items anywhere else land in the destination itself.
    const Json& rootItem = pc.items.at(pc.root);
    std::string rootFolder = packageFolderOf(rootItem);
    std::unordered_map<std::string, Json> newFolders;
    newFolders[rootFolder] = dest;
    // Resolves a package folder to a real folder, making missing ancestors first. Example: if F2's
    // parent is F1 and F1's parent is the root folder, placeFolder(F2) maps the root folder to
    // dest, then makes F1 under dest and F2 under F1. Unknown folders, or chains deeper than
    // kMaxDepth, give null. Returned pointers stay valid because unordered_map never moves its
    // elements on insert.
    std::function<const Json*(const std::string&, int)> placeFolder = [&](const std::string& id,
                                                                         int depth) -> const Json* {
      if (auto it = newFolders.find(id); it != newFolders.end()) return &it->second;
      if (depth > kMaxDepth) return nullptr;
      auto f = pc.folders.find(id);
      if (f == pc.folders.end() || !f->is_object()) return nullptr;
      const Json* parent = placeFolder(jsonString(*f, "parent"), depth + 1);
      if (!parent) return nullptr;
      Json made = makeFolder(*parent, safeName(jsonString(*f, "name"), "folder"), false);
      return &newFolders.emplace(id, std::move(made)).first->second;
    };
    std::unordered_map<std::string, std::string> newIds;
    std::vector<std::pair<std::string, Json>> created;
    // Each package item becomes a new item with a cleaned, unique name and a checked type. Only
    // whitelisted fields are copied, and the file comes from the blob stored under its local id.
    for (auto& [localId, record] : pc.items.items()) {
      const Json* folder = placeFolder(packageFolderOf(record), 0);
      // Items whose folder cannot be placed go straight into the destination.
      if (!folder) folder = &dest;
      std::string folderId = (*folder)["_id"];
      Json item = r.newItemRecord(c, *folder, uniqueName(folderId, safeName(jsonString(record, "name"), "item")),
                                  safeType(jsonString(record, "type")));
      copyPackageFields(record, item);
      if (auto b = blobs.find(localId); b != blobs.end()) {
        item["hash"] = b->second.hash;
        item["filesize"] = b->second.size;
        item["mimeType"] = jsonString(record, "mimeType", "application/octet-stream");
        item["filename"] = jsonString(record, "filename", item["name"].get<std::string>());
      }
      // Only attachments whose files were found in the package are kept.
      item["attachments"] = packageAttachments(localId, record, blobs);
      item["unpackagedFrom"] = packageId;
      newIds[localId] = item["_id"];
      created.emplace_back(localId, std::move(item));
    }
    std::string newRoot;
    // A second pass, because links can only be rewired once every local id has its new id.
    for (auto& [localId, item] : created) {
      rewireLinks(item, newIds);
      auto& flags = item["flags"];
      // "original" is removed from every item, then given back only to the root, and only when
      // "Set Original Flag" is set.
      flags.erase(std::remove(flags.begin(), flags.end(), Json("original")), flags.end());
      if (localId == pc.root) {
        newRoot = item["_id"];
        if (setOriginal) flags.push_back("original");
      }
      r.db().putItem(item);
      r.noticeItem(c, "insert", item);
    }
    for (auto& [old, f] : newFolders) r.touchFolder(c, f["_id"]);
    // The destination is read again because the transaction may have changed it since the check
    // above, for example by touching it.
    if (makeVisible && dest.value("hidden", false)) {
      dest = *r.db().folder(destId);
      dest["hidden"] = false;
      r.db().putFolder(dest);
      r.noticeFolder(c, "update", dest);
    }
    tx.commit();
    // Log line format: UNPACKAGED;<new id of the root item>.
    lines.push_back("UNPACKAGED;" + newRoot);
  }

  // Accepts the folder as a record with an _id, as buildPackage writes it, or as a plain id. Any
  // other form gives an empty id.
  static std::string packageFolderOf(const Json& record) {
    auto f = record.find("folder");
    if (f == record.end()) return {};
    if (f->is_object()) return jsonString(*f, "_id");
    return f->is_string() ? f->get<std::string>() : std::string();
  }

  // Names from a package file may be anything: a valid name or the fallback.
  static std::string safeName(std::string name, const char* fallback) {
    for (char& ch : name) {
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f || ch == '/') ch = '_';
    }
    if (name.size() > 255) name.resize(255);
    return name.empty() ? fallback : name;
  }
  // An empty type, or one longer than 100 bytes, becomes "Binary".
  static std::string safeType(const std::string& type) {
    return type.empty() || type.size() > 100 ? std::string("Binary") : type;
  }

  // The fields of a package's item record a new item takes over, each only
  // when it has the right form.
  static void copyPackageFields(const Json& from, Json& to) {
    for (const char* key : {"attributes", "userAttributes", "version"}) {
      if (auto it = from.find(key); it != from.end() && it->is_object()) to[key] = *it;
    }
    for (const char* key : {"description", "shortDescription", "packageType", "license"}) {
      if (auto it = from.find(key); it != from.end() && it->is_string()) to[key] = *it;
    }
    for (const char* key : {"tags", "categories", "contributors", "flags"}) {
      auto it = from.find(key);
      if (it == from.end() || !it->is_array()) continue;
      Json list = Json::array();
      for (auto& v : *it)
        if (v.is_string()) list.push_back(v);
      to[key] = std::move(list);
    }
    if (auto it = from.find("links"); it != from.end() && it->is_array()) {
      Json links = Json::array();
      for (auto& l : *it) {
        if (!l.is_object() || !l.contains("to") || !l["to"].is_string()) continue;
        links.push_back({{"to", l["to"]}, {"usage", jsonString(l, "usage")}});
      }
      to["links"] = std::move(links);
    }
  }

  // An attachment is kept only when formats::packageAttachmentId finds its file among the stored
  // blobs. Its hash and size come from that blob, not from the package record.
  static Json packageAttachments(const std::string& localId, const Json& record,
                                 const std::unordered_map<std::string, BlobRef>& blobs) {
    Json out = Json::array();
    auto atts = record.find("attachments");
    if (atts == record.end() || !atts->is_array()) return out;
    for (auto& a : *atts) {
      auto b = blobs.find(formats::packageAttachmentId(localId, a));
      if (b == blobs.end()) continue;
      Json att = {{"name", jsonString(a, "name")},
                  {"type", jsonString(a, "type", jsonString(a, "name"))},
                  {"mimeType", jsonString(a, "mimeType", "application/octet-stream")},
                  {"hash", b->second.hash},
                  {"filesize", b->second.size},
                  {"index", static_cast<std::int64_t>(jsonCount(a, "index"))}};
      if (auto q = a.find("queryParam"); q != a.end() && q->is_string()) att["queryParam"] = *q;
      out.push_back(std::move(att));
    }
    return out;
  }

  // ------------------------------------------------------------ exports

  // Stores a finished zip as an item in the folder; answers the item.
  Json storeZip(const fs::path& file, const std::string& folderId, const std::string& name) {
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (ec) fail(500, "The zip file was not written");
    BlobRef blob = r.blobs().putFileRange(file, 0, size);
    fs::remove(file, ec);
    std::lock_guard lock(r.storageLock());
    r.db().syncWithOtherWriters();
    Json dest = writableDestination(folderId);
    r.checkQuota(r.quotaOwner(c, dest), blob.size);
    Tx tx(r.db());
    Json item = r.newItemRecord(c, dest, r.freeName(folderId, name), "Archive");
    item["filename"] = item["name"];
    item["filesize"] = blob.size;
    item["hash"] = blob.hash;
    item["mimeType"] = "application/zip";
    r.db().putItem(item);
    r.touchFolder(c, folderId);
    tx.commit();
    r.noticeItem(c, "insert", item);
    return item;
  }

  // A temporary file that goes away with the job unless it was stored.
  struct TempFile {
    fs::path path;
    ~TempFile() {
      std::error_code ec;
      fs::remove(path, ec);
    }
  };

  // Reads the tree under the lock, writes the zip into a temporary file without the lock, then
  // stores it as an item in the user's exports folder.
  void exportToZip() {
    const std::string folderId = elementIds(true).front();
    const bool metadata = params.flag("Export Metadata", true);
    const bool fullPaths = params.flag("Retain full paths", false);
    struct Entry {
      std::string dir;
      Json item;
    };
    std::vector<Entry> entries;
    std::string zipName;
    std::string exportsId;
    {
      std::lock_guard lock(r.storageLock());
      r.db().syncWithOtherWriters();
      Json folder = readableFolder(folderId);
      zipName = folder.value("name", "export") + ".zip";
      // With full paths, entries start at the top folder.
      std::string prefix;
      if (fullPaths) {
        std::vector<std::string> names;
        std::string at = folder["parent"].is_string() ? folder["parent"].get<std::string>() : "0";
        for (int depth = 0; at != "0" && depth < kMaxDepth; ++depth) {
          auto f = r.db().folder(at);
          if (!f || !accessAllowed(&caller(), f->value("acl", Json()), "read")) break;
          names.push_back(safeZipSegment(f->value("name", "")));
          at = (*f)["parent"].is_string() ? (*f)["parent"].get<std::string>() : "0";
        }
        for (auto it = names.rbegin(); it != names.rend(); ++it) prefix += *it + "/";
      }
      std::vector<std::pair<Json, std::string>> pending{{folder, prefix + safeZipSegment(folder.value("name", ""))}};
      // Breadth-first over folders, capped at 100000 folders. A copy of each entry is taken, since
      // emplace_back may move the vector.
      for (std::size_t i = 0; i < pending.size() && i < 100000; ++i) {
        const Json f = pending[i].first;
        const std::string dir = pending[i].second;
        for (auto& item : r.db().itemsIn(f["_id"])) {
          if (!r.canRead(&caller(), item)) {
            fail(403, "Access denied: you may not read the item \"" + item.value("name", std::string()) + "\"");
          }
          entries.push_back({dir, std::move(item)});
        }
        for (auto& sub : r.db().subfolders(f["_id"])) {
          // Unreadable subfolders are skipped here, while an unreadable item still fails the job.
          if (!accessAllowed(&caller(), sub.value("acl", Json()), "read")) continue;
          std::string subDir = dir + "/" + safeZipSegment(sub.value("name", ""));
          pending.emplace_back(std::move(sub), std::move(subDir));
        }
      }
      // The exports folder is found, or made, while the lock is still held.
      exportsId = exportsFolder();
    }
    progress(10);
    TempFile temp{r.blobs().createTempFile()};
    ZipWriter zip(temp.path);
    std::size_t done = 0;
    for (auto& e : entries) {
      checkStop();
      std::string name = safeZipSegment(e.item.value("name", ""));
      std::string hash = jsonString(e.item, "hash");
      // Only items with a stored file get a file entry. The original filename's extension is added
      // when the name lacks it. Example: name "map" with filename "x.png" gives "map.png", while
      // "map.png" stays as it is. Requiring dot > 0 ignores names like ".rc".
      if (!hash.empty()) {
        std::string fileName = name;
        std::string original = jsonString(e.item, "filename");
        auto dot = original.rfind('.');
        if (dot != std::string::npos && dot > 0) {
          std::string ext = safeZipSegment(original.substr(dot));
          if (fileName.size() < ext.size() || fileName.compare(fileName.size() - ext.size(), ext.size(), ext) != 0) {
            fileName += ext;
          }
        }
        fs::path blob = r.blobs().pathOf(hash);
        if (blob.empty() || !fs::exists(blob)) fail(500, "A stored file of \"" + name + "\" is missing");
        zip.addFile(e.dir + "/" + fileName, blob);
      }
      if (metadata) {
        Json record = e.item;
        // The metadata entry leaves out acl and quotaUser. The replace handler keeps invalid UTF-8
        // from throwing.
        for (const char* key : {"acl", "quotaUser"}) record.erase(key);
        zip.addBytes(e.dir + "/" + name + ".json", record.dump(2, ' ', false, Json::error_handler_t::replace));
      }
      // Progress runs from 10 to 70 in proportion to the entries done. Example: with 4 entries,
      // the first one gives 10 + 60 * 1 / 4 = 25. The max keeps the division away from zero.
      progress(10 + static_cast<int>(60 * ++done / std::max<std::size_t>(entries.size(), 1)));
    }
    zip.close();
    progress(80);
    // Log line format: EXPORTED;<zip item id>.
    Json item = storeZip(temp.path, exportsId, zipName);
    lines.push_back("EXPORTED;" + item["_id"].get<std::string>());
  }

  // Under the storage lock: the folder "exports" in the user's home folder,
  // made when missing.
  std::string exportsFolder() {
    Json home = r.homeFolder(c);
    for (auto& sub : r.db().subfolders(home["_id"])) {
      if (sub.value("name", "") == "exports") return sub["_id"];
    }
    Tx tx(r.db());
    Json f = makeFolder(home, "exports", false);
    tx.commit();
    return f["_id"];
  }

  // Bundles the player runtime, the package file and a start script into a zip in the destination
  // folder.
  void exportGame() {
    const std::string packageId = elementIds(false).front();
    const std::string destId = params.folderId("Destination Folder");
    std::string os = jsonString(required, "os");
    if (os.empty()) fail(400, "The required parameter os is missing");
    std::string hash, name;
    {
      std::lock_guard lock(r.storageLock());
      r.db().syncWithOtherWriters();
      Json package = readableItem(packageId);
      writableDestination(destId);
      hash = jsonString(package, "hash");
      name = package.value("name", "game");
      if (hash.empty()) fail(400, "The item " + packageId + " has no package file");
    }
    // Only "linux" is accepted. This is checked after the read phase, so a missing package is
    // reported first.
    if (os != "linux") fail(400, "Executables can be built for \"linux\" only, not for \"" + os + "\"");
    fs::path player = playerRuntime(r.config());
    std::error_code ec;
    if (!fs::is_regular_file(player, ec)) fail(400, "Player runtime not found: " + player.string());
    progress(10);
    TempFile temp{r.blobs().createTempFile()};
    ZipWriter zip(temp.path);
    // The player and the script are added with the executable flag set.
    zip.addFile("quillora-player", player, true);
    zip.addFile("game.qpkg", r.blobs().pathOf(hash));
    zip.addBytes("run.sh",
                 "#!/bin/sh\n"
                 "# Starts the game with the player next to this script.\n"
                 "cd \"$(dirname \"$0\")\" || exit 1\n"
                 "exec ./quillora-player game.qpkg \"$@\"\n",
                 true);
    zip.close();
    progress(80);
    // The zip name is the package name, cleaned, followed by the os.
    Json item = storeZip(temp.path, destId, safeName(name, "game") + "-" + os + ".zip");
    lines.push_back("EXPORTED;" + item["_id"].get<std::string>());
  }

 public:
  // runJob uses these to write the final state into the same row the job updated.
  const JobRow& job() const { return row; }
  JobRow& job() { return row; }
};

}  // namespace

// A configured path wins. Otherwise the player runtime is looked for next to the running
// executable, found through /proc/self/exe, or in the current directory when that link cannot be
// read.
fs::path playerRuntime(const ServiceConfig& config) {
  if (!config.playerPath.empty()) return config.playerPath;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::path(".") : self.parent_path()) / "quillora-player";
}

// Writes each item without acl and quotaUser, with its folder as a record holding only the _id.
// The files of the item and of its attachment records are added through the writer, and each
// record gets its size and offset. Folders are written with just their id, parent and name.
std::string buildPackage(const PackageSource& source, BlobStore& blobs, const std::function<void()>& check) {
  formats::PackageWriter w;
  w.setRoot(source.root);
  for (const Json& item : source.items) {
    // The check runs once per item, so a stop can end the build between items.
    if (check) check();
    Json record = item;
    for (const char* key : {"acl", "quotaUser"}) record.erase(key);
    record["folder"] = {{"_id", item.value("folder", std::string())}};
    auto addBlob = [&](Json& target) {
      std::string hash = jsonString(target, "hash");
      // An item or attachment without a stored file loses its filesize, so the size never claims a
      // file that is not there.
      if (hash.empty()) {
        target.erase("filesize");
        return;
      }
      std::string bytes;
      fs::path path = blobs.pathOf(hash);
      if (path.empty() || !readWholeFile(path.string(), bytes)) {
        fail(500, "A stored file of \"" + item.value("name", std::string()) + "\" is missing");
      }
      target["filesize"] = bytes.size();
      // The stored offset is what a reader of the package uses to find these bytes.
      target["packageFileOffset"] = w.addFile(bytes, hash);
    };
    addBlob(record);
    if (auto atts = record.find("attachments"); atts != record.end() && atts->is_array()) {
      for (auto& a : *atts)
        if (a.is_object()) addBlob(a);
    }
    w.items()[item["_id"].get<std::string>()] = std::move(record);
  }
  for (const Json& f : source.folders) {
    std::string id = f["_id"];
    // A missing or non-string parent is written as "0".
    w.folders()[id] = {{"_id", id}, {"parent", f["parent"].is_string() ? f["parent"] : Json("0")},
                       {"name", f.value("name", "")}};
  }
  return w.finish();
}

// ---------------------------------------------------------------- routes

Response Routes::jobs(Ctx& c) {
  // Every job route needs a signed-in caller. Users see their own jobs, and admins see all jobs.
  auto& caller = requireCaller(c);
  const auto& seg = c.seg;
  const std::string& method = c.req.method;
  auto userName = [&](const std::string& id) {
    auto u = db().userById(id);
    return u ? u->name : std::string();
  };
  auto visible = [&](const JobRow& j) { return j.user == caller.user.id || caller.admin(); };
  // Admins call this with an empty user. Each answer holds at most kListLimit rows.
  auto list = [&](const std::string& user, std::int64_t from, std::int64_t to) {
    Json out = Json::array();
    for (auto& j : db().jobs(user, from, to, kListLimit)) out.push_back(jobRecord(j, userName(j.user)));
    return ok(out);
  };
  constexpr std::int64_t kAllTime = std::numeric_limits<std::int64_t>::max();

  // Validates the body, stores the job as waiting and hands its id to the workers. The elements
  // are reduced to _id and isFolder, so the stored request keeps nothing else of them.
  if (method == "POST" && seg.size() == 1) {
    std::string type = needString(c.body, "type");
    if (!knownJobType(type)) fail(400, "Unknown job type: " + type);
    Json elements = c.body.value("elements", Json::array());
    if (!elements.is_array() || elements.empty()) fail(400, "Missing or invalid field: elements");
    Json cleanElements = Json::array();
    for (auto& e : elements) {
      if (!e.is_object()) fail(400, "Invalid field: elements must hold records");
      // needId rejects a malformed id here, before the job is ever stored.
      cleanElements.push_back({{"_id", needId(needString(e, "_id"))}, {"isFolder", optBool(e, "isFolder")}});
    }
    Json parameters = c.body.value("parameters", Json::array());
    if (parameters.is_null()) parameters = Json::array();
    if (!parameters.is_array()) fail(400, "Invalid field: parameters must be a list");
    // Every parameter must be a record with a string name, because Params looks entries up by that
    // name.
    for (auto& p : parameters) {
      if (!p.is_object() || !p.contains("name") || !p["name"].is_string()) {
        fail(400, "Invalid field: parameters must hold records with a name");
      }
    }
    Json requiredParameters = c.body.value("requiredParameters", Json::object());
    if (requiredParameters.is_null()) requiredParameters = Json::object();
    if (!requiredParameters.is_object()) fail(400, "Invalid field: requiredParameters must be a record");
    JobRow job;
    job.id = ids::randomHex(24);
    job.type = type;
    job.user = caller.user.id;
    job.request = Json{{"elements", cleanElements},
                       {"parameters", parameters},
                       {"requiredParameters", requiredParameters}}
                      .dump(-1, ' ', false, Json::error_handler_t::replace);
    job.createdAt = job.updatedAt = now();
    {
      // Committed before postJob, so a worker's claimJob can already find the row.
      Tx tx(db());
      db().putJob(job);
      tx.commit();
    }
    c.notices.push_back(jobNotice(job, "insert"));
    api.postJob(job.id);
    return ok(job.id);
  }
  if (method != "GET") fail(404, "Unknown endpoint");
  // GET with no further segment lists jobs. "mine" limits the list to the caller,
  // "all/<from>/<to>" limits it by time, and a bare id or "state/<id>" reads one job.
  if (seg.size() == 1) return list(caller.admin() ? "" : caller.user.id, 0, kAllTime);
  const std::string& what = seg[1];
  if (what == "mine" && seg.size() == 2) return list(caller.user.id, 0, kAllTime);
  if (what == "aggregated" && seg.size() == 2) return list(caller.admin() ? "" : caller.user.id, 0, kAllTime);
  if (what == "all" && seg.size() == 4) {
    return list(caller.admin() ? "" : caller.user.id, timeBound(seg[2]), timeBound(seg[3]));
  }
  if (what == "clientTypes" && seg.size() == 2) {
    Json types = Json::array();
    for (const char* t : kJobTypes) types.push_back(t);
    return ok(types);
  }
  // No job type is started by hand here.
  if (what == "manualtypes") return ok(Json::array());
  // The id comes from /state/<id> or from a bare /<id>. Any other shape ends in 404.
  std::string id = seg.size() == 3 && what == "state" ? seg[2] : seg.size() == 2 ? what : std::string();
  if (id.empty()) fail(404, "Unknown endpoint");
  auto job = db().job(needId(id));
  if (!job) fail(404, "Job not found");
  if (!visible(*job)) fail(403, "Access denied");
  return ok(jobRecord(*job, userName(job->user)));
}

// Claims the job under the lock with this runner's id. It returns quietly when the claim fails,
// for example because another runner took the job. It runs the job, then always writes the final
// row with progress 100. State 3 means done and state 2 means failed.
void Routes::runJob(const std::string& id) {
  JobRow row;
  {
    std::lock_guard lock(storageLock());
    db().syncWithOtherWriters();
    if (!db().claimJob(id, api.runnerId_, now())) return;
    auto claimed = db().job(id);
    if (!claimed) return;
    row = *claimed;
  }
  notifyAll({jobNotice(row, "update")});
  JobRun run(*this, row);
  // Stays 3 unless one of the catches below records a failure.
  int state = 3;
  std::string error;
  try {
    run.execute();
  } catch (const ApiFail& f) {
    state = 2;
    error = f.message;
  } catch (const std::exception& e) {
    state = 2;
    error = std::string("The job failed: ") + e.what();
    log::error("[PLATFORM] job " + id + " (" + row.type + ") failed: " + e.what());
  }
  // When the job failed, the notices it gathered are dropped. Only the final job notice goes out.
  std::vector<Notice> notices = state == 3 ? std::move(run.notices()) : std::vector<Notice>{};
  {
    std::lock_guard lock(storageLock());
    JobRow& done = run.job();
    done.state = state;
    done.progress = 100;
    done.log = run.log();
    done.error = error;
    done.updatedAt = now();
    // The final row also stores the log gathered so far, so a failed job still shows its steps up
    // to the failure.
    db().putJob(done);
    notices.push_back(jobNotice(done, "update"));
  }
  log::info("[PLATFORM] job " + id + " (" + row.type + ") " + (state == 3 ? "done" : "failed: " + error));
  notifyAll(std::move(notices));
}

// Copies the worker hook under notifyMutex_, then posts without holding the mutex.
void Api::postJob(const std::string& id) {
  std::function<void(std::function<void()>)> post;
  {
    std::lock_guard lock(notifyMutex_);
    post = background_;
  }
  // Without workers the job waits for the next start.
  if (post) post([this, id] { runJob(id); });
}

// Each run gets fresh Routes built over this Api.
void Api::runJob(const std::string& id) { Routes{*this}.runJob(id); }

// Jobs still in state 1 from before the restart are marked failed in one transaction, with a note
// to start them again. Jobs still in state 0 are posted to the workers again.
void Api::resumeJobs() {
  std::vector<std::string> waiting;
  std::vector<Notice> notices;
  {
    std::lock_guard lock(db_);
    Tx tx(*store_);
    for (auto& id : store_->jobsInState(1)) {
      auto job = store_->job(id);
      if (!job) continue;
      job->state = 2;
      job->error = "The service stopped while this job ran; start it again";
      job->updatedAt = now();
      store_->putJob(*job);
      notices.push_back(jobNotice(*job, "update"));
    }
    tx.commit();
    waiting = store_->jobsInState(0);
  }
  // Logged only when at least one job was marked failed.
  if (!notices.empty()) log::warn("[PLATFORM] " + std::to_string(notices.size()) + " jobs were stopped by a restart");
  notifyAll(std::move(notices));
  for (auto& id : waiting) postJob(id);
}

}  // namespace q::server
