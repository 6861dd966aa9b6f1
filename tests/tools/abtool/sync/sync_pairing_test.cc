// The login a book was paired with its address book under: kept in the state, and a sync
// under another login never goes on with the paired address book unasked.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include "tests/tools/abtool/sync/carddav_server_testutil.h"
#include "tests/tools/abtool/sync/memory_collection_testutil.h"
#include "tests/tools/abtool/sync/sync_testutil.h"
#include "tools/abtool/sync/sync.h"
#include "tools/abtool/sync/sync_state.h"

namespace absync {
namespace {

using abtest::BookFile;
using abtest::CardDavServer;
using abtest::MemoryCollection;
using abtest::MemoryRound;
using abtest::RoundResult;
using abtest::ServerKind;

class SyncPairingTest : public abtest::ScratchFolderTest {
 protected:
  SyncPairingTest() : ScratchFolderTest("sync-pairing") {}
};

std::string UserOf(const std::string& state_path) {
  std::string error;
  std::unique_ptr<SyncState> state = SyncState::Open(state_path, &error);
  EXPECT_TRUE(state) << error;
  return state ? state->user() : "";
}

// A state of a build that kept no login.
void ForgetUser(const std::string& state_path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(state_path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "DELETE FROM meta WHERE key = 'user'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
}

TEST_F(SyncPairingTest, TheStateKeepsTheLoginOfThePairing) {
  MemoryCollection server;
  BookFile book(dir_ + "/a.sqlite");
  std::string state = book.path() + ".sync";
  book.AddPerson("Ann", "Lee");
  // A first sync pairs under its login; a later one under another changes nothing of it.
  ASSERT_TRUE(MemoryRound(book.path(), &server).ok);
  EXPECT_EQ(UserOf(state), "alice");
  server.set_user("bob");
  ASSERT_TRUE(MemoryRound(book.path(), &server).ok);
  EXPECT_EQ(UserOf(state), "alice");

  // An older state takes the login of its next complete round, not of one that failed.
  ForgetUser(state);
  EXPECT_EQ(UserOf(state), "");
  std::string ben = book.AddPerson("Ben", "Ray");
  server.Refuse(server.HrefForUid(ben.substr(0, ben.find(':'))), "no");
  EXPECT_FALSE(MemoryRound(book.path(), &server).ok);
  EXPECT_EQ(UserOf(state), "");
  server.ClearFaults();
  ASSERT_TRUE(MemoryRound(book.path(), &server).ok);
  EXPECT_EQ(UserOf(state), "bob");
}

// Paired as alice from the server's root, a sync run as bob from the root went on with
// alice's address book under bob's credentials: the shortcut past discovery is the paired
// login's alone, and another login that finds another address book is told to remove the
// state first.
TEST_F(SyncPairingTest, AnotherLoginDoesNotTakeThePairedAddressBook) {
  std::string error;
  auto server = CardDavServer::Start(ServerKind::kRadicale, abtest::Auth::kNone, &error);
  ASSERT_TRUE(server) << error;
  // Bob's own address book (Radicale without authentication takes the name as it comes).
  std::string bob_book = server->root() + "bob/book/";
  ASSERT_EQ(server->Request(
                "MKCOL", bob_book,
                "<?xml version=\"1.0\"?><d:mkcol xmlns:d=\"DAV:\" "
                "xmlns:c=\"urn:ietf:params:xml:ns:carddav\"><d:set><d:prop>"
                "<d:resourcetype><d:collection/><c:addressbook/></d:resourcetype>"
                "</d:prop></d:set></d:mkcol>",
                {"Content-Type: application/xml", "Authorization: Basic Ym9iOmFueQ=="}),  // bob:any
            201);
  BookFile book(server->scratch() + "/book.sqlite");
  book.AddPerson("Ann", "Lee");
  auto sync = [&](const std::string& user, std::string* err_text) {
    SyncOptions options;
    options.url = server->root();
    options.user = user;
    options.password_file = server->password_file();
    options.book_path = book.path();
    options.stall_timeout_s = 5;
    options.total_timeout_s = 20;
    std::ostringstream out, err;
    int code = RunSync(options, out, err);
    *err_text = err.str();
    return code;
  };
  std::string err;
  ASSERT_EQ(sync("alice", &err), 0) << err;
  ASSERT_EQ(server->ListHrefs().size(), 1u);
  book.AddPerson("Ben", "Ray");
  EXPECT_EQ(sync("bob", &err), 1);
  EXPECT_NE(err.find("the book is synced with " + server->collection()), std::string::npos) << err;
  EXPECT_NE(err.find("remove " + book.path() + ".sync first"), std::string::npos) << err;
  EXPECT_EQ(server->ListHrefs().size(), 1u);  // nothing sent to alice's as bob
  // The paired login still syncs it.
  ASSERT_EQ(sync("alice", &err), 0) << err;
  EXPECT_EQ(server->ListHrefs().size(), 2u);
}

}  // namespace
}  // namespace absync
