/*
 * Exercises KvStore, a store of JSON values by key. Its default database is the file
 * "tessel.sqlite" in the given folder, and a second constructor argument picks another database
 * name. An optional last argument to set, get and keys names a separate collection. The tests
 * cover reopening, key ordering, statement binding, recovery from a damaged file, unparsable
 * values, and deleteDatabase with its fixed error texts.
 */
#include "platform/cache/kv_store.hpp"

#include <gtest/gtest.h>

#include "core/sqlite.hpp"
#include "platform/cache/tests/temp_dir.hpp"

namespace q::cache {
namespace {

using test::TempDir;

TEST(KvStore, StructuredValuesRoundTripAcrossReopen) {
  TempDir dir;
  // The values cover a number, a boolean, an array holding null, a nested object, a string and
  // null. A stored null must come back through find as a present value, not as absent.
  const Json values[] = {1.5, true, Json::array({1, "a", nullptr}), Json{{"x", {{"y", 2}}}}, "text", nullptr};
  {
    KvStore kv(dir);
    int i = 0;
    for (const auto& v : values) kv.set("k" + std::to_string(i++), v);
    // The third argument stores "other" in the collection "second", and it is invisible from the
    // default collection.
    kv.set("other", 7, "second");
  }
  KvStore kv(dir);
  int i = 0;
  for (const auto& v : values) {
    auto got = kv.find("k" + std::to_string(i++));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, v);
  }
  EXPECT_EQ(kv.get("missing", "fallback"), "fallback");
  EXPECT_EQ(kv.get("other", 0, "second"), 7);
  EXPECT_FALSE(kv.find("other").has_value()) << "collections are separate";
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "tessel.sqlite"));
}

TEST(KvStore, KeysAreKeptInKeyOrderAndRemoveFirstDropsTheLowest) {
  TempDir dir;
  KvStore kv(dir);
  // keys() sorts by byte order, giving "a" < "acl_2" < "b" < "c" < "items_1". So removeFirst(2)
  // drops "a" and "acl_2".
  for (const char* k : {"b", "a", "items_1", "acl_2", "c"}) kv.set(k, 1);
  EXPECT_EQ(kv.keys(), (std::vector<std::string>{"a", "acl_2", "b", "c", "items_1"}));
  kv.removeFirst(2);
  EXPECT_EQ(kv.keys(), (std::vector<std::string>{"b", "c", "items_1"}));
  kv.remove("c");
  EXPECT_EQ(kv.count(), 2u);
  kv.clear();
  EXPECT_EQ(kv.count(), 0u);
}

TEST(KvStore, KeysAndValuesNeverChangeTheStatement) {
  TempDir dir;
  KvStore kv(dir);
  // Both key and value hold SQL text. They must be stored verbatim and leave the table intact, as
  // the count of 2 shows.
  const std::string evil = "x'); DROP TABLE kv_data; --";
  kv.set(evil, evil);
  kv.set("plain", 1);
  EXPECT_EQ(kv.get(evil), evil);
  EXPECT_EQ(kv.count(), 2u);
  // Collection names are checked rather than bound, so a name with ';' or a space throws KvError.
  // keys("a b") takes its argument as such a name.
  EXPECT_THROW(kv.set("k", 1, "data; DROP TABLE x"), KvError);
  EXPECT_THROW(kv.keys("a b"), KvError);
}

TEST(KvStore, DamagedFileIsMovedAsideAndOtherDatabasesSurvive) {
  TempDir dir;
  {
    KvStore other(dir, "other");
    other.set("keep", "me");
    KvStore tessel(dir);
    tessel.set("lost", 1);
  }
  // Garbage where the database was (a crash mid-copy, a disk fault).
  test::writeText(dir.path() / "tessel.sqlite", std::string(8192, 'x'));
  std::filesystem::remove(dir.path() / "tessel.sqlite-wal");
  KvStore tessel(dir);
  EXPECT_EQ(tessel.get("lost", "default"), "default");
  EXPECT_FALSE(tessel.lastError().empty());
  tessel.set("fresh", 2);
  EXPECT_EQ(tessel.get("fresh"), 2);
  bool movedAside = false;
  for (auto& f : std::filesystem::directory_iterator(dir.path()))
    movedAside |= f.path().filename().string().rfind("tessel.sqlite.corrupt-", 0) == 0;
  EXPECT_TRUE(movedAside);
  KvStore other(dir, "other");
  EXPECT_EQ(other.get("keep"), "me");
  EXPECT_TRUE(other.lastError().empty());
}

TEST(KvStore, UnparsableValueReadsAsAbsent) {
  TempDir dir;
  KvStore kv(dir);
  kv.set("k", 1);
  // After close(), a second connection plants invalid JSON. The next get on the same KvStore
  // returns the caller's default.
  kv.close();
  {
    // Planted by a second connection, as a foreign writer might.
    Database db = Database::open(dir.path() / "tessel.sqlite", "");
    auto st = db.prepare("UPDATE kv_data SET value = ?1 WHERE key = 'k'");
    st.bind(1, std::string_view("{not json"));
    st.run();
  }
  EXPECT_EQ(kv.get("k", "default"), "default");
}

TEST(KvStore, DeleteDatabaseIsBlockedByAnotherConnectionThenSucceeds) {
  TempDir dir;
  KvStore a(dir);
  a.set("token", "t");
  {
    // While `b` holds a connection to "tessel", deleteDatabase on `a` throws KvError with the
    // fixed text. Once `b` is destroyed, deletion succeeds and removes the file. The next get
    // starts a new empty database.
    KvStore b(dir);
    b.get("token");
    try {
      a.deleteDatabase();
      FAIL() << "deletion should be blocked";
    } catch (const KvError& e) {
      EXPECT_STREQ(e.what(), "Database deletion is blocked. Please close all connections to \"tessel\".");
    }
  }
  a.deleteDatabase();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "tessel.sqlite"));
  // The next use starts an empty database.
  EXPECT_EQ(a.get("token", nullptr), nullptr);
}

TEST(KvStore, DeleteFailureReportsTheFixedText) {
  TempDir dir;
  KvStore kv(dir);
  kv.set("a", 1);
  kv.close();
  // A directory in place of the -wal companion cannot be removed as a file
  // while it holds an entry.
  std::filesystem::remove(dir.path() / "tessel.sqlite-wal");
  // A non-empty directory named like the -wal companion cannot be removed. That makes
  // deleteDatabase throw with its fixed failure text.
  std::filesystem::create_directories(dir.path() / "tessel.sqlite-wal" / "inner");
  try {
    kv.deleteDatabase();
    FAIL() << "deletion should fail";
  } catch (const KvError& e) {
    EXPECT_STREQ(e.what(), "An error occured while deleting a IndexedDB database.");
  }
}

}  // namespace
}  // namespace q::cache
