// A round whose save of the book fails says why, and leaves the next round to complete it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>

#include "tests/tools/abtool/sync/memory_collection_testutil.h"
#include "tests/tools/abtool/sync/sync_testutil.h"

namespace absync {
namespace {

using abtest::BookFile;
using abtest::MemoryCollection;
using abtest::MemoryRound;
using abtest::RoundResult;

class SyncSaveErrorTest : public abtest::ScratchFolderTest {
 protected:
  SyncSaveErrorTest() : ScratchFolderTest("sync-save") {}
};

// Every failed save was reported as a lock held by another program, whatever its cause:
// the line gives the store's own cause.
TEST_F(SyncSaveErrorTest, AFailedSaveNamesItsCause) {
  MemoryCollection server;
  BookFile book(dir_ + "/a.sqlite");
  std::string ann = book.AddPerson("Ann", "Lee");
  RoundResult first = MemoryRound(book.path(), &server);
  ASSERT_TRUE(first.ok) << first.error;
  std::string href = server.Hrefs().at(0);
  std::string card = server.Card(href);
  card.insert(card.find("END:VCARD"), "TITLE:there\r\n");
  server.PutCard(href.substr(href.rfind('/') + 1), card);

  // Another connection takes the book's write lock just before the round saves it.
  sqlite3* locker = nullptr;
  RoundResult locked = MemoryRound(book.path(), &server, [&](const std::string& step) {
    if (step == "save book" && !locker) {
      EXPECT_EQ(sqlite3_open(book.path().c_str(), &locker), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(locker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    return false;
  });
  ASSERT_NE(locker, nullptr);
  sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(locker);
  EXPECT_FALSE(locked.ok);
  EXPECT_TRUE(
      locked.error.starts_with("the book could not be saved: another program holds it "
                               "locked ("))
      << locked.error;

  RoundResult next = MemoryRound(book.path(), &server);
  ASSERT_TRUE(next.ok) << next.error;
  EXPECT_EQ(book.Text(ann, kABJobTitleProperty), "there");
}

}  // namespace
}  // namespace absync
