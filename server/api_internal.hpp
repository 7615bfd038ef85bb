// Shared by the api*.cpp files: request context, validation helpers and the
// route handlers. Not part of the library's interface.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/api.hpp"

namespace q::server {

inline constexpr const char* kLocalClientId = "6c6f63616c636c69656e7430";
inline constexpr const char* kEmptyGameTemplateId = "656d70747967616d65746d70";
inline constexpr const char* kNameTaken = "Folder or item with that name already exists";

struct Api::Ctx {
  Request& req;
  std::vector<std::string> seg;
  std::optional<Caller> caller;
  Json body = Json::object();
  std::vector<Notice> notices;
};

using Ctx = Api::Ctx;

// A transaction that rolls back unless committed.
class Tx {
 public:
  explicit Tx(Store& s) : s_(s) { s_.begin(); }
  ~Tx() {
    if (!done_) {
      try {
        s_.rollback();
      } catch (...) {
      }
    }
  }
  void commit() {
    s_.commit();
    done_ = true;
  }

 private:
  Store& s_;
  bool done_ = false;
};

[[noreturn]] inline void fail(int status, std::string message) { throw ApiFail{status, std::move(message)}; }

Response ok(Json data);
// The same envelope around data that is already JSON text.
Response okText(std::string_view dataJson);

// Body and query accessors: a present value of the wrong type is a 400.
std::string needString(const Json& body, const char* key);
std::optional<std::string> optString(const Json& body, const char* key);
bool optBool(const Json& body, const char* key, bool fallback = false);
std::optional<std::int64_t> optInt(const Json& body, const char* key);
// One id or a list of ids.
std::vector<std::string> idList(const Json& body, const char* key);
bool isId(const std::string& text);
std::string needId(const std::string& text);
bool queryFlag(const Request& req, const std::string& key);
std::string validName(const Json& value);
// The record that stands for the top folder "0", which is not stored.
Json rootFolderRecord();
// A new item's stored record with every key an item has (version 0.0.1, no
// owner for the quota yet); callers add who made it.
Json itemRecord(const std::string& name, const Json& folderId, const std::string& type, const std::string& ts,
                Json acl);

struct Routes {
  Api& api;
  Store& db() { return *api.store_; }
  BlobStore& blobs() { return api.blobs_; }
  std::int64_t now() const { return api.now(); }

  Caller& requireCaller(Ctx& c);
  void loadCaller(Ctx& c);  // optional sign-in for public routes
  std::string segId(Ctx& c, std::size_t i);

  // Records
  Json requireItem(const std::string& id);
  std::shared_ptr<const StoredDoc> requireItemDoc(const std::string& id);
  Json requireFolder(const std::string& id);
  bool canRead(const Caller* caller, const Json& record);
  bool canWrite(const Caller* caller, const Json& record);
  bool canWriteFolder(const Caller* caller, const std::string& folderId);
  Json readableItem(Ctx& c, const std::string& id, bool publicForm);
  Json writableItem(Ctx& c, const std::string& id);
  // The same checks, answering the stored record shared, not copied.
  std::shared_ptr<const StoredDoc> readableDoc(Ctx& c, const std::string& id, bool publicForm);
  std::shared_ptr<const StoredDoc> writableDoc(Ctx& c, const std::string& id);
  Json writableFolderOrFail(Ctx& c, const std::string& id);
  void touchFolder(Ctx& c, const std::string& id);
  std::string freeName(const std::string& folder, const std::string& name);
  std::uint64_t quotaOf(const std::string& user);
  void checkQuota(const std::string& owner, std::uint64_t extra);
  std::string ownerOfFolder(const Json& folder);
  std::string quotaOwner(Ctx& c, const Json& folder);
  Json groupFolder(const GroupRow& group);
  Json newItemRecord(Ctx& c, const Json& folder, const std::string& name, const std::string& type);
  void noticeItem(Ctx& c, const char* operation, const Json& item);
  void noticeFolder(Ctx& c, const char* operation, const Json& folder);
  // The user's record (e.g. storage use) changed.
  void noticeUser(Ctx& c, const std::string& userId);
  Json userRecord(const UserRow& u);
  Json clientRecord();
  Json homeFolder(Ctx& c);
  // The example game and asset in a new home folder (inside its transaction).
  // Answers the pins of the files it stored: hold them until the rows commit.
  std::vector<BlobRef> seedExamples(Ctx& c, const Json& home);

  void localMail(const std::string& account, const std::string& subject, const std::string& secretLine,
                 const std::string& note);

  // Handlers by family
  Response auth(Ctx& c);
  Response users(Ctx& c);
  Response catalogue(Ctx& c);
  Response items(Ctx& c);
  Response folders(Ctx& c);
  Response files(Ctx& c);  // answers status 0 when the route is not a file route
  Response requestSecureDownload(Ctx& c);
  Response secureDownload(Ctx& c);

  // Items
  struct AggregateFlags {
    AggregateFlags(const Request& req, bool withAttachments);
    bool withAttachments, noAttributes, noUserAttributes, noLinks, noThumbnails, noFields;
  };
  Json aggregated(Ctx& c, Json item, bool withAttachments);
  Json aggregated(const AggregateFlags& flags, Json item);
  Response createItem(Ctx& c);
  Response updateItem(Ctx& c);
  Response deleteItems(Ctx& c);
  Response copyItems(Ctx& c);
  Response moveItems(Ctx& c);
  Response queryItems(Ctx& c, bool publicOnly);
  Response rewire(Ctx& c);
  Response resolve(Ctx& c, bool publicForm);
  Response setVisibility(Ctx& c, std::optional<int> fixed);
  Response aggregateRecursive(Ctx& c, bool publicForm);
  void deleteItemRecord(Ctx& c, const Json& item);
  void requireTreeDeletable(const Caller& caller, const Json& folder);
  void deleteFolderTree(Ctx& c, const Json& folder);

  // Jobs (api_jobs.cpp)
  Response jobs(Ctx& c);
  void runJob(const std::string& id);
  void seedStarterGames();
  const ServiceConfig& config() const { return api.config_; }
  std::mutex& storageLock() { return api.db_; }
  bool stopping() const { return api.stopping_; }
  void notifyAll(std::vector<Notice> notices) { api.notifyAll(std::move(notices)); }

  // Folders
  Response createFolder(Ctx& c);
  Response folderListing(Ctx& c);
  Json fullTree(Ctx& c, const Json& folder, int depth);
};

}  // namespace q::server
