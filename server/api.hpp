// The service's REST operations, free of any HTTP library: the transport
// hands in a Request (body in memory, or spooled to a file for uploads) and
// sends back the Response. Thread-safe: the io thread and the workers call
// handle() concurrently; storage access is serialised inside.
#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "server/blob_store.hpp"
#include "server/platform_service.hpp"
#include "server/store.hpp"

namespace q::server {

struct Request {
  std::string method;  // "GET", "POST", "PUT", "DELETE"
  std::string path;    // below /api/, without the query: "item/<id>"
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::filesystem::path bodyFile;  // set for spooled uploads
  std::uint64_t contentLength = 0;
  std::string peer;  // remote address, for rate limits
  std::string local;  // "address:port" the connection reached, for links back

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Response {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // A file answer: the bytes [offset, offset + length) of this blob.
  std::filesystem::path file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// A refusal with its status and the envelope's error text.
struct ApiFail {
  int status;
  std::string message;
};

// A change notice for websocket listeners; acl and visibility decide who may
// receive it.
struct Notice {
  std::string type;       // "Item", "Folder", "User" (id: the user; only their sessions), "Job"
  std::string operation;  // "insert", "update", "delete"
  std::string id;
  std::string folder;
  Json acl;
  int visibility = 1;
  std::string user;  // "Job": only this user's sessions get it
  Json job;          // "Job": {state, progress}
};

// The signed-in user of a request.
struct Caller {
  UserRow user;
  std::vector<std::string> groups;
  bool admin() const { return user.admin; }
};

// The access-entry rule: admins always; an object whose acl is not a list;
// otherwise an entry whose `can` has the permission and that names
// everyone, the user or one of the user's groups.
bool accessAllowed(const Caller* caller, const Json& acl, const std::string& permission);

std::string isoTime(std::int64_t ms);
bool validAccountName(const std::string& account);

class Api {
 public:
  // serving: this Api runs the service (it may clear the spool folder).
  explicit Api(ServiceConfig config, bool serving = true);
  ~Api();

  // The upload routes read their body into a file; everything else is JSON
  // in memory.
  static bool isUploadRoute(const std::string& method, const std::string& path);
  // Routes whose work is slow (password hashing, files, copies) and runs on
  // the worker pool rather than the network thread.
  static bool isWorkerRoute(const std::string& method, const std::string& path);

  // Checks that can refuse an upload from its headers alone (credentials,
  // size limit, quota), so nothing of its body is stored.
  std::optional<Response> precheckUpload(const Request& request);

  Response handle(Request& request);
  // Where the transport spools an upload body: a new, empty owner-only file.
  std::filesystem::path spoolPath() const { return blobs_.createTempFile(); }

  // Websocket sign-in: the user of an access token.
  std::optional<Caller> callerForToken(const std::string& token);
  void setNotify(std::function<void(std::vector<Notice>)> notify);
  // Where work that follows a request runs (the transport's worker pool);
  // without it that work is not done.
  void setBackground(std::function<void(std::function<void()>)> post);
  // Makes the thumbnails and previews of an uploaded image whose file has
  // this hash, unless the item has changed since or asks to omit them.
  void generatePreviews(const std::string& itemId, const std::string& hash);

  // Deletes blobs no row names (see PlatformService).
  std::size_t removeUnreferencedFiles();

  // At start: jobs a stopped or killed instance left running are failed,
  // waiting ones are handed to the workers again.
  void resumeJobs();
  // Runs a waiting job if this instance can claim it (on a worker).
  void runJob(const std::string& id);
  // The examples' starter games, published as packages everyone may read,
  // made once with fixed ids.
  void seedStarterGames();

  // First-start account; answers the path of the password file, or empty.
  std::filesystem::path createInitialUserIfNone();
  std::string addUser(const NewUser& user);
  // Makes the group (and its folder) if needed and adds the accounts.
  std::string addGroup(const std::string& name, const std::vector<std::string>& accounts);
  std::string createApiToken(const std::string& account, int lifetimeDays);

  struct Ctx;

 private:
  friend struct Routes;
  std::int64_t now() const;

  ServiceConfig config_;
  std::mutex db_;
  std::unique_ptr<Store> store_;
  BlobStore blobs_;
  std::mutex notifyMutex_;
  std::function<void(std::vector<Notice>)> notify_;
  std::function<void(std::function<void()>)> background_;
  // Set when the workers go away: running jobs stop at their next step.
  std::atomic<bool> stopping_{false};
  // Names this instance in the jobs it claims.
  std::string runnerId_;
  void postJob(const std::string& id);
  void notifyAll(std::vector<Notice> notices);
  struct RateLimits;
  std::unique_ptr<RateLimits> limits_;
  // Secure download links by the sha256 of their token; in memory only, so
  // a restart ends them.
  struct SecureLink {
    std::string item;
    std::string user;
    std::int64_t expires = 0;
  };
  std::mutex linksMutex_;
  std::map<std::string, SecureLink> secureLinks_;
};

}  // namespace q::server
