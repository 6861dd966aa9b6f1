// The sync's state file: what a round commits is what the next one reads, a file of a newer
// schema is refused, and two first syncs at once both open it.
#include "tools/abtool/sync/sync_state.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "tests/tools/abtool/sync/sync_testutil.h"

namespace absync {
namespace {

class SyncStateTest : public abtest::ScratchFolderTest {
 protected:
  SyncStateTest() : ScratchFolderTest("sync-state") {}
};

TEST_F(SyncStateTest, WhatIsCommittedIsReadBack) {
  std::string path = dir_ + "/book.sqlite.sync";
  std::string error;
  {
    std::unique_ptr<SyncState> state = SyncState::Open(path, &error);
    ASSERT_TRUE(state) << error;
    state->SetToken("t1");
    state->SetSeq(7);
    state->SetSyncedAt(1000.5);
    state->SetComparedAt(900);
    state->Put({"a:ABPerson", "a", "/book/a.vcf", "\"e1\"", "BASE A"});
    state->Put({"b:ABPerson", "b", "/book/b.vcf", "\"e2\"", "BASE B"});
    state->SetSent("a:ABPerson", "SENT A");
    state->SetReceived("b:ABPerson", "RECEIVED B");
    state->NoteGone("c:ABPerson");
    ASSERT_TRUE(state->Commit(&error)) << error;
  }
  std::unique_ptr<SyncState> state = SyncState::Open(path, &error);
  ASSERT_TRUE(state) << error;
  EXPECT_EQ(state->token(), "t1");
  EXPECT_EQ(state->seq(), 7);
  EXPECT_EQ(state->synced_at(), 1000.5);
  EXPECT_EQ(state->compared_at(), 900);
  ASSERT_NE(state->ByHref("/book/b.vcf"), nullptr);
  EXPECT_EQ(state->ByHref("/book/b.vcf")->base, "BASE B");
  ASSERT_NE(state->Sent("a:ABPerson"), nullptr);
  EXPECT_EQ(*state->Sent("a:ABPerson"), "SENT A");
  ASSERT_NE(state->Received("b:ABPerson"), nullptr);
  EXPECT_EQ(*state->Received("b:ABPerson"), "RECEIVED B");
  EXPECT_TRUE(state->IsGone("c:ABPerson"));
  // A row written again forgets the cards noted for it; a record synced again is not gone.
  state->Put({"b:ABPerson", "b", "/book/b.vcf", "\"e3\"", "BASE B2"});
  state->Put({"c:ABPerson", "c", "/book/c.vcf", "\"e4\"", "BASE C"});
  state->ClearReceived();
  ASSERT_TRUE(state->Commit(&error)) << error;
  state = SyncState::Open(path, &error);
  ASSERT_TRUE(state) << error;
  EXPECT_EQ(state->Received("b:ABPerson"), nullptr);
  EXPECT_FALSE(state->IsGone("c:ABPerson"));
  EXPECT_NE(state->Sent("a:ABPerson"), nullptr);
}

// The rows are read as a round asks for them: what it changes before it reads them, and
// what it reads after changing others, is what a state read whole gives, and what it
// commits replaces the file's rows as a state read whole would.
TEST_F(SyncStateTest, RowsReadAsAskedAgreeWithTheFile) {
  std::string path = dir_ + "/book.sqlite.sync";
  std::string error;
  {
    std::unique_ptr<SyncState> state = SyncState::Open(path, &error);
    ASSERT_TRUE(state) << error;
    state->Put({"a:ABPerson", "a", "/book/a.vcf", "\"e1\"", "BASE A"});
    state->Put({"b:ABPerson", "b", "/book/b.vcf", "\"e2\"", "BASE B"});
    state->Put({"c:ABPerson", "c", "/book/c.vcf", kUnconfirmedEtag, "BASE C"});
    state->NoteGone("g:ABPerson");
    state->SetBookStamp("12 3");
    ASSERT_TRUE(state->Commit(&error)) << error;
  }
  std::unique_ptr<SyncState> state = SyncState::Open(path, &error);
  ASSERT_TRUE(state) << error;
  EXPECT_EQ(state->book_stamp(), "12 3");
  EXPECT_EQ(state->CardCount(), 3u);
  // A place taken by another record, of a row not read yet: that row goes.
  state->Put({"d:ABPerson", "d", "/book/a.vcf", "\"e4\"", "BASE D"});
  EXPECT_EQ(state->ByUid("a:ABPerson"), nullptr);
  ASSERT_NE(state->ByHref("/book/a.vcf"), nullptr);
  EXPECT_EQ(state->ByHref("/book/a.vcf")->uid, "d:ABPerson");
  // A row removed before it was read stays removed, whichever key asks.
  state->Remove("b:ABPerson");
  EXPECT_EQ(state->ByHref("/book/b.vcf"), nullptr);
  EXPECT_EQ(state->ByUid("b:ABPerson"), nullptr);
  // A row moved to another place is not found at its old one.
  state->Put({"c:ABPerson", "c", "/book/c2.vcf", kUnconfirmedEtag, "BASE C"});
  EXPECT_EQ(state->ByHref("/book/c.vcf"), nullptr);
  state->Put({"e:ABPerson", "e", "/book/e.vcf", kUnconfirmedEtag, "BASE E"});
  std::set<std::string> unconfirmed;
  for (const CardState& card : state->Unconfirmed()) unconfirmed.insert(card.href);
  EXPECT_EQ(unconfirmed, (std::set<std::string>{"/book/c2.vcf", "/book/e.vcf"}));
  EXPECT_EQ(state->CardCount(), 3u);  // c, d, e
  // Gone rows: read when asked; a record synced again is no longer gone.
  EXPECT_TRUE(state->IsGone("g:ABPerson"));
  EXPECT_FALSE(state->IsGone("h:ABPerson"));
  state->Put({"g:ABPerson", "g", "/book/g.vcf", "\"e5\"", "BASE G"});
  EXPECT_FALSE(state->IsGone("g:ABPerson"));
  EXPECT_EQ(state->CardCount(), 4u);
  ASSERT_TRUE(state->Commit(&error)) << error;

  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "read whole" : "read as asked");
    state = SyncState::Open(path, &error);
    ASSERT_TRUE(state) << error;
    std::map<std::string, std::string> rows;  // uid -> href
    if (whole) {
      for (const auto& [uid, card] : state->cards()) rows[uid] = card.href;
    } else {
      for (const char* uid : {"a", "b", "c", "d", "e", "g"}) {
        if (const CardState* row = state->ByUid(std::string(uid) + ":ABPerson")) {
          rows[row->uid] = row->href;
        }
      }
    }
    EXPECT_EQ(rows, (std::map<std::string, std::string>{{"c:ABPerson", "/book/c2.vcf"},
                                                        {"d:ABPerson", "/book/a.vcf"},
                                                        {"e:ABPerson", "/book/e.vcf"},
                                                        {"g:ABPerson", "/book/g.vcf"}}));
    EXPECT_EQ(state->CardCount(), 4u);
    EXPECT_FALSE(state->IsGone("g:ABPerson"));
    EXPECT_EQ(state->Unconfirmed().size(), 2u);
  }
  // Cleared: nothing of the file's rows is found any more, before the commit too.
  state->Clear();
  EXPECT_EQ(state->ByHref("/book/e.vcf"), nullptr);
  EXPECT_EQ(state->CardCount(), 0u);
  EXPECT_EQ(state->book_stamp(), "");
}

TEST_F(SyncStateTest, AStateOfANewerSchemaIsRefused) {
  std::string path = dir_ + "/book.sqlite.sync";
  std::string error;
  ASSERT_TRUE(SyncState::Open(path, &error)) << error;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_FALSE(SyncState::Open(path, &error));
  EXPECT_NE(error.find("was written by a newer abtool (schema 99"), std::string::npos) << error;
}

// The server's card as it came is kept with its row; a state of the schema before it opens,
// its rows without one until the card comes again.
TEST_F(SyncStateTest, TheServersCardAsItCameIsKeptAndAnOlderStateGainsItsColumn) {
  std::string path = dir_ + "/book.sqlite.sync";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE meta(key TEXT PRIMARY KEY, value);"
                         "CREATE TABLE cards(uid TEXT PRIMARY KEY, card_uid TEXT, "
                         "href TEXT UNIQUE, etag TEXT, base BLOB);"
                         "CREATE TABLE gone(uid TEXT PRIMARY KEY, at REAL);"
                         "INSERT INTO cards VALUES('a:ABPerson', 'a', '/book/a.vcf', '\"e1\"', "
                         "'BASE A');"
                         "INSERT INTO meta VALUES('token', 'old-token');"
                         "PRAGMA user_version=1;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  std::string error;
  auto state = SyncState::Open(path, &error);
  ASSERT_TRUE(state) << error;
  ASSERT_NE(state->ByUid("a:ABPerson"), nullptr);
  EXPECT_EQ(state->ByUid("a:ABPerson")->base, "BASE A");
  EXPECT_EQ(state->ByUid("a:ABPerson")->raw, "");
  // Without the token, the next round lists every card and takes in the ones it lacks.
  EXPECT_EQ(state->token(), "");
  state->SetToken("new-token");
  state->Put({"a:ABPerson", "a", "/book/a.vcf", "\"e2\"", "BASE A2", "RAW A2"});
  state->Put({"b:ABPerson", "b", "/book/b.vcf", "\"e3\"", "BASE B", "RAW B"});
  ASSERT_TRUE(state->Commit(&error)) << error;
  // Put with no card as it came keeps the row's.
  state->Put({"b:ABPerson", "b", "/book/b.vcf", "\"e4\"", "BASE B2"});
  ASSERT_TRUE(state->Commit(&error)) << error;
  state = SyncState::Open(path, &error);
  ASSERT_TRUE(state) << error;
  EXPECT_EQ(state->ByUid("a:ABPerson")->raw, "RAW A2");
  EXPECT_EQ(state->ByUid("b:ABPerson")->raw, "RAW B");
  EXPECT_EQ(state->ByUid("b:ABPerson")->base, "BASE B2");
  EXPECT_EQ(state->token(), "new-token");
}

// Two first syncs at once reported "the sync state is not readable" now and then.
TEST_F(SyncStateTest, TwoFirstSyncsAtOnceBothOpenTheState) {
  for (int round = 0; round < 200; ++round) {
    std::string path = dir_ + "/book" + std::to_string(round) + ".sqlite.sync";
    std::atomic<int> ready{0};
    std::string errors[2];
    bool opened[2] = {false, false};
    auto open = [&](int i) {
      ++ready;
      while (ready.load() < 2) {
      }
      std::unique_ptr<SyncState> state = SyncState::Open(path, &errors[i]);
      opened[i] = state && state->Commit(&errors[i]);
    };
    std::thread first(open, 0), second(open, 1);
    first.join();
    second.join();
    EXPECT_TRUE(opened[0]) << errors[0];
    EXPECT_TRUE(opened[1]) << errors[1];
  }
}

// A state file with a page in the middle of its rows damaged: the reads stopped at the damage
// as if at the end, and what the round then committed went as a success.
TEST_F(SyncStateTest, RowsCutShortByADamagedPageAreAFailedRead) {
  std::string path = Path("book.sqlite.sync");
  std::string error;
  {
    std::unique_ptr<SyncState> state = SyncState::Open(path, &error);
    ASSERT_TRUE(state) << error;
    for (int i = 0; i < 60; ++i) {
      std::string n = std::to_string(i);
      state->Put({n + ":ABPerson", n, "/book/" + n + ".vcf", kUnconfirmedEtag,
                  std::string(10000, static_cast<char>('a' + i % 26))});
    }
    ASSERT_TRUE(state->Commit(&error)) << error;
  }
  ASSERT_FALSE(std::filesystem::exists(path + "-wal")) << "the rows are not all in the file";
  abtest::DamageMiddlePage(path);
  struct Case {
    const char* what;
    std::function<size_t(const SyncState&)> read;  // the rows it gave
  };
  const Case cases[] = {
      {"every row", [](const SyncState& s) { return s.cards().size(); }},
      {"the unconfirmed rows", [](const SyncState& s) { return s.Unconfirmed().size(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<SyncState> state = SyncState::Open(path, &error);
    ASSERT_TRUE(state) << error;
    EXPECT_LT(c.read(*state), 60u);
    EXPECT_NE(state->read_error().find("could not be read"), std::string::npos)
        << state->read_error();
    state->SetToken("after");
    error.clear();
    EXPECT_FALSE(state->Commit(&error));
    EXPECT_EQ(error, state->read_error());
  }
}

}  // namespace
}  // namespace absync
