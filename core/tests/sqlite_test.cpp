/*
 * Tests the SQLite wrapper. Statements are prepared, bound, stepped and read. The tests also cover
 * cached statements, whole transactions, SqliteError codes and labels, lock waits, and damaged
 * files. Each test works in its own ScratchDir. scratchDb gives a table whose v column has no
 * declared type, so each bound value keeps its own storage class.
 */
#include "core/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "testsupport/log_capture.hpp"
#include "testsupport/scratch.hpp"

using namespace q;
using q::testing::ScratchDir;
using q::testing::readFile;
using q::testing::writeFile;

namespace {

// The label becomes the connection's errorLabel; the default is empty.
Database scratchDb(const ScratchDir& dir, const std::string& label = {}) {
  SqliteOptions o;
  o.errorLabel = label;
  Database db = Database::connect(dir / "t.sqlite", o);
  db.exec("CREATE TABLE t(k TEXT PRIMARY KEY, v)");
  return db;
}

}  // namespace

TEST(Sqlite, ValuesOfEveryTypeComeBackAsBound) {
  ScratchDir dir;
  Database db = scratchDb(dir);
  // Both strings are built with an explicit length of 3, so the check proves text and blobs are
  // not cut at a NUL byte.
  const std::string withNul("a\0b", 3);
  const std::string bytes("\x00\xff\x10", 3);
  struct Case {
    const char* key;
    std::function<void(Statement&)> bind;
    std::function<void(const Statement&)> check;
  };
  const Case cases[] = {
      {"text", [&](Statement& s) { s.bind(2, withNul); }, [&](const Statement& s) { EXPECT_EQ(s.text(0), withNul); }},
      {"blob", [&](Statement& s) { s.bindBlob(2, bytes); }, [&](const Statement& s) { EXPECT_EQ(s.blob(0), bytes); }},
      {"max", [](Statement& s) { s.bind(2, std::numeric_limits<std::int64_t>::max()); },
       [](const Statement& s) { EXPECT_EQ(s.int64(0), std::numeric_limits<std::int64_t>::max()); }},
      {"min", [](Statement& s) { s.bind(2, std::numeric_limits<std::int64_t>::min()); },
       [](const Statement& s) { EXPECT_EQ(s.int64(0), std::numeric_limits<std::int64_t>::min()); }},
      {"real", [](Statement& s) { s.bind(2, 0.1); }, [](const Statement& s) { EXPECT_DOUBLE_EQ(s.real(0), 0.1); }},
      {"null", [](Statement& s) { s.bindNull(2); },
       [](const Statement& s) {
         // A NULL reads as empty text and as zero.
         EXPECT_TRUE(s.isNull(0));
         EXPECT_EQ(s.text(0), "");
         EXPECT_EQ(s.int64(0), 0);
       }},
      // Bound text is a value, never part of the statement.
      {"quote", [](Statement& s) { s.bind(2, "x'); DROP TABLE t; --"); },
       [](const Statement& s) { EXPECT_EQ(s.text(0), "x'); DROP TABLE t; --"); }},
  };
  // The same prepared insert is run once per case, so run must leave it ready for the next set of
  // binds.
  auto insert = db.prepare("INSERT INTO t(k, v) VALUES(?1, ?2)");
  for (const auto& c : cases) {
    insert.bind(1, c.key);
    c.bind(insert);
    insert.run();
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto read = db.prepare("SELECT v FROM t WHERE k = ?1");
    read.bind(1, c.key);
    ASSERT_TRUE(read.step());
    c.check(read);
    // A second step returning false shows there is exactly one row per key.
    EXPECT_FALSE(read.step());
  }
}

TEST(Sqlite, FailuresNameTheCallOrTheLabelAndKeepTheCode) {
  ScratchDir dir;
  Database plain = scratchDb(dir);
  plain.exec("INSERT INTO t(k, v) VALUES('a', 1)");
  struct Case {
    const char* name;
    std::string label;
    std::function<void(Database&)> act;
    std::string prefix;
    int code;
  };
  // A unique violation reports the extended primary-key code, not plain SQLITE_CONSTRAINT. Binding
  // index 5 on a one-parameter statement gives SQLITE_RANGE. exec messages carry no call-name
  // prefix, and a label takes the place of the call name.
  const Case cases[] = {
      {"prepare", "", [](Database& db) { db.prepare("SELEC nonsense"); }, "prepare: ", SQLITE_ERROR},
      {"step", "", [](Database& db) { db.prepare("INSERT INTO t(k, v) VALUES('a', 2)").run(); },
       "step: UNIQUE constraint failed", SQLITE_CONSTRAINT_PRIMARYKEY},
      {"bind", "", [](Database& db) { db.prepare("SELECT ?1").bind(5, std::int64_t(1)); }, "bind: ", SQLITE_RANGE},
      {"exec", "", [](Database& db) { db.exec("DROP TABLE missing"); }, "no such table", SQLITE_ERROR},
      {"labelled step", "database", [](Database& db) { db.prepare("INSERT INTO t(k, v) VALUES('a', 2)").run(); },
       "database: UNIQUE constraint failed", SQLITE_CONSTRAINT_PRIMARYKEY},
      {"labelled exec", "database", [](Database& db) { db.exec("DROP TABLE missing"); }, "database: no such table",
       SQLITE_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SqliteOptions o;
    o.errorLabel = c.label;
    // Each case opens its own connection to the shared file, and the row 'a' inserted earlier
    // makes the 'a' inserts collide.
    Database db = Database::connect(dir / "t.sqlite", o);
    try {
      c.act(db);
      ADD_FAILURE() << "no error";
    } catch (const SqliteError& e) {
      // rfind with position 0 returns 0 only when the message starts with the prefix.
      EXPECT_EQ(std::string(e.what()).rfind(c.prefix, 0), 0u) << e.what();
      EXPECT_EQ(e.code(), c.code) << e.what();
      EXPECT_FALSE(e.corrupt());
    }
  }
  // A closed connection refuses instead of handing SQLite a null handle.
  plain.close();
  EXPECT_THROW(plain.prepare("SELECT 1"), SqliteError);
  EXPECT_THROW(plain.exec("SELECT 1"), SqliteError);
  // A default-constructed Statement also throws instead of stepping.
  EXPECT_THROW(Statement().step(), SqliteError);
}

TEST(Sqlite, AWriterWaitsForTheLockThenReportsBusy) {
  ScratchDir dir;
  Database holder = scratchDb(dir);
  SqliteOptions o;
  // With a 50 ms busy timeout, the second connection waits briefly for the lock and then fails.
  o.busyTimeoutMs = 50;
  Database other = Database::connect(dir / "t.sqlite", o);
  // BEGIN IMMEDIATE takes the write lock at once and keeps it until COMMIT.
  holder.exec("BEGIN IMMEDIATE");
  holder.exec("INSERT INTO t(k, v) VALUES('held', 1)");
  auto write = other.prepare("INSERT INTO t(k, v) VALUES('other', 1)");
  try {
    write.step();
    ADD_FAILURE() << "the write went through a held lock";
  } catch (const SqliteError& e) {
    EXPECT_TRUE(e.busy()) << e.what();
  }
  // Readers see the last commit meanwhile (WAL).
  auto count = other.prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count.step());
  // The held insert is not committed yet, so the other connection still counts 0 rows.
  EXPECT_EQ(count.int64(0), 0);
  // Both statements are reset: count so it re-reads after the commit, and write so the failed step
  // can be retried.
  count.reset();
  holder.exec("COMMIT");
  write.reset();
  write.run();
  ASSERT_TRUE(count.step());
  // Two rows: 'held' from the committed transaction and 'other' from the retried write.
  EXPECT_EQ(count.int64(0), 2);
}

TEST(Sqlite, CachedStatementsAreResetUnboundAndNeverShared) {
  ScratchDir dir;
  Database db = scratchDb(dir);
  const char* insert = "INSERT INTO t(k, v) VALUES(?1, ?2)";
  // bind returns the statement, so calls chain.
  db.prepareCached(insert).bind(1, "a").bind(2, 1).run();
  // The next handle starts without the last one's values: v is NULL.
  db.prepareCached(insert).bind(1, "b").step();
  const char* select = "SELECT k, v FROM t ORDER BY k";
  auto outer = db.prepareCached(select);
  ASSERT_TRUE(outer.step());
  EXPECT_EQ(outer.text(0), "a");
  {
    // Same text while the outer one is mid-way: an independent statement.
    auto inner = db.prepareCached(select);
    ASSERT_TRUE(inner.step());
    ASSERT_TRUE(inner.step());
    EXPECT_EQ(inner.text(0), "b");
    EXPECT_TRUE(inner.isNull(1));
  }
  ASSERT_TRUE(outer.step());
  EXPECT_EQ(outer.text(0), "b");
  // Moving the connection keeps the cache and the live handle working.
  Database moved = std::move(db);
  EXPECT_FALSE(db.isOpen());
  // outer has already read both rows, so this step reports the end.
  EXPECT_FALSE(outer.step());
  // Assigning an empty Statement releases the old handle before the moved connection is used.
  outer = Statement();
  auto again = moved.prepareCached(select);
  EXPECT_TRUE(again.step());
  EXPECT_EQ(again.text(0), "a");
}

TEST(Sqlite, TransactionCommitsOrRollsBackAsAWhole) {
  ScratchDir dir;
  Database db = scratchDb(dir);
  // The second body repeats the key 'kept', so it throws. Its 'undone' row is rolled back with it,
  // and autocommit shows that no transaction was left open.
  db.transaction([&] { db.exec("INSERT INTO t(k, v) VALUES('kept', 1)"); });
  EXPECT_THROW(db.transaction([&] {
    db.exec("INSERT INTO t(k, v) VALUES('undone', 1)");
    db.exec("INSERT INTO t(k, v) VALUES('kept', 2)");
  }),
               SqliteError);
  EXPECT_TRUE(db.autocommit());
  auto keys = db.prepare("SELECT group_concat(k) FROM t");
  ASSERT_TRUE(keys.step());
  EXPECT_EQ(keys.text(0), "kept");
}

TEST(Sqlite, DamagedFileIsRebuiltByOpenButLeftAloneByConnect) {
  q::testing::LogCapture log;
  ScratchDir dir;
  const std::string garbage(8192, 'x');
  // 8192 bytes of 'x' are not a database file.
  writeFile(dir / "cache.sqlite", garbage);
  std::string recovered;
  // open moves the damaged file aside, reports the copy's path in recovered, logs a warning and
  // creates the schema afresh. The copy keeps the original bytes.
  Database rebuilt = Database::open(dir / "cache.sqlite", "CREATE TABLE fresh(x)", &recovered);
  EXPECT_FALSE(recovered.empty());
  EXPECT_EQ(readFile(recovered), garbage);
  EXPECT_TRUE(log.contains("Local database cache.sqlite is damaged"));
  rebuilt.exec("INSERT INTO fresh VALUES(1)");

  writeFile(dir / "data.sqlite", garbage);
  SqliteOptions o;
  o.errorLabel = "database";
  try {
    // connect on the same garbage throws a corrupt error that starts with the label, and leaves
    // the file unchanged.
    Database::connect(dir / "data.sqlite", o);
    ADD_FAILURE() << "opened a damaged file";
  } catch (const SqliteError& e) {
    EXPECT_TRUE(e.corrupt()) << e.what();
    EXPECT_EQ(std::string(e.what()).rfind("database: ", 0), 0u) << e.what();
  }
  EXPECT_EQ(readFile(dir / "data.sqlite"), garbage);

  // An unusable path says which file could not be opened.
  writeFile(dir / "plain", "x");
  try {
    // No database can be created below a regular file, and the message names that full path.
    Database::connect(dir / "plain" / "t.sqlite", o);
    ADD_FAILURE() << "opened a file below a plain file";
  } catch (const SqliteError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cannot open database " + (dir / "plain" / "t.sqlite").string() + ": ", 0), 0u)
        << e.what();
  }
}
