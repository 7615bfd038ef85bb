#include "server/sqlite_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "core/sqlite.hpp"
#include "server/private_files.hpp"

namespace q::server {
namespace {

// Each entry moves the schema one version up; never edit a shipped entry.
const char* const kMigrations[] = {
    R"sql(
CREATE TABLE users(
  id TEXT PRIMARY KEY,
  account TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  admin INTEGER NOT NULL DEFAULT 0,
  pwhash TEXT NOT NULL,
  quota INTEGER NOT NULL DEFAULT -1,
  home TEXT NOT NULL DEFAULT '',
  created INTEGER NOT NULL);
CREATE TABLE tokens(
  hash TEXT PRIMARY KEY,
  user TEXT NOT NULL,
  kind TEXT NOT NULL,
  expires INTEGER NOT NULL);
CREATE TABLE codes(
  account TEXT PRIMARY KEY,
  hash TEXT NOT NULL,
  expires INTEGER NOT NULL,
  tries INTEGER NOT NULL);
CREATE TABLE folders(
  id TEXT PRIMARY KEY,
  parent TEXT NOT NULL,
  name TEXT NOT NULL,
  doc TEXT NOT NULL);
CREATE INDEX folders_parent ON folders(parent, name);
CREATE TABLE items(
  id TEXT PRIMARY KEY,
  folder TEXT NOT NULL,
  name TEXT NOT NULL,
  type TEXT NOT NULL,
  owner TEXT NOT NULL,
  visibility INTEGER NOT NULL,
  size INTEGER NOT NULL,
  created TEXT NOT NULL,
  updated TEXT NOT NULL,
  doc TEXT NOT NULL);
CREATE INDEX items_folder ON items(folder, name);
CREATE INDEX items_owner ON items(owner);
)sql",
    R"sql(
CREATE TABLE groups(
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  folder TEXT NOT NULL DEFAULT '',
  created INTEGER NOT NULL);
CREATE TABLE group_members(
  grp TEXT NOT NULL,
  user TEXT NOT NULL,
  PRIMARY KEY(grp, user));
CREATE INDEX group_members_user ON group_members(user);
)sql",
    R"sql(
CREATE TABLE account_tokens(
  hash TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  account TEXT NOT NULL,
  data TEXT NOT NULL,
  expires INTEGER NOT NULL);
CREATE INDEX account_tokens_account ON account_tokens(account);
)sql",
    R"sql(
CREATE TABLE jobs(
  id TEXT PRIMARY KEY,
  type TEXT NOT NULL,
  user TEXT NOT NULL,
  state INTEGER NOT NULL,
  progress INTEGER NOT NULL,
  log TEXT NOT NULL,
  error TEXT NOT NULL,
  request TEXT NOT NULL,
  runner TEXT NOT NULL,
  created INTEGER NOT NULL,
  updated INTEGER NOT NULL);
CREATE INDEX jobs_user ON jobs(user, created);
CREATE INDEX jobs_state ON jobs(state, created);
)sql",
};

std::string itemOwner(const Json& item) {
  for (const char* key : {"quotaUser", "createdBy"}) {
    auto it = item.find(key);
    if (it != item.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

std::int64_t itemBytes(const Json& item) {
  std::int64_t total = 0;
  if (auto it = item.find("filesize"); it != item.end() && it->is_number_integer()) total += it->get<std::int64_t>();
  if (auto it = item.find("attachments"); it != item.end() && it->is_array()) {
    for (const auto& a : *it) {
      if (auto f = a.find("filesize"); f != a.end() && f->is_number_integer()) total += f->get<std::int64_t>();
    }
  }
  return total;
}

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(const std::filesystem::path& file) {
    // SQLite gives its journal files the database file's mode, so an
    // owner-only database keeps them owner-only too.
    int fd = openPrivate(file, O_RDWR);
    if (fd < 0) throw std::runtime_error("cannot open database " + file.string() + ": " + std::strerror(errno));
    ::close(fd);
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      std::error_code ec;
      std::filesystem::path extra = file;
      extra += suffix;
      if (std::filesystem::exists(extra, ec)) {
        std::filesystem::permissions(extra, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::replace, ec);
      }
    }
    SqliteOptions options;
    options.busyTimeoutMs = 10000;
    options.fullSync = true;
    options.foreignKeys = true;
    // The whole file would be read on every start; damage shows up as
    // failed requests instead, and the file is never replaced.
    options.quickCheck = false;
    options.createFolders = false;
    options.errorLabel = "database";
    db_ = Database::connect(file, options);
    migrate();
  }

  void begin() override { exec("BEGIN IMMEDIATE"); }
  void commit() override { exec("COMMIT"); }
  void rollback() override {
    // Records read inside the transaction may have been cached with changes
    // that are now undone.
    dropCaches();
    if (!db_.autocommit()) exec("ROLLBACK");
  }

  std::optional<UserRow> userById(const std::string& id) override {
    if (auto it = users_.find(id); it != users_.end()) return it->second;
    auto s = prep("SELECT id,account,name,admin,pwhash,quota,home,created FROM users WHERE id=?");
    s.bind(1, id);
    auto u = readUser(s);
    if (u) remember(users_, id, *u);
    return u;
  }
  std::optional<UserRow> userByAccount(const std::string& account) override {
    auto s = prep("SELECT id,account,name,admin,pwhash,quota,home,created FROM users WHERE account=?");
    s.bind(1, account);
    return readUser(s);
  }
  void putUser(const UserRow& u) override {
    auto s = prep(
        "INSERT INTO users(id,account,name,admin,pwhash,quota,home,created) VALUES(?,?,?,?,?,?,?,?) "
        "ON CONFLICT(id) DO UPDATE SET account=excluded.account,name=excluded.name,admin=excluded.admin,"
        "pwhash=excluded.pwhash,quota=excluded.quota,home=excluded.home");
    s.bind(1, u.id).bind(2, u.account).bind(3, u.name).bind(4, std::int64_t(u.admin)).bind(5, u.passwordHash);
    s.bind(6, u.quotaBytes).bind(7, u.homeFolder).bind(8, u.createdAt);
    users_.erase(u.id);
    s.step();
  }
  std::int64_t userCount() override {
    auto s = prep("SELECT COUNT(*) FROM users");
    s.step();
    return s.int64(0);
  }
  std::vector<UserRow> queryUsers(const std::string& text, const std::string& after, int limit,
                                  const std::string& group) override {
    auto s = prep(
        "SELECT id,account,name,admin,pwhash,quota,home,created FROM users WHERE account > ?1 AND "
        "(instr(lower(account), lower(?2)) > 0 OR instr(lower(name), lower(?2)) > 0) AND "
        "(?4 = '' OR id IN (SELECT user FROM group_members WHERE grp=?4)) ORDER BY account LIMIT ?3");
    s.bind(1, after).bind(2, text).bind(3, std::int64_t(limit)).bind(4, group);
    std::vector<UserRow> out;
    while (auto u = readUser(s)) out.push_back(std::move(*u));
    return out;
  }

  std::optional<GroupRow> group(const std::string& id) override {
    auto s = prep("SELECT id,name,folder,created FROM groups WHERE id=?");
    s.bind(1, id);
    return readGroup(s);
  }
  std::optional<GroupRow> groupByName(const std::string& name) override {
    auto s = prep("SELECT id,name,folder,created FROM groups WHERE name=?");
    s.bind(1, name);
    return readGroup(s);
  }
  void putGroup(const GroupRow& g) override {
    auto s = prep(
        "INSERT INTO groups(id,name,folder,created) VALUES(?,?,?,?) "
        "ON CONFLICT(id) DO UPDATE SET name=excluded.name,folder=excluded.folder");
    s.bind(1, g.id).bind(2, g.name).bind(3, g.folder).bind(4, g.createdAt);
    s.step();
  }
  void addGroupMember(const std::string& group, const std::string& user) override {
    memberships_.erase(user);
    prep("INSERT OR IGNORE INTO group_members(grp,user) VALUES(?,?)").bind(1, group).bind(2, user).step();
  }
  std::vector<std::string> groupsOf(const std::string& user) override {
    if (auto it = memberships_.find(user); it != memberships_.end()) return it->second;
    auto s = prep("SELECT g.id FROM group_members m JOIN groups g ON g.id=m.grp WHERE m.user=? ORDER BY g.name");
    s.bind(1, user);
    std::vector<std::string> out;
    while (s.step()) out.push_back(s.text(0));
    remember(memberships_, user, out);
    return out;
  }
  bool isGroupMember(const std::string& group, const std::string& user) override {
    auto groups = groupsOf(user);
    return std::find(groups.begin(), groups.end(), group) != groups.end();
  }

  void syncWithOtherWriters() override {
    auto s = prep("PRAGMA data_version");
    s.step();
    std::int64_t version = s.int64(0);
    if (version != dataVersion_) dropCaches();
    dataVersion_ = version;
  }

  void putToken(const std::string& hash, const std::string& user, const std::string& kind,
                std::int64_t expiresAt) override {
    auto s = prep("INSERT OR REPLACE INTO tokens(hash,user,kind,expires) VALUES(?,?,?,?)");
    s.bind(1, hash).bind(2, user).bind(3, kind).bind(4, expiresAt);
    tokens_.erase(hash);
    s.step();
  }
  std::optional<std::string> tokenUser(const std::string& hash, const std::string& kind,
                                       std::int64_t now) override {
    // Only live tokens are kept; an unknown one is looked up every time, as
    // another process (token add) may have stored it since.
    if (auto it = tokens_.find(hash); it != tokens_.end()) {
      if (it->second.kind == kind && it->second.expires > now) return it->second.user;
      if (it->second.expires <= now) tokens_.erase(it);
      return std::nullopt;
    }
    auto s = prep("SELECT user,kind,expires FROM tokens WHERE hash=?");
    s.bind(1, hash);
    if (!s.step()) return std::nullopt;
    TokenEntry t{s.text(0), s.text(1), s.int64(2)};
    if (t.expires <= now) return std::nullopt;
    remember(tokens_, hash, t);
    if (t.kind != kind) return std::nullopt;
    return t.user;
  }
  void deleteToken(const std::string& hash) override {
    tokens_.erase(hash);
    prep("DELETE FROM tokens WHERE hash=?").bind(1, hash).step();
  }
  void deleteUserTokens(const std::string& user) override {
    std::erase_if(tokens_, [&](const auto& entry) { return entry.second.user == user; });
    prep("DELETE FROM tokens WHERE user=?").bind(1, user).step();
  }
  void purgeExpired(std::int64_t now) override {
    tokens_.clear();
    prep("DELETE FROM tokens WHERE expires<=?").bind(1, now).step();
    prep("DELETE FROM codes WHERE expires<=?").bind(1, now).step();
    prep("DELETE FROM account_tokens WHERE expires<=?").bind(1, now).step();
  }

  void deleteUser(const std::string& id) override {
    auto u = userById(id);
    if (!u) return;
    prep("DELETE FROM tokens WHERE user=?").bind(1, id).step();
    prep("DELETE FROM group_members WHERE user=?").bind(1, id).step();
    prep("DELETE FROM codes WHERE account=?").bind(1, u->account).step();
    prep("DELETE FROM account_tokens WHERE account=?").bind(1, u->account).step();
    prep("DELETE FROM users WHERE id=?").bind(1, id).step();
    std::erase_if(tokens_, [&](const auto& entry) { return entry.second.user == id; });
    memberships_.erase(id);
    users_.erase(id);
  }

  void putAccountToken(const std::string& hash, const std::string& kind, const std::string& account,
                       const std::string& data, std::int64_t expiresAt) override {
    auto s = prep("INSERT OR REPLACE INTO account_tokens(hash,kind,account,data,expires) VALUES(?,?,?,?,?)");
    s.bind(1, hash).bind(2, kind).bind(3, account).bind(4, data).bind(5, expiresAt);
    s.step();
  }
  std::optional<AccountTokenRow> accountToken(const std::string& hash, const std::string& kind,
                                              std::int64_t now) override {
    auto s = prep("SELECT account,data FROM account_tokens WHERE hash=? AND kind=? AND expires>?");
    s.bind(1, hash).bind(2, kind).bind(3, now);
    if (!s.step()) return std::nullopt;
    return AccountTokenRow{s.text(0), s.text(1)};
  }
  void deleteAccountToken(const std::string& hash) override {
    prep("DELETE FROM account_tokens WHERE hash=?").bind(1, hash).step();
  }

  void putCode(const CodeRow& c) override {
    auto s = prep("INSERT OR REPLACE INTO codes(account,hash,expires,tries) VALUES(?,?,?,?)");
    s.bind(1, c.account).bind(2, c.codeHash).bind(3, c.expiresAt).bind(4, std::int64_t(c.tries));
    s.step();
  }
  std::optional<CodeRow> code(const std::string& account) override {
    auto s = prep("SELECT account,hash,expires,tries FROM codes WHERE account=?");
    s.bind(1, account);
    if (!s.step()) return std::nullopt;
    return CodeRow{s.text(0), s.text(1), s.int64(2), static_cast<int>(s.int64(3))};
  }
  void deleteCode(const std::string& account) override { prep("DELETE FROM codes WHERE account=?").bind(1, account).step(); }

  std::optional<Json> folder(const std::string& id) override {
    if (auto it = folders_.find(id); it != folders_.end()) return it->second->json;
    auto s = prep("SELECT doc FROM folders WHERE id=?");
    s.bind(1, id);
    auto doc = readStored(s);
    if (!doc) return std::nullopt;
    rememberDoc(folders_, id, doc);
    return doc->json;
  }
  void putFolder(const Json& f) override {
    folders_.erase(f.at("_id").get<std::string>());
    auto s = prep("INSERT OR REPLACE INTO folders(id,parent,name,doc) VALUES(?,?,?,?)");
    s.bind(1, f.at("_id").get<std::string>()).bind(2, f.at("parent").get<std::string>());
    s.bind(3, f.at("name").get<std::string>()).bind(4, f.dump());
    s.step();
  }
  void deleteFolder(const std::string& id) override {
    folders_.erase(id);
    prep("DELETE FROM folders WHERE id=?").bind(1, id).step();
  }
  std::vector<Json> subfolders(const std::string& parent) override {
    auto s = prep("SELECT doc FROM folders WHERE parent=? ORDER BY name");
    s.bind(1, parent);
    return readDocs(s);
  }

  std::optional<Json> item(const std::string& id) override {
    auto doc = itemDoc(id);
    if (!doc) return std::nullopt;
    return doc->json;
  }
  std::shared_ptr<const StoredDoc> itemDoc(const std::string& id) override {
    if (auto it = items_.find(id); it != items_.end()) return it->second;
    auto s = prep("SELECT doc FROM items WHERE id=?");
    s.bind(1, id);
    auto doc = readStored(s);
    if (doc) rememberDoc(items_, id, doc);
    return doc;
  }
  std::string putItem(const Json& it) override {
    items_.erase(it.at("_id").get<std::string>());
    auto s = prep(
        "INSERT OR REPLACE INTO items(id,folder,name,type,owner,visibility,size,created,updated,doc) "
        "VALUES(?,?,?,?,?,?,?,?,?,?)");
    s.bind(1, it.at("_id").get<std::string>()).bind(2, it.at("folder").get<std::string>());
    s.bind(3, it.at("name").get<std::string>()).bind(4, it.value("type", std::string()));
    s.bind(5, itemOwner(it)).bind(6, std::int64_t(it.value("visibility", 1)));
    s.bind(7, itemBytes(it)).bind(8, it.value("createdAt", std::string()));
    std::string doc;
    appendJson(doc, it);  // the fast writer: a scene can be tens of megabytes
    s.bind(9, it.value("updatedAt", std::string())).bind(10, doc);
    s.step();
    return doc;
  }
  void deleteItem(const std::string& id) override {
    items_.erase(id);
    prep("DELETE FROM items WHERE id=?").bind(1, id).step();
  }
  std::vector<Json> itemsIn(const std::string& folder) override {
    auto s = prep("SELECT doc FROM items WHERE folder=? ORDER BY name");
    s.bind(1, folder);
    return readDocs(s);
  }
  std::vector<Json> queryItems(const ItemFilter& f) override {
    // The statement text is fixed per shape; every value is a bound parameter.
    std::string sql = "SELECT doc FROM items WHERE visibility >= ?1 AND (?2 = '' OR instr(lower(name), lower(?2)) > 0)";
    std::vector<std::string> binds;
    auto inList = [&](const char* column, const std::vector<std::string>& values, bool negate) {
      if (values.empty()) return;
      sql += std::string(" AND ") + column + (negate ? " NOT IN (" : " IN (");
      for (std::size_t i = 0; i < values.size(); ++i) {
        sql += (i ? ",?" : "?") + std::to_string(3 + binds.size());
        binds.push_back(values[i]);
      }
      sql += ")";
    };
    inList("folder", f.folders, false);
    inList("type", f.types, false);
    inList("type", f.excludedTypes, true);
    const char* column = f.sort == "createdAt" ? "created" : f.sort == "updatedAt" ? "updated" : f.sort == "type" ? "type" : "name";
    sql += std::string(" ORDER BY ") + column + (f.descending ? " DESC" : " ASC") + ", id";
    auto s = db_.prepare(sql);
    s.bind(1, std::int64_t(f.minVisibility)).bind(2, f.nameContains);
    for (std::size_t i = 0; i < binds.size(); ++i) s.bind(static_cast<int>(3 + i), binds[i]);
    return readDocs(s);
  }
  std::vector<Json> itemsLinkingTo(const std::string& id) override {
    auto s = prep(
        "SELECT doc FROM items WHERE id IN (SELECT items.id FROM items, json_each(items.doc,'$.links') AS l "
        "WHERE l.type='object' AND json_extract(l.value,'$.to')=?) ORDER BY name, id");
    s.bind(1, id);
    return readDocs(s);
  }
  bool nameTaken(const std::string& folder, const std::string& name) override {
    auto s = prep(
        "SELECT 1 WHERE EXISTS(SELECT 1 FROM items WHERE folder=?1 AND name=?2) OR "
        "EXISTS(SELECT 1 FROM folders WHERE parent=?1 AND name=?2)");
    s.bind(1, folder).bind(2, name);
    return s.step();
  }
  std::uint64_t usedBytes(const std::string& user) override {
    auto s = prep("SELECT COALESCE(SUM(size),0) FROM items WHERE owner=?");
    s.bind(1, user);
    s.step();
    return static_cast<std::uint64_t>(s.int64(0));
  }
  std::uint64_t folderContentBytes(const std::string& folder) override {
    auto s = prep(
        "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION SELECT f.id FROM folders f JOIN sub ON f.parent = sub.id) "
        "SELECT COALESCE(SUM(size + length(doc)),0) FROM items WHERE folder IN (SELECT id FROM sub)");
    s.bind(1, folder);
    s.step();
    return static_cast<std::uint64_t>(s.int64(0));
  }
  std::vector<std::string> referencedHashes() override {
    auto s = prep(
        "SELECT h FROM (SELECT json_extract(doc,'$.hash') AS h FROM items UNION "
        "SELECT CASE WHEN a.type='object' THEN json_extract(a.value,'$.hash') END "
        "FROM items, json_each(items.doc,'$.attachments') AS a) WHERE typeof(h)='text'");
    std::vector<std::string> out;
    while (s.step()) out.push_back(s.text(0));
    return out;
  }

  void putJob(const JobRow& j) override {
    auto s = prep(
        "INSERT OR REPLACE INTO jobs(id,type,user,state,progress,log,error,request,runner,created,updated) "
        "VALUES(?,?,?,?,?,?,?,?,?,?,?)");
    s.bind(1, j.id).bind(2, j.type).bind(3, j.user).bind(4, j.state).bind(5, j.progress).bind(6, j.log);
    s.bind(7, j.error).bind(8, j.request).bind(9, j.runner).bind(10, j.createdAt).bind(11, j.updatedAt);
    s.run();
  }
  std::optional<JobRow> job(const std::string& id) override {
    auto s = prep(
        "SELECT id,type,user,state,progress,log,error,request,runner,created,updated FROM jobs WHERE id=?");
    s.bind(1, id);
    return readJob(s);
  }
  std::vector<JobRow> jobs(const std::string& user, std::int64_t from, std::int64_t to, int limit) override {
    auto s = prep(
        "SELECT id,type,user,state,progress,log,error,request,runner,created,updated FROM jobs "
        "WHERE (?1 = '' OR user = ?1) AND created >= ?2 AND created <= ?3 ORDER BY created DESC, id LIMIT ?4");
    s.bind(1, user).bind(2, from).bind(3, to).bind(4, std::int64_t(limit));
    std::vector<JobRow> out;
    while (auto j = readJob(s)) out.push_back(std::move(*j));
    return out;
  }
  bool claimJob(const std::string& id, const std::string& runner, std::int64_t now) override {
    auto s = prep("UPDATE jobs SET state=1, runner=?2, updated=?3 WHERE id=?1 AND state=0 RETURNING id");
    s.bind(1, id).bind(2, runner).bind(3, now);
    bool claimed = s.step();
    s.reset();
    return claimed;
  }
  std::vector<std::string> jobsInState(int state) override {
    auto s = prep("SELECT id FROM jobs WHERE state=? ORDER BY created, id");
    s.bind(1, state);
    std::vector<std::string> out;
    while (s.step()) out.push_back(s.text(0));
    return out;
  }

 private:
  void exec(const char* sql) { db_.exec(sql); }

  static std::optional<JobRow> readJob(Statement& s) {
    if (!s.step()) return std::nullopt;
    JobRow j;
    j.id = s.text(0);
    j.type = s.text(1);
    j.user = s.text(2);
    j.state = static_cast<int>(s.int64(3));
    j.progress = static_cast<int>(s.int64(4));
    j.log = s.text(5);
    j.error = s.text(6);
    j.request = s.text(7);
    j.runner = s.text(8);
    j.createdAt = s.int64(9);
    j.updatedAt = s.int64(10);
    return j;
  }

  // Compiled once per connection; the handle resets it when it goes.
  Statement prep(const char* sql) { return db_.prepareCached(sql); }

  void migrate() {
    exec("CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    std::int64_t version = 0;
    {
      auto s = prep("SELECT value FROM meta WHERE key='schema'");
      if (s.step()) version = std::stoll(s.text(0));
    }
    const auto count = static_cast<std::int64_t>(std::size(kMigrations));
    if (version > count) throw std::runtime_error("database schema is newer than this program");
    for (; version < count; ++version) {
      begin();
      try {
        exec(kMigrations[version]);
        prep("INSERT OR REPLACE INTO meta(key,value) VALUES('schema',?)").bind(1, std::to_string(version + 1)).step();
        commit();
      } catch (...) {
        rollback();
        throw;
      }
    }
  }

  static std::optional<GroupRow> readGroup(Statement& s) {
    if (!s.step()) return std::nullopt;
    return GroupRow{s.text(0), s.text(1), s.text(2), s.int64(3)};
  }
  static std::optional<UserRow> readUser(Statement& s) {
    if (!s.step()) return std::nullopt;
    UserRow u;
    u.id = s.text(0);
    u.account = s.text(1);
    u.name = s.text(2);
    u.admin = s.int64(3) != 0;
    u.passwordHash = s.text(4);
    u.quotaBytes = s.int64(5);
    u.homeFolder = s.text(6);
    u.createdAt = s.int64(7);
    return u;
  }
  static std::shared_ptr<const StoredDoc> readStored(Statement& s) {
    if (!s.step()) return nullptr;
    auto doc = std::make_shared<StoredDoc>();
    doc->text = s.text(0);
    doc->json = Json::parse(doc->text);
    return doc;
  }

  // Caches are bounded by starting over; the working set of an editor
  // session is far below the limit.
  static constexpr std::size_t kCacheLimit = 50000;
  template <class Map, class Value>
  static void remember(Map& map, const std::string& key, Value value) {
    if (map.size() >= kCacheLimit) map.clear();
    map.emplace(key, std::move(value));
  }
  // Records can be large (scenes): the kept ones are also bounded by the
  // size of their text (roughly a third of what the parsed form takes).
  static constexpr std::size_t kDocTextLimit = 32u << 20;
  using DocMap = std::unordered_map<std::string, std::shared_ptr<const StoredDoc>>;
  void rememberDoc(DocMap& map, const std::string& key, std::shared_ptr<const StoredDoc> doc) {
    if (doc->text.size() > kDocTextLimit / 64) return;
    // Erased entries are not subtracted, so this errs towards starting over.
    docText_ += doc->text.size();
    if (docText_ > kDocTextLimit) {
      items_.clear();
      folders_.clear();
      docText_ = doc->text.size();
    }
    remember(map, key, std::move(doc));
  }
  void dropCaches() {
    docText_ = 0;
    users_.clear();
    memberships_.clear();
    tokens_.clear();
    items_.clear();
    folders_.clear();
  }

  struct TokenEntry {
    std::string user;
    std::string kind;
    std::int64_t expires = 0;
  };
  static std::vector<Json> readDocs(Statement& s) {
    std::vector<Json> out;
    while (s.step()) out.push_back(Json::parse(s.text(0)));
    return out;
  }

  Database db_;
  std::unordered_map<std::string, UserRow> users_;
  std::unordered_map<std::string, std::vector<std::string>> memberships_;
  std::int64_t dataVersion_ = -1;
  std::unordered_map<std::string, TokenEntry> tokens_;
  DocMap items_;
  DocMap folders_;
  std::size_t docText_ = 0;
};

}  // namespace

std::unique_ptr<Store> openSqliteStore(const std::filesystem::path& file) {
  return std::make_unique<SqliteStore>(file);
}

}  // namespace q::server
