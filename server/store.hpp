// Storage behind the service: accounts, credentials, folders and items.
// The service talks only to this interface so that a shared database (for
// several service instances) can replace the embedded SQLite one.
//
// Items and folders are kept as their JSON records; the columns a backend
// indexes (folder, parent, name, owner, size) are derived from the record on
// every put. Implementations may keep recently read records, tokens and
// users in memory; a rollback drops whatever they kept. Implementations are
// not thread-safe: the service serialises
// calls. Writes between begin() and commit() are atomic and durable once
// commit() returns.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace q::server {

struct UserRow {
  std::string id;
  std::string account;
  std::string name;
  bool admin = false;
  std::string passwordHash;
  std::int64_t quotaBytes = -1;  // -1: the service default
  std::string homeFolder;        // empty until first asked for
  std::int64_t createdAt = 0;
};

// A one-time token for an account operation that arrives by mail
// (registration, password reset) or is handed out (collaboration).
struct AccountTokenRow {
  std::string account;
  std::string data;  // the kind's own record, JSON text
};

struct GroupRow {
  std::string id;
  std::string name;
  std::string folder;  // the group's root folder
  std::int64_t createdAt = 0;
};

struct CodeRow {
  std::string account;
  std::string codeHash;
  std::int64_t expiresAt = 0;
  int tries = 0;
};

// A job: work a user asked for that runs on the service's workers. The
// request (elements, parameters) is kept as JSON text.
struct JobRow {
  std::string id;
  std::string type;
  std::string user;     // who asked; the job runs with their rights
  int state = 0;        // 0 waiting, 1 running, 2 failed, 3 done
  int progress = 0;     // percent
  std::string log;
  std::string error;
  std::string request;  // {elements, parameters, requiredParameters}
  std::string runner;   // the instance that claimed it
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
};

// A stored record as parsed JSON together with its stored text (the text is
// exactly what dump() of the JSON gives, so it can be sent as it is).
struct StoredDoc {
  Json json;
  std::string text;
};

// Candidate items for a query; access rules are applied by the caller.
struct ItemFilter {
  std::vector<std::string> folders;  // empty: any folder
  std::vector<std::string> types;    // empty: any type
  std::vector<std::string> excludedTypes;
  std::string nameContains;          // case-insensitive
  int minVisibility = 0;
  std::string sort = "name";         // name, createdAt, updatedAt, type
  bool descending = false;
};

class Store {
 public:
  virtual ~Store() = default;

  virtual void begin() = 0;
  virtual void commit() = 0;
  virtual void rollback() = 0;

  // Accounts
  virtual std::optional<UserRow> userById(const std::string& id) = 0;
  virtual std::optional<UserRow> userByAccount(const std::string& account) = 0;
  virtual void putUser(const UserRow& user) = 0;
  virtual std::int64_t userCount() = 0;
  // Users whose account or name contains the text, ordered by account,
  // strictly after the given account.
  // Only members of the group when one is given.
  virtual std::vector<UserRow> queryUsers(const std::string& text, const std::string& after, int limit,
                                          const std::string& group = {}) = 0;

  // Groups and their members
  virtual std::optional<GroupRow> group(const std::string& id) = 0;
  virtual std::optional<GroupRow> groupByName(const std::string& name) = 0;
  virtual void putGroup(const GroupRow& group) = 0;
  virtual void addGroupMember(const std::string& group, const std::string& user) = 0;
  // Ids of the user's groups, by name.
  virtual std::vector<std::string> groupsOf(const std::string& user) = 0;
  virtual bool isGroupMember(const std::string& group, const std::string& user) = 0;

  // Drops whatever is kept in memory when another process (the command
  // line tools) has committed since the last call.
  virtual void syncWithOtherWriters() = 0;

  // Tokens are stored by hash; kind is "access" or "api".
  virtual void putToken(const std::string& hash, const std::string& user, const std::string& kind,
                        std::int64_t expiresAt) = 0;
  // The user of a live token.
  virtual std::optional<std::string> tokenUser(const std::string& hash, const std::string& kind,
                                               std::int64_t now) = 0;
  virtual void deleteToken(const std::string& hash) = 0;
  // Every token of the user (sign-out everywhere).
  virtual void deleteUserTokens(const std::string& user) = 0;
  virtual void purgeExpired(std::int64_t now) = 0;

  // The account with its tokens, codes, account tokens and memberships;
  // what it stored in folders is the caller's to remove.
  virtual void deleteUser(const std::string& id) = 0;

  // One-time account tokens by hash and kind.
  virtual void putAccountToken(const std::string& hash, const std::string& kind, const std::string& account,
                               const std::string& data, std::int64_t expiresAt) = 0;
  virtual std::optional<AccountTokenRow> accountToken(const std::string& hash, const std::string& kind,
                                                      std::int64_t now) = 0;
  virtual void deleteAccountToken(const std::string& hash) = 0;

  // Pending one-time sign-in codes, one per account.
  virtual void putCode(const CodeRow& code) = 0;
  virtual std::optional<CodeRow> code(const std::string& account) = 0;
  virtual void deleteCode(const std::string& account) = 0;

  // Folders
  virtual std::optional<Json> folder(const std::string& id) = 0;
  virtual void putFolder(const Json& folder) = 0;
  virtual void deleteFolder(const std::string& id) = 0;
  virtual std::vector<Json> subfolders(const std::string& parent) = 0;

  // Items
  virtual std::optional<Json> item(const std::string& id) = 0;
  // The same without copying: shared, immutable, possibly cached.
  virtual std::shared_ptr<const StoredDoc> itemDoc(const std::string& id) = 0;
  // Answers the stored text of the record.
  virtual std::string putItem(const Json& item) = 0;
  virtual void deleteItem(const std::string& id) = 0;
  virtual std::vector<Json> itemsIn(const std::string& folder) = 0;
  virtual std::vector<Json> queryItems(const ItemFilter& filter) = 0;
  // Items with a link to the item.
  virtual std::vector<Json> itemsLinkingTo(const std::string& id) = 0;
  // An item or a folder of that name inside the folder.
  virtual bool nameTaken(const std::string& folder, const std::string& name) = 0;
  // Bytes of files and attachments charged to the user.
  virtual std::uint64_t usedBytes(const std::string& user) = 0;
  // Bytes of everything under a folder, subfolders included: stored files,
  // attachments and the items' own records.
  virtual std::uint64_t folderContentBytes(const std::string& folder) = 0;
  // Every blob hash still referenced (for cleaning up the blob folder).
  virtual std::vector<std::string> referencedHashes() = 0;

  // Jobs
  virtual void putJob(const JobRow& job) = 0;
  virtual std::optional<JobRow> job(const std::string& id) = 0;
  // Newest first; user empty: everyone's. Created within [from, to].
  virtual std::vector<JobRow> jobs(const std::string& user, std::int64_t from, std::int64_t to, int limit) = 0;
  // Moves a waiting job to running for this runner in one atomic update;
  // false when it is not waiting (another instance took it, or it ended).
  // Several instances on one shared database claim jobs this way.
  virtual bool claimJob(const std::string& id, const std::string& runner, std::int64_t now) = 0;
  // Ids of the jobs in a state, oldest first.
  virtual std::vector<std::string> jobsInState(int state) = 0;
};

}  // namespace q::server
