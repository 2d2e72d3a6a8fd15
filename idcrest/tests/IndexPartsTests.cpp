// The parts the index of identities is made of, each on its own: the identity index (a write's
// changes seen by its batch alone, own changes put back over a reading that may have missed
// them, the digest of what it holds), PostgreSQL's freshness (the server's digest of the tables
// is the index's own, and what proves the index to a write) and SQLite's write batches (whose
// commit moved the change counter).

#include <chrono>
#include <string>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <testing/TestPaths.hpp>
#include <testing/WaitUntil.hpp>
#include <tools_common/Errors.hpp>

#include "IdentityIndex.hpp"
#include "PgFreshness.hpp"
#include "SQLiteWriteBatch.hpp"
#include "StoreTestSupport.hpp"

namespace idcrest {
namespace {

using namespace std::chrono_literals;

UserIdentity user(std::int64_t id, const std::string& name, std::int64_t uid) {
  return {id, name, uid, name, "/home/" + name};
}

// A write's changes are its batch's until they are applied: its view proposes the rows as they
// changed, the index's own view as they were; a change applied while a reading is under way is
// put back over it only when the reading may not have seen it.
TEST(IdentityIndex, PendingChangesAndReadingsThatMissOwnChanges) {
  IdentityIndex index(false);
  index.apply({{user(1, "ann", 100), false}, {user(2, "bob", 101), false}}, 0);
  const std::vector<IdentityChange> pending{
      {user(1, "anna", 100), false}, {user(2, "", 0), true}, {user(3, "cy", 102), false}};
  {
    const auto lock = index.readLock();
    const IdentityIndex::View mine = index.view(&pending);
    const IdentityIndex::View theirs = index.view();
    EXPECT_TRUE(mine.users(UserText::UserName, "ANN").empty());
    EXPECT_EQ(mine.users(UserText::UserName, "Anna"), (std::vector<std::int64_t>{1}));
    EXPECT_TRUE(mine.usersWithUid(101).empty());
    EXPECT_EQ(mine.usersWithUid(102), (std::vector<std::int64_t>{3}));
    EXPECT_EQ(theirs.users(UserText::UserName, "ann"), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(theirs.usersWithUid(101), (std::vector<std::int64_t>{2}));
    EXPECT_TRUE(theirs.users(UserText::UserName, "cy").empty());
  }

  // A reading begins; two own commits come, tagged 7 and 9; the reading's snapshot saw 7.
  const std::uint64_t mark = index.readingBegins();
  index.apply({{user(4, "dee", 103), false}}, 7);
  index.apply({{user(5, "eve", 104), false}}, 9);
  IdentityIndex::Content read = index.fresh();
  read.putUser(user(1, "ann", 100));
  read.putUser(user(4, "dee", 103));
  EXPECT_EQ(index.replace(std::move(read), mark, [](std::uint64_t tag) { return tag != 7; }), 1u);
  const auto lock = index.readLock();
  const IdentityIndex::View now = index.view();
  EXPECT_EQ(now.users(UserText::PosixName, "eve"), (std::vector<std::int64_t>{5}));
  EXPECT_EQ(now.users(UserText::HomeDirectory, "/home/dee"), (std::vector<std::int64_t>{4}));
  EXPECT_TRUE(now.usersWithUid(101).empty());
}

// The digest changes with every identity and with nothing else, and goes back when a change is
// undone.
TEST(IdentityIndex, DigestFollowsWhatItHolds) {
  IdentityIndex index(true);
  const IdentityDigests empty = index.digests().first;
  index.apply({{user(1, "ann", 100), false}}, 0);
  const IdentityDigests one = index.digests().first;
  EXPECT_NE(one.users, empty.users);
  EXPECT_EQ(one.users.rows, 1);
  index.apply({{user(1, "anne", 100), false}}, 0);
  EXPECT_NE(index.digests().first.users, one.users);
  index.apply({{user(1, "ann", 100), false}}, 0);
  EXPECT_EQ(index.digests().first.users, one.users);
  index.apply({{GroupIdentity{9, "u-9", "Crew", 900, "crew"}, false}}, 0);
  EXPECT_EQ(index.digests().first.users, one.users);
  EXPECT_EQ(index.digests().first.groups.rows, 1);
  index.apply({{user(1, "", 0), true}}, 0);
  EXPECT_EQ(index.digests().first.users, empty.users);
}

// The server's digest of the tables is exactly the index's digest of the same rows, names of
// any bytes included (a quote, a colon, letters beyond ASCII, no home directory).
TEST(PgFreshness, TheServersDigestIsTheIndexsOwn) {
  IDCREST_REQUIRE_ENGINE("postgresql");
  testing::ProductTables tables(VX_PRODUCT_DB_FIXTURES, "postgresql");
  ASSERT_TRUE(tables.ready());
  tables.exec(
      "INSERT INTO licensed_users (id, user_name, user_id, posix_name, homedir) VALUES "
      "(1, 'ann', 100, 'ann', '/home/ann'), (2, 'o''brien:x', 101, 'obrien', NULL), "
      "(3, 'Ünïcødé', 102, 'unicode', '/home/ü');"
      "INSERT INTO groups (id, gid, name, uuid, display_name) VALUES "
      "(7, 900, 'crew', '6b1f86b8-7f4e-4a8d-9d55-2d0a8b1c1d09', 'The Crew');");
  IdentityIndex index(true);
  index.apply(
      {{UserIdentity{1, "ann", 100, "ann", "/home/ann"}, false},
       {UserIdentity{2, "o'brien:x", 101, "obrien", ""}, false},
       {UserIdentity{3, "Ünïcødé", 102, "unicode", "/home/ü"}, false},
       {GroupIdentity{7, "6b1f86b8-7f4e-4a8d-9d55-2d0a8b1c1d09", "The Crew", 900, "crew"}, false}},
      0);
  const IdentityDigests held = index.digests().first;
  auto rows = tables.db()->Query(
      "SELECT (SELECT coalesce(bit_xor(('x' || left(md5(id || ':' || octet_length(user_name) || "
      "':' || user_name || ':' || user_id || ':' || octet_length(posix_name) || ':' || posix_name "
      "|| ':' || coalesce(homedir, '')), 16))::bit(64)::bigint), 0) FROM licensed_users), "
      "(SELECT coalesce(bit_xor(('x' || left(md5(id || ':' || octet_length(uuid) || ':' || uuid "
      "|| ':' || octet_length(display_name) || ':' || display_name || ':' || gid || ':' || name), "
      "16))::bit(64)::bigint), 0) FROM groups)");
  ASSERT_TRUE(rows) << tools::errorText(rows.error());
  EXPECT_EQ(rows->values[0][0].value_or(""), std::to_string(held.users.combined));
  EXPECT_EQ(rows->values[0][1].value_or(""), std::to_string(held.groups.combined));
}

// What proves the index to a write: nothing committed since it was read; on a schema that
// notifies, the write's own notification coming back over the listener; not a change of the
// tables' definitions, which the hooks are told of.
TEST(PgFreshness, WhatProvesTheIndexToAWrite) {
  IDCREST_REQUIRE_ENGINE("postgresql");
  testing::ProductTables tables(VX_PRODUCT_DB_FIXTURES, "postgresql");
  ASSERT_TRUE(tables.ready());
  testing_support::PgTestDatabase elsewhere(tables.pg()->server());
  IdentityIndex index(true);
  int identityChanges = 0;
  int definitionChanges = 0;
  PgFreshness::Hooks hooks;
  hooks.changed = [&](bool identities) { identityChanges += identities ? 1 : 0; };
  hooks.definitionsChanged = [&] { ++definitionChanges; };
  hooks.indexStale = [] { return false; };
  PgFreshness freshness(tables.db(), index, hooks);
  auto read = [&] {
    auto tx = tables.db()->Begin({tools::db::Isolation::RepeatableRead, true});
    ASSERT_TRUE(tx);
    auto seen = freshness.see(**tx);
    ASSERT_TRUE(seen) << tools::errorText(seen.error());
    ASSERT_FALSE((*tx)->Commit());
    freshness.indexRead(*seen);
  };
  auto prove = [&] {
    auto tx = tables.db()->Begin();
    EXPECT_TRUE(tx);
    auto proof = freshness.prove(**tx);
    EXPECT_TRUE(proof) << tools::errorText(proof.error());
    return proof && proof->current;
  };
  read();
  EXPECT_TRUE(prove());
  // A commit elsewhere on the server left no row in these tables: still proven.
  elsewhere.run("CREATE TABLE moved (v integer);");
  EXPECT_TRUE(prove());
  // Without notifications, a row another session wrote is the end of the proof; so is one it
  // removed.
  tables.exec(
      "INSERT INTO licensed_users (user_name, user_id, posix_name) VALUES ('other', 1, 'other');");
  EXPECT_FALSE(prove());
  const std::int64_t id =
      std::stoll(tables.scalar("SELECT id FROM licensed_users WHERE user_name = 'other';"));
  index.apply({{UserIdentity{id, "other", 1, "other", ""}, false}}, 0);
  read();
  EXPECT_TRUE(prove());
  tables.exec("DELETE FROM licensed_users WHERE user_name = 'other';");
  EXPECT_FALSE(prove());
  index.apply({{UserIdentity{id, "", 0, "", ""}, true}}, 0);

  // With the listener on the process's own channel, the write's notification proves it.
  auto listener = tables.db()->AcquireListenConnection();
  ASSERT_TRUE(listener);
  ASSERT_FALSE((*listener)->Listen(freshness.syncChannel()));
  std::atomic<bool> stop{false};
  std::thread listening([&] {
    while (!stop) {
      auto notification = (*listener)->Wait();
      if (!notification || !*notification)
        return;
      freshness.synced((*notification)->payload);
    }
  });
  freshness.listening(true);
  elsewhere.run("INSERT INTO moved VALUES (1);");
  EXPECT_TRUE(prove());
  stop = true;
  (*listener)->Interrupt();
  listening.join();
  freshness.lost();

  // The tables' definitions changed: not proven, and told.
  read();
  tables.exec("ALTER TABLE groups ADD COLUMN extra text;");
  EXPECT_FALSE(prove());
  EXPECT_EQ(definitionChanges, 1);
  EXPECT_GE(identityChanges, 1);
}

// On SQLite the batch's own commit moves the change counter, and the reads are not told that
// anybody else committed; another process's commit is told as such.
TEST(SQLiteWriteBatch, OwnCommitsAndAnotherProcessesAreToldApart) {
  for (const bool wal : {false, true}) {
    SCOPED_TRACE(wal ? "write-ahead log" : "rollback journal");
    testing::ProductTables tables(VX_PRODUCT_DB_FIXTURES, "sqlite");
    ASSERT_TRUE(tables.ready());
    if (wal) {
      EXPECT_EQ(tables.scalar("PRAGMA journal_mode = WAL;"), "wal");
    }
    auto batches = SQLiteWriteBatch::open(tables.file());
    ASSERT_TRUE(batches) << tools::errorText(batches.error());
    SQLiteWriteBatch& writes = **batches;
    EXPECT_EQ(writes.logged(), wal);
    auto counters = writes.counters();
    ASSERT_TRUE(counters);
    writes.rebase(*counters);
    EXPECT_EQ(writes.check(), SQLiteWriteBatch::Counters::Current);

    auto turn = writes.take();
    ASSERT_TRUE(turn);
    bool synced = false;
    auto batch = writes.join(*turn, [&](tools::db::Transaction&, bool same) -> core::Result<bool> {
      synced = same;
      return true;
    });
    ASSERT_TRUE(batch) << tools::errorText(batch.error());
    EXPECT_TRUE(synced);
    auto savepoint = writes.savepoint(**batch);
    ASSERT_TRUE(savepoint);
    ASSERT_TRUE((*batch)->tx->Query(
        "INSERT INTO licensed_users (user_name, user_id, posix_name) VALUES ('own', 5, 'own')"));
    ASSERT_TRUE((*batch)->tx->Query("RELEASE " + *savepoint));
    (*batch)->writes = 1;
    int committed = 0;
    int changed = 0;
    EXPECT_FALSE(writes.finish(
        *turn, *batch, true, [&](SQLiteWriteBatch::Batch&) { ++committed; }, [&] { ++changed; }));
    EXPECT_EQ(committed, 1);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(writes.check(), SQLiteWriteBatch::Counters::Current);
    EXPECT_EQ(writes.epoch() % 2, 0u);

    tables.exec(
        "INSERT INTO licensed_users (user_name, user_id, posix_name) VALUES ('other', 6, "
        "'other');");
    EXPECT_EQ(writes.check(), SQLiteWriteBatch::Counters::Foreign);
    EXPECT_FALSE(writes.fileReplaced(true));
  }
}

}  // namespace
}  // namespace idcrest
