// Files of items: multipart uploads spooled to disk, downloads with ranges,
// attachments and thumbnails. Blob bytes are written without the database
// lock; the item row that names a blob is committed only after the blob is
// durable.
#include <algorithm>
#include <charconv>

#include "server/api_internal.hpp"
#include "server/image_previews.hpp"
#include "server/model_previews.hpp"
#include "server/crypto.hpp"
#include "server/datatypes.hpp"
#include "server/multipart.hpp"

namespace q::server {

namespace {

// True for 1 to 12 ASCII digits. The cap keeps std::stoll in indexSeg far from overflow, and
// signs, spaces and empty segments are rejected. For example, "007" passes, while "-1" and "" do
// not.
bool digitsOnly(const std::string& s) {
  return !s.empty() && s.size() <= 12 && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// Accepts an attachment name or query parameter of 1 to 100 bytes with no control bytes (below
// 0x20, or DEL) and returns it unchanged. Anything else is a 400 naming `what`. Bytes of 0x80 and
// above pass, so UTF-8 text is allowed.
std::string attachmentText(const std::string& s, const char* what) {
  if (s.empty() || s.size() > 100) fail(400, std::string("Invalid attachment ") + what);
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch == 0x7f) fail(400, std::string("Invalid attachment ") + what);
  }
  return s;
}

std::string servedContentType(const std::string& mime) {
  // JSON-typed files must not look like an envelope to the client.
  if (mime.empty() || mime.rfind("application/json", 0) == 0) return "application/octet-stream";
  return mime;
}

// "bytes=a-b", "bytes=a-", "bytes=-n" against a size; nullopt when absent.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parseRange(const std::string& header, std::uint64_t size) {
  // With no Range header the whole file is answered. A header that is present but is not one
  // single byte range is refused with 416 rather than ignored.
  if (header.empty()) return std::nullopt;
  auto unsatisfiable = [&]() -> std::optional<std::pair<std::uint64_t, std::uint64_t>> {
    fail(416, "Requested range not satisfiable");
  };
  // A comma means several ranges, which are refused because a Response carries only one offset and
  // length.
  if (header.rfind("bytes=", 0) != 0 || header.find(',') != std::string::npos) return unsatisfiable();
  std::string rangeSpec = header.substr(6);
  auto dash = rangeSpec.find('-');
  if (dash == std::string::npos) return unsatisfiable();
  std::string a = rangeSpec.substr(0, dash), b = rangeSpec.substr(dash + 1);
  // from_chars must consume the whole string, so "5x", "+5" and " 5" fail, as does a value too
  // large for 64 bits.
  auto num = [&](const std::string& s, std::uint64_t& out) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
  };
  std::uint64_t first = 0, last = 0;
  // This is the suffix form "bytes=-n": the last n bytes, clamped to the size. For size 1000,
  // "-300" gives offset 700 and length 300, and "-5000" gives offset 0 and length 1000. A zero
  // suffix or an empty file is unsatisfiable.
  if (a.empty()) {
    if (!num(b, last) || last == 0 || size == 0) return unsatisfiable();
    first = size - std::min(last, size);
    return std::pair{first, size - first};
  }
  // The start must lie inside the file. For size 1000, "bytes=1000-" is a 416, while "bytes=999-"
  // answers one byte.
  if (!num(a, first) || first >= size) return unsatisfiable();
  if (b.empty()) return std::pair{first, size - first};
  if (!num(b, last) || last < first) return unsatisfiable();
  // An end past the file is clamped. For size 1000, "bytes=900-5000" becomes 900..999, length 100.
  // The pair returned is always (offset, length), never (first, last).
  last = std::min(last, size - 1);
  return std::pair{first, last - first + 1};
}

// Builds an answer that the transport streams from the blob path rather than from the body. Size
// and type come from the row naming the blob (the item or one of its attachments), not from the
// file on disk.
Response fileResponse(const Request& req, BlobStore& blobs, const Json& item, const std::string& hash,
                      std::uint64_t size, const std::string& mime) {
  auto path = blobs.pathOf(hash);
  if (path.empty() || !blobs.exists(hash)) fail(404, "The file of this item is missing");
  Response r;
  r.contentType = servedContentType(mime);
  r.file = path;
  // The hash and the item name and type are sent on partial answers too, so a client reading
  // ranges can tell which file it is reading.
  r.headers = {{"sha256-hash", hash},
               {"tessel-itemname", item.value("name", "")},
               {"tessel-itemtype", item.value("type", "")},
               {"Accept-Ranges", "bytes"}};
  if (auto range = parseRange(req.header("range"), size)) {
    r.status = 206;
    r.offset = range->first;
    r.length = range->second;
    // The range end is inclusive: offset 900 and length 100 of 1000 bytes gives "bytes
    // 900-999/1000".
    r.headers.push_back({"Content-Range", "bytes " + std::to_string(r.offset) + "-" +
                                              std::to_string(r.offset + r.length - 1) + "/" + std::to_string(size)});
  } else {
    r.offset = 0;
    r.length = size;
  }
  return r;
}

// An attachment is keyed by name, queryParam and index together. Missing fields compare as "", ""
// and 0. The first entry matching all three is returned, or null when the item has no attachments
// array.
const Json* findAttachment(const Json& item, const std::string& name, const std::string& qp, std::int64_t index) {
  auto it = item.find("attachments");
  if (it == item.end() || !it->is_array()) return nullptr;
  for (auto& a : *it) {
    if (a.value("name", "") == name && a.value("queryParam", "") == qp && a.value("index", std::int64_t(0)) == index) return &a;
  }
  return nullptr;
}

// A missing segment counts as index 0. A present one must be digits only, so "abc" or "-1" becomes
// a 400 instead of reaching stoll.
std::int64_t indexSeg(const std::vector<std::string>& seg, std::size_t i) {
  if (i >= seg.size()) return 0;
  if (!digitsOnly(seg[i])) fail(400, "Invalid attachment index");
  return std::stoll(seg[i]);
}

}  // namespace

// Runs before the body is read, working on a copy of the request with its own Ctx. It resolves the
// caller, the target and the quota under the database lock. Any ApiFail becomes the usual error
// envelope, and nullopt lets the transport go on and spool the body.
std::optional<Response> Api::precheckUpload(const Request& request) {
  Request copy = request;
  Ctx c{copy, {}};
  Routes r{*this};
  std::size_t pos = 0;
  // Splits the path as routing does: "item/upload/abc" gives {"item", "upload", "abc"}. Empty
  // pieces from "//" or a trailing slash are dropped.
  while (pos <= copy.path.size()) {
    auto slash = copy.path.find('/', pos);
    std::string piece = copy.path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    if (!piece.empty()) c.seg.push_back(piece);
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  try {
    std::lock_guard lock(db_);
    auto& caller = r.requireCaller(c);
    // Allows 64 KiB over the limit for the multipart framing. The file part's exact length is
    // checked again once the body is parsed.
    if (request.contentLength > config_.maxUploadBytes + 65536) fail(413, "Upload too large");
    // The multipart framing adds a little; allow for it here, the exact
    // size is checked once the body is read.
    std::uint64_t payload = request.contentLength > 4096 ? request.contentLength - 4096 : 0;
    const std::string op = c.seg.size() > 1 ? c.seg[1] : "";
    std::string owner;
    std::uint64_t replaced = 0;
    if (op == "uploadAndCreate") {
      Json folder = r.writableFolderOrFail(c, needId(c.seg.size() > 2 ? c.seg[2] : ""));
      owner = r.quotaOwner(c, folder);
    } else {
      // On the upload side the thumbnail route puts its size before the item id
      // ("item/thumbnail/<size>/<id>"), so the id is one segment later.
      std::size_t idAt = op == "thumbnail" ? 3 : 2;
      Json item = r.writableItem(c, needId(c.seg.size() > idAt ? c.seg[idAt] : ""));
      owner = item.value("quotaUser", caller.user.id);
      // Replacing the main file charges only the growth: a 10 MB body over a 4 MB file is checked
      // as about 6 MB. Attachments and thumbnails are charged in full, and a shrink charges 0.
      if (op == "upload") replaced = item.value("filesize", std::uint64_t(0));
    }
    r.checkQuota(owner, payload > replaced ? payload - replaced : 0);
  } catch (const ApiFail& f) {
    Response resp;
    resp.status = f.status;
    resp.body = Json{{"result", "error"}, {"error", f.message}}.dump();
    return resp;
  }
  return std::nullopt;
}

// Serves downloads, attachments and uploads of items. It answers status 0 (`none`) for the method
// and operation pairs it does not handle.
Response Routes::files(Ctx& c) {
  const std::string& m = c.req.method;
  const std::string op = c.seg.size() > 1 ? c.seg[1] : "";
  Response none;
  none.status = 0;

  if (m == "GET") {
    if (op == "requestsecuredownload") return requestSecureDownload(c);
    if (op == "securedownload") return secureDownload(c);
    // The public variants pass true to readableItem. The other checks are identical.
    bool isPublic = op == "publicdownload" || op == "publicthumbnail" || op == "publicattachment";
    if (op == "download" || op == "publicdownload") {
      Json item = readableItem(c, segId(c, 2), isPublic);
      if (!item.contains("hash") || !item["hash"].is_string()) fail(404, "This item has no file");
      return fileResponse(c.req, blobs(), item, item["hash"], item.value("filesize", std::uint64_t(0)),
                          item.value("mimeType", ""));
    }
    if (op == "thumbnail" || op == "publicthumbnail" || op == "attachment" || op == "publicattachment") {
      Json item = readableItem(c, segId(c, 2), isPublic);
      std::string name, qp;
      std::int64_t index = 0;
      if (op == "thumbnail" || op == "publicthumbnail") {
        name = "thumbnail";
        // On the download side the thumbnail size follows the id ("item/thumbnail/<id>/<size>"). A
        // missing size matches a thumbnail stored with an empty queryParam.
        qp = c.seg.size() > 3 ? c.seg[3] : "";
      } else {
        name = c.seg.size() > 3 ? c.seg[3] : "";
        // A missing query parameter becomes the literal "undefined", the same default the
        // attachment upload stores, so uploads and downloads without one meet.
        qp = c.seg.size() > 4 ? c.seg[4] : "undefined";
        index = indexSeg(c.seg, 5);
      }
      const Json* a = findAttachment(item, name, qp, index);
      if (!a) fail(404, "Attachment not found");
      return fileResponse(c.req, blobs(), item, a->value("hash", ""), a->value("filesize", std::uint64_t(0)),
                          a->value("mimeType", ""));
    }
    return none;
  }
  // Removes every attachment with this name, narrowed by queryParam and index only when those
  // segments are given. So "item/attachment/<id>/preview" removes all "preview" entries. Answers
  // the count, and the item is rewritten even when nothing matched.
  if (m == "DELETE" && op == "attachment") {
    Json item = writableItem(c, segId(c, 2));
    std::string name = attachmentText(c.seg.size() > 3 ? c.seg[3] : "", "name");
    std::optional<std::string> qp;
    if (c.seg.size() > 4) qp = c.seg[4];
    std::optional<std::int64_t> index;
    if (c.seg.size() > 5) index = indexSeg(c.seg, 5);
    Tx tx(db());
    Json kept = Json::array();
    int removed = 0;
    for (auto& a : item.value("attachments", Json::array())) {
      bool match = a.value("name", "") == name && (!qp || a.value("queryParam", "") == *qp) &&
                   (!index || a.value("index", std::int64_t(0)) == *index);
      if (match) {
        ++removed;
      } else {
        kept.push_back(a);
      }
    }
    item["attachments"] = kept;
    db().putItem(item);
    tx.commit();
    noticeItem(c, "update", item);
    // The quota owner is told only when something was removed, since only then can their usage
    // change.
    if (auto owner = item.find("quotaUser"); removed && owner != item.end() && owner->is_string()) noticeUser(c, *owner);
    return ok(removed);
  }
  if (m != "POST" || !Api::isUploadRoute(m, c.req.path)) return none;

  // ---- uploads: this runs on a worker, taking the lock only around the
  // database steps.
  std::unique_lock lock(api.db_);
  requireCaller(c);
  lock.unlock();
  if (c.req.bodyFile.empty()) fail(400, "Expected a multipart/form-data body");
  auto boundary = multipartBoundary(c.req.header("content-type"));
  if (!boundary) fail(400, "Expected a multipart/form-data body");
  std::string why;
  auto parts = parseMultipartFile(c.req.bodyFile, *boundary, &why);
  if (!parts) fail(400, "Malformed multipart body: " + why);
  auto filePart = std::find_if(parts->begin(), parts->end(), [](const FormPart& p) { return p.name == "file"; });
  if (filePart == parts->end()) fail(400, "Missing form part `file`");
  // This is the exact form of the size check that precheckUpload could only estimate from
  // Content-Length.
  if (filePart->length > api.config_.maxUploadBytes) fail(413, "Upload too large");
  std::string fileName = filePart->fileName.empty() ? "file" : filePart->fileName;
  // Drops parameters, so "image/png; name=x" becomes "image/png". An empty or generic part type
  // falls back to a type guessed from the file name.
  std::string partType = filePart->contentType.substr(0, filePart->contentType.find(';'));
  std::string mime = partType.empty() || partType == "application/octet-stream" ? mimeForFileName(fileName) : partType;
  if (mime.empty()) mime = "application/octet-stream";

  // Everything that can refuse the upload is checked before the blob is
  // written, and again in the transaction that records it.
  auto checkTarget = [&](std::uint64_t bytes) -> Json {
    if (op == "uploadAndCreate") {
      Json folder = writableFolderOrFail(c, segId(c, 2));
      checkQuota(quotaOwner(c, folder), bytes);
      return folder;
    }
    Json item = writableItem(c, segId(c, op == "thumbnail" ? 3 : 2));
    std::uint64_t old = 0;
    if (op == "upload") old = item.value("filesize", std::uint64_t(0));
    checkQuota(item.value("quotaUser", c.caller->user.id), bytes > old ? bytes - old : 0);
    return item;
  };
  lock.lock();
  checkTarget(filePart->length);
  lock.unlock();

  // Copies only the file part's byte range out of the spooled body into blob storage, giving its
  // hash and size. This runs unlocked.
  BlobRef blob = blobs().putFileRange(c.req.bodyFile, filePart->offset, filePart->length);

  lock.lock();
  Tx tx(db());
  Json target = checkTarget(blob.size);
  Json item;
  const char* operation = "update";
  if (op == "uploadAndCreate") {
    std::string folderId = target["_id"];
    std::string name;
    // The name comes from x-override-name, or else from the file name without its last extension.
    // "map.v2.json" gives "map.v2", while ".hidden" keeps its leading dot.
    if (auto override = c.req.header("x-override-name"); !override.empty()) {
      name = validName(override);
    } else {
      auto dot = fileName.rfind('.');
      name = validName(Json(dot == std::string::npos || dot == 0 ? fileName : fileName.substr(0, dot)));
    }
    std::optional<Json> existing;
    // On a clash, overwrite=1 reuses the same-named item if the caller may write it, keeping its
    // id and other fields. Otherwise the answer is 409.
    if (db().nameTaken(folderId, name)) {
      if (!queryFlag(c.req, "overwrite")) fail(409, kNameTaken);
      for (auto& it : db().itemsIn(folderId)) {
        if (it["name"] == name) existing = it;
      }
      if (!existing || !canWrite(&*c.caller, *existing)) fail(409, kNameTaken);
    }
    if (existing) {
      item = *existing;
      item["updatedAt"] = isoTime(now());
      item["updatedBy"] = c.caller->user.id;
    } else {
      item = newItemRecord(c, target, name, typeForUpload(mime, fileName));
      operation = "insert";
    }
    item["type"] = typeForUpload(mime, fileName);
    if (auto v = c.req.query.find("visibility"); v != c.req.query.end() && !v->second.empty()) {
      // Visibility must be exactly one digit from 0 to 3.
      if (v->second.size() != 1 || v->second[0] < '0' || v->second[0] > '3') fail(400, "Invalid visibility");
      item["visibility"] = v->second[0] - '0';
    }
    if (auto f = c.req.query.find("flags"); f != c.req.query.end() && !f->second.empty()) {
      Json flags = Json::array();
      std::size_t pos = 0;
      // "a,,b," gives ["a","b"]. The list replaces any flags the item had.
      while (pos <= f->second.size()) {
        auto comma = f->second.find(',', pos);
        std::string flag = f->second.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (!flag.empty()) flags.push_back(flag);
        if (comma == std::string::npos) break;
        pos = comma + 1;
      }
      item["flags"] = flags;
    }
  } else {
    item = target;
    item["updatedAt"] = isoTime(now());
    item["updatedBy"] = c.caller->user.id;
  }
  if (op == "uploadAndCreate" || op == "upload") {
    item["filename"] = fileName;
    item["filesize"] = blob.size;
    item["itemSize"] = blob.size;
    item["hash"] = blob.hash;
    item["mimeType"] = mime;
    // A new main file drops the old thumbnails, which show the old content, unless keepThumbnails
    // is set.
    if (op == "upload" && !queryFlag(c.req, "keepThumbnails")) {
      Json kept = Json::array();
      for (auto& a : item.value("attachments", Json::array())) {
        if (a.value("name", "") != "thumbnail") kept.push_back(a);
      }
      item["attachments"] = kept;
    }
  } else {
    std::string name, qp;
    std::int64_t index = 0;
    if (op == "thumbnail") {
      name = "thumbnail";
      qp = c.seg.size() > 2 ? c.seg[2] : "";
      // The thumbnail size segment must be digits, such as "256", so stored thumbnail keys stay
      // numeric.
      if (!digitsOnly(qp)) fail(400, "Invalid thumbnail size");
    } else {
      name = attachmentText(c.seg.size() > 3 ? c.seg[3] : "", "name");
      qp = attachmentText(c.seg.size() > 4 ? c.seg[4] : "undefined", "query parameter");
      index = indexSeg(c.seg, 5);
    }
    Json kept = Json::array();
    // An entry with the same key is replaced and the new one is appended last, so each (name,
    // queryParam, index) appears at most once.
    for (auto& a : item.value("attachments", Json::array())) {
      bool same = a.value("name", "") == name && a.value("queryParam", "") == qp && a.value("index", std::int64_t(0)) == index;
      if (!same) kept.push_back(a);
    }
    kept.push_back({{"name", name},
                    {"queryParam", qp},
                    {"index", index},
                    {"type", name},
                    {"mimeType", mime},
                    {"hash", blob.hash},
                    {"filesize", blob.size}});
    item["attachments"] = kept;
  }
  // The row naming the blob is written only now, after the blob is stored, so a committed item
  // never points at bytes that were not written.
  db().putItem(item);
  touchFolder(c, item["folder"]);
  tx.commit();
  noticeItem(c, operation, item);
  if (auto owner = item.find("quotaUser"); owner != item.end() && owner->is_string()) noticeUser(c, *owner);
  // Previews are scheduled only for a new main file whose type can be scaled or is a recognised
  // model format.
  if ((op == "uploadAndCreate" || op == "upload") && (canScale(mime) || !modelFormat(mime, fileName).empty())) {
    // Made off the request: the answer does not wait for the pictures.
    std::function<void(std::function<void()>)> post;
    {
      // The poster is copied under notifyMutex_ and called outside it. When none is set, no
      // previews are made.
      std::lock_guard notifyLock(api.notifyMutex_);
      post = api.background_;
    }
    // The item id and blob hash are captured by value, so the task needs nothing from the request
    // once it has been answered.
    if (post) post([&api = api, id = item["_id"].get<std::string>(), hash = blob.hash] { api.generatePreviews(id, hash); });
  }
  // Answers: uploadAndCreate gives the new id, upload gives the whole item, and attachment and
  // thumbnail uploads give null.
  if (op == "uploadAndCreate") return ok(item["_id"]);
  if (op == "upload") return ok(item);
  return ok(nullptr);
}

// ---------------------------------------------------------------- secure links

namespace {

// The Host header when it is a plain host[:port], so the link names the
// address the client used; otherwise the address the connection reached.
// Only the requester sees the answer, so a forged Host misleads no one else.
std::string linkHost(const Request& req) {
  std::string host = req.header("host");
  // Letters, digits, dots, dashes, colons and brackets cover host names, IPv4 and bracketed IPv6
  // with a port. Anything else, or over 255 bytes, falls back to req.local.
  bool plain = !host.empty() && host.size() <= 255 && std::all_of(host.begin(), host.end(), [](unsigned char ch) {
    return std::isalnum(ch) || ch == '.' || ch == '-' || ch == ':' || ch == '[' || ch == ']';
  });
  if (!plain) return req.local;
  // Without a port the client reached us on the local port anyway.
  bool hasPort = host.back() != ']' && host.find(':', host.rfind(']') == std::string::npos ? 0 : host.rfind(']')) != std::string::npos;
  auto colon = req.local.rfind(':');
  if (!hasPort && colon != std::string::npos) host += req.local.substr(colon);
  return host;
}

}  // namespace

// Only the sha256 of the random token is kept in the map. The token itself exists only in the URL
// returned to the requester.
Response Routes::requestSecureDownload(Ctx& c) {
  Json item = readableItem(c, segId(c, 2), false);
  if (!item.contains("hash") || !item["hash"].is_string()) fail(404, "This item has no file");
  std::string token = crypto::randomToken(32);
  // Converts minutes to milliseconds: 15 minutes adds 900000 ms to now().
  std::int64_t expires = now() + std::int64_t(api.config_.secureDownloadMinutes) * 60 * 1000;
  {
    std::lock_guard lock(api.linksMutex_);
    // Expired links are pruned each time a new one is made, so the map holds only links issued
    // within the lifetime window.
    std::erase_if(api.secureLinks_, [&](const auto& entry) { return entry.second.expires <= now(); });
    api.secureLinks_[crypto::sha256Hex(token)] = {item["_id"], c.caller->user.id, expires};
  }
  return ok({{"url", "http://" + linkHost(c.req) + "/api/item/securedownload/" + token},
             {"expiresAt", isoTime(expires)}});
}

// The token in the path is the credential: the link works without a
// sign-in (players, external tools), for its lifetime, for the user who
// asked for it as long as that user may still read the item.
Response Routes::secureDownload(Ctx& c) {
  std::string token = c.seg.size() > 2 ? c.seg[2] : "";
  // A malformed token gets the same 404 as an unknown or expired one.
  if (!crypto::isSha256Hex(token)) fail(404, "Unknown or expired download link");
  Api::SecureLink link;
  {
    std::lock_guard lock(api.linksMutex_);
    auto it = api.secureLinks_.find(crypto::sha256Hex(token));
    if (it == api.secureLinks_.end() || it->second.expires <= now()) fail(404, "Unknown or expired download link");
    // The entry is copied out so the links lock is not held during the database lookups.
    link = it->second;
  }
  auto user = db().userById(link.user);
  auto item = db().item(link.item);
  if (!user || !item) fail(404, "Unknown or expired download link");
  // The caller is rebuilt from the stored user with an empty group list, and read access is judged
  // afresh on every download.
  Caller caller{*user, {}};
  if (!canRead(&caller, *item)) fail(403, "Access denied");
  if (!item->contains("hash") || !(*item)["hash"].is_string()) fail(404, "This item has no file");
  return fileResponse(c.req, blobs(), *item, (*item)["hash"], item->value("filesize", std::uint64_t(0)),
                      item->value("mimeType", ""));
}

}  // namespace q::server
