// Dispatch, credentials, accounts and the small catalogue endpoints.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <unordered_set>
#include <fcntl.h>
#include <arpa/inet.h>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/version.hpp"
#include "server/api_internal.hpp"
#include "server/crypto.hpp"
#include "server/datatypes.hpp"
#include "server/image_previews.hpp"
#include "server/model_previews.hpp"
#include "server/private_files.hpp"
#include "server/sqlite_store.hpp"

namespace q::server {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kCodeLifetimeMs = 10 * 60 * 1000;
constexpr int kCodeTries = 5;
constexpr std::int64_t kFailureWindowMs = 15 * 60 * 1000;
constexpr std::size_t kFailuresPerAccount = 10;
constexpr std::size_t kFailuresPerAddress = 30;
constexpr std::int64_t kRegistrationLifetimeMs = 24 * 3600 * 1000;
constexpr std::int64_t kResetLifetimeMs = 3600 * 1000;
constexpr std::int64_t kCollabLifetimeMs = 3600 * 1000;
constexpr std::size_t kMinPasswordLength = 8;

// Only a service no other machine can reach may put sign-in codes into its
// log: the log may be shown or shipped where the outbox is not.
bool loopbackOnly(const std::string& host) {
  unsigned char addr[16];
  if (::inet_pton(AF_INET, host.c_str(), addr) == 1) return addr[0] == 127;
  if (::inet_pton(AF_INET6, host.c_str(), addr) != 1) return false;
  static const unsigned char loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char mapped4[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(addr, addr + 16, loopback6)) return true;
  return std::equal(addr, addr + 12, mapped4) && addr[12] == 127;
}

std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto slash = path.find('/', pos);
    std::string piece = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (!piece.empty()) out.push_back(std::move(piece));
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return out;
}

std::string initials(const std::string& name) {
  std::string out;
  bool start = true;
  for (char ch : name) {
    if (ch == ' ') {
      start = true;
    } else if (start) {
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      start = false;
      if (out.size() == 2) break;
    }
  }
  return out.empty() ? "?" : out;
}

// A password hash that never matches, so an unknown account costs the same
// time as a wrong password.
const std::string& dummyHash() {
  static const std::string h = crypto::hashPassword(crypto::randomToken(16));
  return h;
}

}  // namespace

// ---------------------------------------------------------------- helpers

Response ok(Json data) {
  Response r;
  Json env = {{"result", "success"}, {"data", std::move(data)}};
  r.body = env.dump(-1, ' ', false, Json::error_handler_t::replace);
  return r;
}

Response okText(std::string_view dataJson) {
  Response r;
  constexpr std::string_view head = R"({"data":)", tail = R"(,"result":"success"})";
  r.body.reserve(head.size() + dataJson.size() + tail.size());
  r.body.append(head).append(dataJson).append(tail);
  return r;
}

std::string needString(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) fail(400, std::string("Missing or invalid field: ") + key);
  return it->get<std::string>();
}

std::optional<std::string> optString(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) fail(400, std::string("Invalid field: ") + key + " must be a text");
  return it->get<std::string>();
}

bool optBool(const Json& body, const char* key, bool fallback) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) return it->get<std::string>() == "true";
  fail(400, std::string("Invalid field: ") + key + " must be a boolean");
}

std::optional<std::int64_t> optInt(const Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer()) fail(400, std::string("Invalid field: ") + key + " must be an integer");
  return it->get<std::int64_t>();
}

bool isId(const std::string& text) {
  if (text.size() != 24) return false;
  for (char ch : text) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

std::string needId(const std::string& text) {
  if (!isId(text)) fail(400, "Invalid id: expected 24 hexadecimal digits");
  return text;
}

std::vector<std::string> idList(const Json& body, const char* key) {
  auto it = body.find(key);
  std::vector<std::string> out;
  if (it != body.end() && it->is_string()) {
    out.push_back(needId(it->get<std::string>()));
  } else if (it != body.end() && it->is_array()) {
    for (auto& v : *it) {
      if (!v.is_string()) fail(400, std::string("Invalid field: ") + key + " must hold ids");
      out.push_back(needId(v.get<std::string>()));
    }
  } else {
    fail(400, std::string("Missing or invalid field: ") + key);
  }
  return out;
}

bool queryFlag(const Request& req, const std::string& key) {
  auto it = req.query.find(key);
  return it != req.query.end() && (it->second.empty() || it->second == "true");
}

std::string validName(const Json& value) {
  if (!value.is_string()) fail(400, "Missing or invalid field: name");
  auto name = value.get<std::string>();
  if (name.empty() || name.size() > 255) fail(400, "A name must have 1 to 255 characters");
  for (unsigned char ch : name) {
    if (ch < 0x20 || ch == 0x7f || ch == '/') fail(400, "A name must not contain '/' or control characters");
  }
  return name;
}

std::string isoTime(std::int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

bool validAccountName(const std::string& account) {
  if (account.empty() || account.size() > 64) return false;
  for (unsigned char ch : account) {
    if (!(std::isalnum(ch) || ch == '.' || ch == '_' || ch == '@' || ch == '-')) return false;
  }
  return account[0] != '.';
}

bool accessAllowed(const Caller* caller, const Json& acl, const std::string& permission) {
  if (caller && caller->admin()) return true;
  if (!acl.is_array()) return true;
  for (const auto& entry : acl) {
    if (!entry.is_object()) continue;
    auto can = entry.find("can");
    if (can == entry.end() || !can->is_array()) continue;
    bool has = false;
    for (auto& p : *can) has = has || (p.is_string() && p.get<std::string>() == permission);
    if (!has) continue;
    auto user = entry.find("user");
    auto group = entry.find("group");
    bool namesUser = user != entry.end() && !user->is_null();
    bool namesGroup = group != entry.end() && !group->is_null();
    if (!namesUser && !namesGroup) return true;
    if (!caller) continue;
    if (namesUser && user->is_string() && user->get<std::string>() == caller->user.id) return true;
    if (namesGroup && group->is_string()) {
      for (auto& g : caller->groups) {
        if (g == group->get<std::string>()) return true;
      }
    }
  }
  return false;
}

// ---------------------------------------------------------------- Api

struct Api::RateLimits {
  std::mutex mutex;
  std::map<std::string, std::deque<std::int64_t>> failures;

  std::size_t count(const std::string& key, std::int64_t now) {
    auto& q = failures[key];
    while (!q.empty() && q.front() <= now - kFailureWindowMs) q.pop_front();
    return q.size();
  }
  bool blocked(const std::string& account, const std::string& peer, std::int64_t now) {
    std::lock_guard lock(mutex);
    return count("a:" + account, now) >= kFailuresPerAccount || count("p:" + peer, now) >= kFailuresPerAddress;
  }
  void record(const std::string& account, const std::string& peer, std::int64_t now) {
    std::lock_guard lock(mutex);
    failures["a:" + account].push_back(now);
    failures["p:" + peer].push_back(now);
  }
};

Api::Api(ServiceConfig config, bool serving)
    : config_(std::move(config)),
      blobs_(config_.dataDir, serving),
      runnerId_(ids::randomHex(12)),
      limits_(std::make_unique<RateLimits>()) {
  crypto::init();
  makePrivateDir(config_.dataDir);
  // Folders and files an earlier version left readable to others.
  if (serving) tightenTree(config_.dataDir);
  makePrivateDir(config_.dataDir / "outbox");
  store_ = openSqliteStore(config_.dataDir / "platform.db");
  std::lock_guard lock(db_);
  store_->purgeExpired(now());
}

Api::~Api() = default;

std::int64_t Api::now() const {
  if (config_.nowMs) return config_.nowMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Api::setNotify(std::function<void(std::vector<Notice>)> notify) {
  std::lock_guard lock(notifyMutex_);
  notify_ = std::move(notify);
}

bool Api::isUploadRoute(const std::string& method, const std::string& path) {
  if (method != "POST") return false;
  auto seg = splitPath(path);
  if (seg.size() < 2 || seg[0] != "item") return false;
  return seg[1] == "uploadAndCreate" || seg[1] == "upload" || seg[1] == "attachment" || seg[1] == "thumbnail";
}

bool Api::isWorkerRoute(const std::string& method, const std::string& path) {
  if (isUploadRoute(method, path)) return true;
  auto seg = splitPath(path);
  // Password hashing is slow: those routes take the storage lock themselves.
  if (seg.size() >= 2 && seg[0] == "auth" &&
      (seg[1] == "login2fa" || seg[1] == "confirm2fa" || seg[1] == "register" || seg[1] == "setnewpassword" ||
       seg[1] == "deletemyaccount")) {
    return true;
  }
  if (seg.size() >= 2 && seg[0] == "item" && seg[1] == "copy") return true;
  return false;
}

std::optional<Caller> Api::callerForToken(const std::string& token) {
  if (token.size() != 64 || !crypto::isSha256Hex(token)) return std::nullopt;
  std::lock_guard lock(db_);
  store_->syncWithOtherWriters();
  auto user = store_->tokenUser(crypto::sha256Hex(token), "access", now());
  if (!user) return std::nullopt;
  auto row = store_->userById(*user);
  if (!row) return std::nullopt;
  return Caller{*row, store_->groupsOf(row->id)};
}

Caller& Routes::requireCaller(Ctx& c) {
  loadCaller(c);
  if (!c.caller) fail(401, "Not signed in, or the session has expired");
  return *c.caller;
}

void Routes::loadCaller(Ctx& c) {
  if (c.caller) return;
  db().syncWithOtherWriters();
  for (auto [header, kind] : {std::pair{"x-access-token", "access"}, std::pair{"x-api-token", "api"}}) {
    std::string token = c.req.header(header);
    if (token.empty()) continue;
    // Anything but our own token form is simply unknown.
    if (!crypto::isSha256Hex(token)) continue;
    auto user = db().tokenUser(crypto::sha256Hex(token), kind, now());
    if (!user) continue;
    if (auto row = db().userById(*user)) {
      c.caller = Caller{*row, db().groupsOf(row->id)};
      return;
    }
  }
}

std::string Routes::segId(Ctx& c, std::size_t i) {
  if (i >= c.seg.size()) fail(400, "Missing id in the path");
  return needId(c.seg[i]);
}

Response Api::handle(Request& request) {
  Ctx c{request, splitPath(request.path)};
  Routes r{*this};
  Response response;
  try {
    if (!request.bodyFile.empty() || request.body.empty()) {
      c.body = Json::object();
    } else {
      std::string why;
      auto parsed = parseJson(request.body, &why);
      if (!parsed) fail(400, "Malformed JSON body");
      if (!parsed->is_object()) fail(400, "The request body must be a JSON object");
      c.body = std::move(*parsed);
    }
    if (c.seg.empty()) fail(404, "Unknown endpoint");
    const std::string& family = c.seg[0];
    bool selfLocking = isWorkerRoute(request.method, request.path);
    std::unique_lock lock(db_, std::defer_lock);
    if (!selfLocking) lock.lock();
    if (family == "service" && c.seg.size() == 2 && c.seg[1] == "info" && request.method == "GET") {
      // Tells a studio that what answers on the port is this service.
      response = ok({{"service", kServiceName}, {"version", kProductVersion}});
    } else if (family == "auth") {
      response = r.auth(c);
    } else if (family == "user" || family == "group" || family == "client") {
      response = r.users(c);
    } else if (family == "datatype" || family == "itemtemplate" || family == "license" || family == "feedback" ||
               family == "attributetemplate") {
      response = r.catalogue(c);
    } else if (family == "item") {
      response = r.files(c);
      if (response.status == 0) response = r.items(c);
    } else if (family == "folder") {
      response = r.folders(c);
    } else if (family == "job") {
      response = r.jobs(c);
    } else {
      fail(404, "Unknown endpoint");
    }
  } catch (const ApiFail& f) {
    response = Response{};
    response.status = f.status;
    Json env = {{"result", "error"}, {"error", f.message}};
    response.body = env.dump(-1, ' ', false, Json::error_handler_t::replace);
    c.notices.clear();
  } catch (const Json::exception& e) {
    response = Response{};
    response.status = 400;
    response.body = Json{{"result", "error"}, {"error", "Invalid request: a field has the wrong type"}}.dump();
    c.notices.clear();
  } catch (const std::exception& e) {
    log::error(std::string("[PLATFORM] ") + request.method + " /api/" + request.path + " failed: " + e.what());
    response = Response{};
    response.status = 500;
    response.body = Json{{"result", "error"}, {"error", "Internal error"}}.dump();
    c.notices.clear();
  }
  if (!c.notices.empty()) notifyAll(std::move(c.notices));
  return response;
}

void Api::notifyAll(std::vector<Notice> notices) {
  std::function<void(std::vector<Notice>)> notify;
  {
    std::lock_guard lock(notifyMutex_);
    notify = notify_;
  }
  if (notify) notify(std::move(notices));
}

void Api::setBackground(std::function<void(std::function<void()>)> post) {
  std::lock_guard lock(notifyMutex_);
  // No workers any more: the service is stopping, and jobs must not keep
  // the stop waiting.
  stopping_ = !post;
  background_ = std::move(post);
}

void Api::generatePreviews(const std::string& itemId, const std::string& hash) {
  bool thumbnails = true, previews = true;
  std::string mime, fileName;
  {
    std::lock_guard lock(db_);
    auto item = store_->item(itemId);
    if (!item || item->value("hash", "") != hash) return;
    thumbnails = !item->value("omitThumbnailGeneration", false);
    previews = !item->value("omitPreviewGeneration", false);
    mime = item->value("mimeType", "");
    fileName = jsonString(*item, "filename");
  }
  if (!thumbnails && !previews) return;
  std::string why;
  const std::string model = canScale(mime) ? std::string() : modelFormat(mime, fileName);
  auto images = model.empty() ? makeScaledImages(blobs_.pathOf(hash), mime, thumbnails, previews, &why)
                              : makeModelImages(blobs_.pathOf(hash), model, thumbnails, previews, &why);
  if (images.empty()) {
    if (model.empty()) {
      log::info("[PLATFORM] no thumbnails for item " + itemId + ": " + why);
    } else {
      log::warn("[PLATFORM] no thumbnails for model item " + itemId + ": " + why);
    }
    return;
  }
  std::vector<std::pair<const ScaledImage*, BlobRef>> stored;
  for (const auto& img : images) stored.emplace_back(&img, blobs_.putBytes(img.png));
  std::vector<Notice> notices;
  {
    std::lock_guard lock(db_);
    Tx tx(*store_);
    auto item = store_->item(itemId);
    // Replaced or deleted meanwhile: these pictures show an old file.
    if (!item || item->value("hash", "") != hash) return;
    Json kept = item->value("attachments", Json::array());
    for (const auto& [img, ref] : stored) {
      // What the user put there meanwhile stays.
      bool taken = std::any_of(kept.begin(), kept.end(), [&, &img = img](const Json& a) {
        return a.value("name", "") == img->name && a.value("queryParam", "") == img->queryParam &&
               a.value("index", std::int64_t(0)) == 0;
      });
      if (taken) continue;
      kept.push_back({{"name", img->name},
                      {"queryParam", img->queryParam},
                      {"index", 0},
                      {"type", img->name},
                      {"mimeType", "image/png"},
                      {"hash", ref.hash},
                      {"filesize", ref.size}});
    }
    (*item)["attachments"] = std::move(kept);
    store_->putItem(*item);
    tx.commit();
    notices.push_back({"Item", "update", itemId, item->value("folder", std::string()), item->value("acl", Json()),
                       item->value("visibility", 1)});
  }
  notifyAll(std::move(notices));
}

// ---------------------------------------------------------------- records

Json Routes::clientRecord() {
  return {{"_id", kLocalClientId},
          {"name", "Local"},
          {"publicDownloadAllowed", true},
          {"attributeTemplatesAllowed", false},
          {"brandingAllowed", false},
          {"conversationMode", 0},
          {"userStorageQuotaEnabled", true},
          {"groupStorageQuotaEnabled", false},
          {"userTrafficQuotaEnabled", false},
          {"groupTrafficQuotaEnabled", false},
          {"defaultUserStorageQuotaGb", static_cast<double>(api.config_.defaultQuotaBytes) / 1e9},
          {"defaultGroupStorageQuotaGb", 0},
          {"defaultUserTrafficQuotaGb", 0},
          {"defaultGroupTrafficQuotaGb", 0}};
}

std::uint64_t Routes::quotaOf(const std::string& userId) {
  auto u = db().userById(userId);
  if (u && u->quotaBytes >= 0) return static_cast<std::uint64_t>(u->quotaBytes);
  return api.config_.defaultQuotaBytes;
}

void Routes::checkQuota(const std::string& owner, std::uint64_t extra) {
  if (owner.empty() || extra == 0) return;
  if (db().usedBytes(owner) + extra > quotaOf(owner)) fail(413, "Storage quota exceeded");
}

Json Routes::userRecord(const UserRow& u) {
  Json membership = {{"client", kLocalClientId},
                     {"primary", true},
                     {"permissions", Json::array()},
                     {"groups", db().groupsOf(u.id)},
                     {"admin", u.admin}};
  return {{"_id", u.id},
          {"name", u.name},
          {"account", u.account},
          {"initials", initials(u.name)},
          {"avatar", nullptr},
          {"client", kLocalClientId},
          {"superadmin", u.admin},
          {"admin", u.admin},
          {"features", Json::array()},
          {"memberships", Json::array({membership})},
          {"storageQuotaGb", static_cast<double>(quotaOf(u.id)) / 1e9},
          {"storageUsedGb", static_cast<double>(db().usedBytes(u.id)) / 1e9},
          {"createdAt", isoTime(u.createdAt)}};
}

Json Routes::homeFolder(Ctx& c) {
  auto& me = c.caller->user;
  if (!me.homeFolder.empty()) {
    if (auto f = db().folder(me.homeFolder)) return *f;
  }
  Tx tx(db());
  {
    std::string ts = isoTime(now());
    Json f = {{"_id", ids::randomHex(24)},
              {"name", freeName("0", me.account)},
              {"parent", "0"},
              {"hidden", false},
              {"owner", me.id},
              {"createdAt", ts},
              {"updatedAt", ts},
              {"contentSize", 0},
              {"acl", Json::array({{{"user", me.id}, {"can", {"read", "write", "delete"}}}})}};
    db().putFolder(f);
    me.homeFolder = f["_id"];
    db().putUser(me);
    std::vector<BlobRef> pins;
    if (api.config_.seedExamples) pins = seedExamples(c, f);
    tx.commit();
    noticeUser(c, me.id);
    return f;
  }
}

namespace {

// The example game's one script: a behaviour that turns its node.
constexpr const char* kSpinnerLua = R"(-- Turns its node around the vertical axis, `speed` degrees a second.
local Spinner = Class.new(Behaviour)
Spinner:addProperty("speed", Property.Number, 45, "Degrees a second")

function Spinner:init()
  self.angle = 0
  Console.log("Spinner turns " .. self.node:getName())
end

function Spinner:update(dt)
  self.angle = (self.angle + self.speed * dt / 1000) % 360
  self.node:rotate(0, self.angle, 0)
end

return Spinner
)";

constexpr const char* kWalkerLua = R"(-- Walks an agent of its navigation mesh to and fro; the marker node shows it.
local SceneObject = require("engine/sceneobject")
local Vector3 = require("engine/math/vector3")
local Walker = Class.new(Behaviour)
Walker:addProperty("marker", Property.String, "Walker", "Name of the node that shows the agent")

function Walker:init()
  self.goals = { Vector3.new(6, 0.5, 0), Vector3.new(-6, 0.5, 0) }
  self.next = 1
end

function Walker:update(dt)
  local nav = self.node
  if not self.agent then
    -- The mesh is built from the floor when the scene starts.
    self.agent = nav:addAgent(Vector3.new(-6, 0.5, 0), 0.4, 1.8, { maxSpeed = 3 })
    if self.agent then
      Console.log("Walker walks on " .. nav:getName())
      nav:moveAgent(self.agent, self.goals[self.next])
    end
    return
  end
  local info = nav:getAgentInfo(self.agent)
  if not info then return end
  local marker = SceneObject.findByName(self.marker)
  if marker then marker:setPosition(info.position.x, info.position.y + 0.5, info.position.z) end
  if info.position:distance(self.goals[self.next]) < 0.5 then
    self.next = 3 - self.next
    nav:moveAgent(self.agent, self.goals[self.next])
  end
end

return Walker
)";

// A short 440 Hz tone as a 16-bit mono WAV file.
std::string toneWav() {
  const int rate = 22050, samples = rate / 2;
  std::string out;
  auto put = [&out](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
  };
  out += "RIFF";
  put(36 + samples * 2, 4);
  out += "WAVEfmt ";
  put(16, 4);
  put(1, 2);  // PCM
  put(1, 2);  // mono
  put(rate, 4);
  put(rate * 2, 4);
  put(2, 2);
  put(16, 2);
  out += "data";
  put(samples * 2, 4);
  for (int i = 0; i < samples; ++i) {
    double fade = 1.0 - double(i) / samples;
    auto v = std::int16_t(8000 * fade * std::sin(2 * 3.14159265358979 * 440 * i / rate));
    put(std::uint16_t(v), 2);
  }
  return out;
}

Json exampleTransform(double x, double y, double z) {
  return {{"position", {{"x", x}, {"y", y}, {"z", z}}},
          {"rotation", {{"w", 1}, {"x", 0}, {"y", 0}, {"z", 0}}},
          {"scale", {{"x", 1}, {"y", 1}, {"z", 1}}}};
}

}  // namespace

std::vector<BlobRef> Routes::seedExamples(Ctx& c, const Json& home) {
  const std::string ts = isoTime(now());
  auto folder = [&](const Json& parent, const std::string& name) {
    Json f = {{"_id", ids::randomHex(24)}, {"name", name},       {"parent", parent["_id"]},
              {"hidden", false},           {"owner", home["owner"]}, {"createdAt", ts},
              {"updatedAt", ts},           {"updatedAtMs", now()},  {"contentSize", 0},
              {"acl", home["acl"]}};
    db().putFolder(f);
    return f;
  };
  std::vector<BlobRef> pins;
  // A game: a folder holding a main Project flagged original, with one scene
  // whose box a script turns while the game plays.
  Json games = folder(home, "games");
  Json game = folder(games, "Example Game");
  Json spinner = newItemRecord(c, game, "Spinner", "Script");
  BlobRef code = blobs().putBytes(kSpinnerLua);
  spinner["filename"] = "Spinner.lua";
  spinner["filesize"] = code.size;
  spinner["hash"] = code.hash;
  spinner["mimeType"] = "text/x-lua";
  pins.push_back(std::move(code));
  db().putItem(spinner);
  Json scene = newItemRecord(c, game, "Scene", "Scene");
  Json& a = scene["attributes"];
  a = Json::object();
  a["CameraMode"] = "Main camera";
  a["BackgroundMode"] = "Color";
  a["BackgroundColor"] = {{"r", 40}, {"g", 44}, {"b", 52}, {"a", 255}};
  auto node = [&](int i, const std::string& type, const std::string& name, Json xform, Json fields) {
    const std::string path = "Scenegraph[" + std::to_string(i) + "]";
    a[path + "#usage"] = "Block";
    a[path + "#type"] = type;
    a[path + "#id"] = ids::randomHex(12);
    a[path + "->Name"] = name;
    a[path + "->Transform"] = std::move(xform);
    for (auto& [k, v] : fields.items()) a[path + "->" + k] = v;
  };
  node(0, "Camera", "Camera", exampleTransform(0, 2, 6),
       {{"FieldOfView", 60}, {"Mode", "Look at"}, {"LookAt", {{"x", 0}, {"y", 0.5}, {"z", 0}}}});
  node(1, "Lightsource", "Sun", exampleTransform(4, 8, 4), {{"Type", "Directional"}, {"Intensity", 3}});
  node(2, "Lightsource", "Sky light", exampleTransform(0, 10, 0), {{"Type", "Hemisphere"}, {"Intensity", 1.5}});
  node(3, "Box", "Spinning Box", exampleTransform(0, 0.5, 0), Json::object());
  a["Scenegraph[3]#scripts[0]#usage"] = "Script";
  a["Scenegraph[3]#scripts[0]#id"] = ids::randomHex(12);
  a["Scenegraph[3]#scripts[0]->speed"] = 45;
  scene["links"] = Json::array({{{"to", spinner["_id"]}, {"usage", "Scenegraph[3]#scripts[0]#item"}}});
  db().putItem(scene);
  Json project = newItemRecord(c, game, "Main", "Project");
  project["flags"] = Json::array({"original"});
  project["attributes"] = {{"Scenes[0]->Load", true},
                           {"Scenes[0]->Active", true},
                           {"Scenes[0]->Primary", true},
                           {"Scenes[0]->ExcludeInPackages", false}};
  project["links"] = Json::array({{{"to", scene["_id"]}, {"usage", "Scenes[0]->Scene"}}});
  db().putItem(project);
  // A second game with physics, sound and navigation: boxes fall onto the
  // floor, a tone plays at the start, an agent walks the floor's mesh.
  {
    Json world = folder(games, "Physics Example");
    auto fileItem = [&](const std::string& name, const std::string& type, const std::string& filename,
                        const std::string& mime, const std::string& bytes) {
      Json it = newItemRecord(c, world, name, type);
      BlobRef ref = blobs().putBytes(bytes);
      it["filename"] = filename;
      it["filesize"] = ref.size;
      it["hash"] = ref.hash;
      it["mimeType"] = mime;
      pins.push_back(std::move(ref));
      db().putItem(it);
      return it;
    };
    Json walker = fileItem("Walker", "Script", "Walker.lua", "text/x-lua", kWalkerLua);
    Json tone = fileItem("Tone", "Audio", "Tone.wav", "audio/wav", toneWav());
    Json ws = newItemRecord(c, world, "Scene", "Scene");
    Json& wa = ws["attributes"];
    wa = Json::object();
    wa["CameraMode"] = "Main camera";
    wa["BackgroundMode"] = "Color";
    wa["BackgroundColor"] = {{"r", 40}, {"g", 44}, {"b", 52}, {"a", 255}};
    auto wnode = [&](const std::string& path, const std::string& type, const std::string& name, Json xform,
                     Json fields) {
      wa[path + "#usage"] = "Block";
      wa[path + "#type"] = type;
      wa[path + "#id"] = ids::randomHex(12);
      wa[path + "->Name"] = name;
      wa[path + "->Transform"] = std::move(xform);
      for (auto& [k, v] : fields.items()) wa[path + "->" + k] = v;
    };
    Json floorXform = exampleTransform(0, 0, 0);
    floorXform["scale"] = {{"x", 16}, {"y", 1}, {"z", 8}};
    wnode("Scenegraph[0]", "Camera", "Camera", exampleTransform(0, 8, 12),
          {{"FieldOfView", 60}, {"Mode", "Look at"}, {"LookAt", {{"x", 0}, {"y", 0}, {"z", 0}}}});
    wnode("Scenegraph[1]", "Lightsource", "Sun", exampleTransform(4, 8, 4), {{"Type", "Directional"}, {"Intensity", 3}});
    wnode("Scenegraph[2]", "NavMesh", "Navigation", exampleTransform(0, 0, 0), {{"EnableCrowd", true}});
    wnode("Scenegraph[2][0]", "Box", "Floor", floorXform, {{"PhysicsEnabled", true}, {"Mass", 0}});
    for (int i = 0; i < 3; ++i)
      wnode("Scenegraph[" + std::to_string(3 + i) + "]", "Box", "Falling Box " + std::to_string(i + 1),
            exampleTransform(-2 + 2 * i, 3 + 1.5 * i, 1), {{"PhysicsEnabled", true}, {"Mass", 1}});
    wnode("Scenegraph[6]", "Sphere", "Walker", exampleTransform(-6, 1, 0), Json::object());
    wnode("Scenegraph[7]", "Audio", "Start Tone", exampleTransform(0, 0, 0), {{"Autoplay", true}});
    wa["Scenegraph[2]#scripts[0]#usage"] = "Script";
    wa["Scenegraph[2]#scripts[0]#id"] = ids::randomHex(12);
    wa["Scenegraph[2]#scripts[0]->marker"] = "Walker";
    ws["links"] = Json::array({{{"to", walker["_id"]}, {"usage", "Scenegraph[2]#scripts[0]#item"}},
                               {{"to", tone["_id"]}, {"usage", "Scenegraph[7]->AudioItem"}}});
    db().putItem(ws);
    Json wp = newItemRecord(c, world, "Main", "Project");
    wp["flags"] = Json::array({"original"});
    wp["attributes"] = {{"Scenes[0]->Load", true},
                        {"Scenes[0]->Active", true},
                        {"Scenes[0]->Primary", true},
                        {"Scenes[0]->ExcludeInPackages", false}};
    wp["links"] = Json::array({{{"to", ws["_id"]}, {"usage", "Scenes[0]->Scene"}}});
    db().putItem(wp);
  }
  // An asset: the same form under the folder of its type.
  Json assets = folder(home, "assets");
  Json materials = folder(assets, "materials");
  Json asset = folder(materials, "Gold");
  Json material = newItemRecord(c, asset, "Main", "Material");
  material["flags"] = Json::array({"original"});
  db().putItem(material);
  return pins;
}

// The group's root folder, made again when it was deleted.
Json Routes::groupFolder(const GroupRow& group) {
  if (!group.folder.empty()) {
    if (auto f = db().folder(group.folder)) return *f;
  }
  Tx tx(db());
  std::string ts = isoTime(now());
  Json f = {{"_id", ids::randomHex(24)},
            {"name", freeName("0", group.name)},
            {"parent", "0"},
            {"hidden", false},
            {"owner", ""},
            {"createdAt", ts},
            {"updatedAt", ts},
            {"contentSize", 0},
            {"acl", Json::array({{{"group", group.id}, {"can", {"read", "write", "delete"}}}})}};
  db().putFolder(f);
  GroupRow changed = group;
  changed.folder = f["_id"];
  db().putGroup(changed);
  tx.commit();
  return f;
}

// ---------------------------------------------------------------- auth

// "Mails" go to the outbox folder. The line with the secret goes to the log
// too, but only when no other machine can reach the service.
void Routes::localMail(const std::string& account, const std::string& subject, const std::string& secretLine,
                       const std::string& note) {
  // Account names are validated before anything is mailed, so they are
  // safe inside a file name.
  std::string stamp = std::to_string(now());
  auto file = api.config_.dataDir / "outbox" / (stamp + "-" + crypto::randomToken(3) + "-" + account + ".txt");
  try {
    writePrivateFile(file, "To: " + account + "\nSubject: " + subject + "\n\n" + secretLine + "\n\n" + note + "\n");
  } catch (const std::exception& e) {
    log::error(std::string("[PLATFORM] cannot write a mail: ") + e.what());
    fail(500, "The mail could not be sent");
  }
  if (loopbackOnly(api.config_.host)) {
    log::info("[PLATFORM] local mail to " + account + ": " + secretLine);
  } else {
    log::info("[PLATFORM] local mail to " + account + " in " + file.string());
  }
}

Response Routes::auth(Ctx& c) {
  const std::string op = c.seg.size() > 1 ? c.seg[1] : "";
  const std::string& m = c.req.method;
  if (m == "POST" && op == "login2fa") {
    std::string account = needString(c.body, "account");
    std::string password = needString(c.body, "password");
    if (api.limits_->blocked(account, c.req.peer, now())) fail(429, "Too many failed sign-in attempts. Try again later.");
    std::optional<UserRow> user;
    {
      std::lock_guard lock(api.db_);
      user = db().userByAccount(account);
    }
    bool good = crypto::verifyPassword(user ? user->passwordHash : dummyHash(), password) && user;
    if (!good) {
      api.limits_->record(account, c.req.peer, now());
      fail(403, "Wrong account or password");
    }
    std::string code = crypto::randomDigits(6);
    {
      std::lock_guard lock(api.db_);
      db().putCode({user->account, crypto::sha256Hex(code), now() + kCodeLifetimeMs, 0});
    }
    localMail(user->account, "Your sign-in code", "Code: " + code, "The code is valid for 10 minutes.");
    return ok(Json::object());
  }
  if (m == "POST" && op == "register") {
    std::string account = needString(c.body, "account");
    std::string password = needString(c.body, "password");
    std::string name = optString(c.body, "name").value_or(account);
    if (!validAccountName(account)) {
      fail(400, "Invalid field: account (letters, digits and . _ @ - ; at most 64 characters)");
    }
    if (password.size() < kMinPasswordLength) fail(400, "Invalid field: password must have at least 8 characters");
    if (name.empty() || name.size() > 100) fail(400, "Invalid field: name must have 1 to 100 characters");
    // Nothing is made until the mailed link is followed.
    std::string hash = crypto::hashPassword(password);
    std::string token = crypto::randomToken(32);
    std::lock_guard lock(api.db_);
    if (db().userByAccount(account)) fail(409, "An account with that name already exists");
    Json pending = {{"name", name}, {"pwhash", hash}};
    db().putAccountToken(crypto::sha256Hex(token), "register", account, pending.dump(), now() + kRegistrationLifetimeMs);
    localMail(account, "Confirm your account", "Confirm: " + token, "The link is valid for 24 hours.");
    return ok(Json::object());
  }
  if (m == "GET" && (op == "confirmemail" || op == "confirmchangedemail") && c.seg.size() == 3) {
    std::string hash = crypto::sha256Hex(c.seg[2]);
    // Accounts here have no e-mail address to change, so only registrations
    // have tokens; a change confirmation always finds none.
    auto row = db().accountToken(hash, op == "confirmemail" ? "register" : "changeemail", now());
    if (!row) fail(404, "Unknown or expired confirmation");
    auto pending = parseJson(row->data);
    if (!pending || !pending->is_object()) fail(500, "Internal error");
    Tx tx(db());
    if (db().userByAccount(row->account)) fail(409, "An account with that name already exists");
    UserRow u;
    u.id = ids::randomHex(24);
    u.account = row->account;
    u.name = pending->value("name", row->account);
    u.passwordHash = pending->value("pwhash", "");
    u.createdAt = now();
    db().putUser(u);
    db().deleteAccountToken(hash);
    tx.commit();
    log::info("[PLATFORM] account " + u.account + " confirmed");
    return ok(Json::object());
  }
  if (m == "POST" && op == "accountExists") {
    return ok(db().userByAccount(needString(c.body, "account")).has_value());
  }
  if (m == "POST" && op == "forgotpassword") {
    std::string account = needString(c.body, "account");
    if (db().userByAccount(account)) {
      std::string token = crypto::randomToken(32);
      db().putAccountToken(crypto::sha256Hex(token), "reset", account, "{}", now() + kResetLifetimeMs);
      localMail(account, "Reset your password", "Reset: " + token, "The link is valid for one hour.");
    }
    // The same answer whether the account exists or not.
    return ok(Json::object());
  }
  if (m == "POST" && op == "setnewpassword") {
    std::string token = needString(c.body, "token");
    std::string password = needString(c.body, "password");
    if (password.size() < kMinPasswordLength) fail(400, "Invalid field: password must have at least 8 characters");
    std::string hash = crypto::hashPassword(password);
    std::lock_guard lock(api.db_);
    std::string tokenHash = crypto::sha256Hex(token);
    auto row = db().accountToken(tokenHash, "reset", now());
    auto user = row ? db().userByAccount(row->account) : std::nullopt;
    if (!user) fail(404, "Unknown or expired password reset");
    Tx tx(db());
    user->passwordHash = hash;
    db().putUser(*user);
    db().deleteAccountToken(tokenHash);
    // Whoever knew the old password is signed out everywhere.
    db().deleteUserTokens(user->id);
    tx.commit();
    return ok(Json::object());
  }
  if (m == "POST" && op == "deletemyaccount") {
    std::string password = needString(c.body, "password");
    UserRow me;
    {
      std::lock_guard lock(api.db_);
      me = requireCaller(c).user;
    }
    if (api.limits_->blocked(me.account, c.req.peer, now())) fail(429, "Too many failed attempts. Try again later.");
    if (!crypto::verifyPassword(me.passwordHash, password)) {
      api.limits_->record(me.account, c.req.peer, now());
      fail(403, "Wrong password");
    }
    std::lock_guard lock(api.db_);
    Tx tx(db());
    if (!me.homeFolder.empty()) {
      if (auto home = db().folder(me.homeFolder)) deleteFolderTree(c, *home);
    }
    db().deleteUser(me.id);
    tx.commit();
    log::info("[PLATFORM] account " + me.account + " deleted");
    return ok(Json::object());
  }
  if (m == "POST" && op == "confirm2fa") {
    std::string account = needString(c.body, "account");
    std::string code = needString(c.body, "code");
    if (api.limits_->blocked(account, c.req.peer, now())) fail(429, "Too many failed sign-in attempts. Try again later.");
    std::lock_guard lock(api.db_);
    auto row = db().code(account);
    auto user = db().userByAccount(account);
    bool good = row && user && row->expiresAt > now() && crypto::equalSecret(crypto::sha256Hex(code), row->codeHash);
    if (!good) {
      if (row) {
        row->tries += 1;
        if (row->tries >= kCodeTries || row->expiresAt <= now()) {
          db().deleteCode(account);
        } else {
          db().putCode(*row);
        }
      }
      api.limits_->record(account, c.req.peer, now());
      fail(403, "The code is wrong or has expired");
    }
    db().deleteCode(account);
    std::string token = crypto::randomToken(32);
    db().putToken(crypto::sha256Hex(token), user->id, "access",
                  now() + std::int64_t(api.config_.tokenLifetimeDays) * 24 * 3600 * 1000);
    log::info("[PLATFORM] " + account + " signed in");
    return ok(token);
  }
  auto& caller = requireCaller(c);
  if (op == "collabtoken" && m == "GET") {
    std::string token = crypto::randomToken(32);
    db().putAccountToken(crypto::sha256Hex(token), "collab", caller.user.account, "{}", now() + kCollabLifetimeMs);
    return ok(token);
  }
  if (op == "collabtoken" && m == "POST") {
    auto row = db().accountToken(crypto::sha256Hex(needString(c.body, "token")), "collab", now());
    auto user = row ? db().userByAccount(row->account) : std::nullopt;
    if (!user) return ok({{"valid", false}});
    return ok({{"valid", true}, {"user", user->id}, {"name", user->name}});
  }
  if (m == "GET" && op == "me") return ok(userRecord(caller.user));
  if (m == "GET" && op == "homefolder") return ok(homeFolder(c));
  if (m == "GET" && op == "myclients") return ok(Json::array({clientRecord()}));
  fail(404, "Unknown endpoint");
}

// ---------------------------------------------------------------- users

Response Routes::users(Ctx& c) {
  const std::string& family = c.seg[0];
  const std::string op = c.seg.size() > 1 ? c.seg[1] : "";
  const std::string& m = c.req.method;
  if (family == "user" && m == "GET" && op == "avatar" && c.seg.size() >= 3) {
    segId(c, 2);
    return ok({{"avatar", nullptr}});
  }
  if (family == "user" && m == "GET" && op == "publicinfo" && c.seg.size() >= 3) {
    auto u = db().userById(segId(c, 2));
    if (!u) fail(404, "User not found");
    return ok({{"_id", u->id}, {"name", u->name}, {"initials", initials(u->name)}, {"avatar", nullptr}});
  }
  if (family == "group" && m == "GET" && op == "publicinfo" && c.seg.size() >= 3) {
    auto g = db().group(segId(c, 2));
    if (!g) fail(404, "Group not found");
    return ok({{"_id", g->id}, {"name", g->name}, {"initials", initials(g->name)}, {"avatar", nullptr}});
  }
  auto& caller = requireCaller(c);
  if (family == "group" && m == "GET" && op == "folder" && c.seg.size() >= 3) {
    auto g = db().group(segId(c, 2));
    if (!g) return ok(nullptr);
    if (!caller.admin() && !db().isGroupMember(g->id, caller.user.id)) fail(403, "Access denied");
    return ok(groupFolder(*g)["_id"]);
  }
  if (family == "user" && m == "GET" && c.seg.size() <= 2) {
    // Any signed-in user may see who else is here (user/query shows the
    // same); the full record only of themselves, or to an admin.
    auto brief = [](const UserRow& u) { return Json{{"_id", u.id}, {"name", u.name}, {"account", u.account}}; };
    if (c.seg.size() == 1) {
      Json list = Json::array();
      for (auto& u : db().queryUsers("", "", 1000, "")) list.push_back(brief(u));
      return ok(list);
    }
    auto u = db().userById(segId(c, 1));
    if (!u) fail(404, "User not found");
    if (u->id == caller.user.id || caller.admin()) return ok(userRecord(*u));
    return ok(brief(*u));
  }
  if (family == "client" && m == "GET" && op == "categories") return ok(Json::array());
  if (family == "client" && m == "GET" && c.seg.size() == 2) {
    if (segId(c, 1) != kLocalClientId) fail(404, "Client not found");
    return ok(clientRecord());
  }
  if (family == "user" && m == "POST" && op == "query") {
    std::string text = optString(c.body, "searchQuery").value_or("");
    std::string cursor = optString(c.body, "cursor").value_or("");
    std::string group = optString(c.body, "groupID").value_or("");
    if (!group.empty()) needId(group);
    constexpr int kPage = 50;
    auto rows = db().queryUsers(text, cursor, kPage, group);
    Json list = Json::array();
    for (auto& u : rows) list.push_back({{"_id", u.id}, {"name", u.name}, {"account", u.account}});
    Response r;
    Json env = {{"result", "success"}, {"data", list}, {"next", nullptr}};
    if (static_cast<int>(rows.size()) == kPage) env["next"] = rows.back().account;
    r.body = env.dump();
    return r;
  }
  (void)caller;
  fail(404, "Unknown endpoint");
}

// ---------------------------------------------------------------- catalogue

Response Routes::catalogue(Ctx& c) {
  const std::string& family = c.seg[0];
  const std::string& m = c.req.method;
  requireCaller(c);
  if (family == "datatype" && m == "GET") {
    if (c.seg.size() == 1) return ok(builtinDatatypes());
    std::string key = c.seg[1];
    if (key == "onclient" || key == "onclientforall" || key == "all" || key == "public") return ok(builtinDatatypes());
    needId(key);
    for (auto& t : builtinDatatypes()) {
      if (t["_id"] == key) return ok(t);
    }
    fail(404, "Data type not found");
  }
  if (family == "itemtemplate" && m == "GET" && c.seg.size() == 2 && c.seg[1] == "list") {
    return ok(Json::array({{{"_id", kEmptyGameTemplateId}, {"name", "Empty Game"}, {"type", "Project"}}}));
  }
  if (family == "license" && m == "GET") return ok(Json::array());
  if (family == "attributetemplate" && m == "GET" && c.seg.size() == 1) return ok(Json::array());
  if (family == "feedback" && m == "POST") {
    std::string text = needString(c.body, "text");
    log::info("[PLATFORM] feedback from " + c.caller->user.account + " (" + std::to_string(text.size()) + " characters)");
    return ok(nullptr);
  }
  fail(404, "Unknown endpoint");
}

// ---------------------------------------------------------------- accounts

std::string Api::addUser(const NewUser& nu) {
  if (!validAccountName(nu.account)) {
    throw std::runtime_error("invalid account name (letters, digits and . _ @ - ; at most 64 characters)");
  }
  if (nu.password.empty()) throw std::runtime_error("empty password");
  UserRow u;
  u.id = ids::randomHex(24);
  u.account = nu.account;
  u.name = nu.name.empty() ? nu.account : nu.name;
  u.admin = nu.admin;
  u.passwordHash = crypto::hashPassword(nu.password);
  u.quotaBytes = nu.quotaBytes ? static_cast<std::int64_t>(*nu.quotaBytes) : -1;
  u.createdAt = now();
  std::lock_guard lock(db_);
  if (store_->userByAccount(u.account)) throw std::runtime_error("account already exists: " + u.account);
  store_->putUser(u);
  return u.id;
}

std::string Api::addGroup(const std::string& name, const std::vector<std::string>& accounts) {
  std::string checked;
  try {
    checked = validName(Json(name));
  } catch (const ApiFail& f) {
    throw std::runtime_error("invalid group name: " + f.message);
  }
  std::lock_guard lock(db_);
  std::vector<std::string> members;
  for (auto& account : accounts) {
    auto u = store_->userByAccount(account);
    if (!u) throw std::runtime_error("unknown account: " + account);
    members.push_back(u->id);
  }
  Routes r{*this};
  Tx tx(*store_);
  auto group = store_->groupByName(checked);
  if (!group) {
    group = GroupRow{ids::randomHex(24), checked, "", now()};
    store_->putGroup(*group);
  }
  for (auto& m : members) store_->addGroupMember(group->id, m);
  tx.commit();
  r.groupFolder(*store_->group(group->id));
  return group->id;
}

std::size_t Api::removeUnreferencedFiles() {
  // Holding the storage lock keeps every commit out, so the set of named
  // hashes stays true while files go; uploads between writing their blob
  // and committing their row hold a pin on it.
  std::lock_guard lock(db_);
  auto named = store_->referencedHashes();
  return blobs_.removeUnreferenced(std::unordered_set<std::string>(named.begin(), named.end()));
}

std::string Api::createApiToken(const std::string& account, int lifetimeDays) {
  std::lock_guard lock(db_);
  auto u = store_->userByAccount(account);
  if (!u) throw std::runtime_error("unknown account: " + account);
  std::string token = crypto::randomToken(32);
  store_->putToken(crypto::sha256Hex(token), u->id, "api", now() + std::int64_t(lifetimeDays) * 24 * 3600 * 1000);
  return token;
}

fs::path Api::createInitialUserIfNone() {
  {
    std::lock_guard lock(db_);
    if (store_->userCount() > 0) return {};
  }
  std::string account;
  if (auto* pw = ::getpwuid(::getuid())) account = pw->pw_name;
  if (!validAccountName(account)) account = "admin";
  std::string password = crypto::randomPassword();
  auto file = config_.dataDir / "initial-password";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + file.string());
  ::fchmod(fd, 0600);
  std::string text = "account: " + account + "\npassword: " + password + "\n";
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) throw std::runtime_error("cannot write " + file.string());
  addUser({account, password, account, true, std::nullopt});
  return file;
}

}  // namespace q::server
