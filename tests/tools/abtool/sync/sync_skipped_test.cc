// A card the server holds and the sync cannot take in (too large, an ETag that could never
// go back in a request) is skipped: still there, never taken for a card deleted there, and
// the round says so and fails.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>

#include "tests/tools/abtool/sync/carddav_server_testutil.h"
#include "tests/tools/abtool/sync/memory_collection_testutil.h"
#include "tests/tools/abtool/sync/sync_testutil.h"
#include "tools/abtool/sync/dav_client.h"
#include "tools/abtool/sync/http_client.h"
#include "tools/abtool/sync/sync_state.h"

namespace absync {
namespace {

using abtest::BookFile;
using abtest::MemoryCollection;
using abtest::MemoryRound;
using abtest::RoundResult;

class SyncSkippedTest : public abtest::ScratchFolderTest {
 protected:
  SyncSkippedTest() : ScratchFolderTest("sync-skipped") {}
};

// The state's row of the record `uid`, with its ETag made that of a card we sent and have
// not seen since (as a round leaves it when the server did not report our write).
void MarkUnconfirmed(const std::string& state_path, const std::string& uid) {
  std::string error;
  std::unique_ptr<SyncState> state = SyncState::Open(state_path, &error);
  ASSERT_TRUE(state) << error;
  ASSERT_NE(state->ByUid(uid), nullptr);
  CardState row = *state->ByUid(uid);
  row.etag = "unconfirmed";
  state->Put(row);
  ASSERT_TRUE(state->Commit(&error)) << error;
}

bool StateKnows(const std::string& state_path, const std::string& uid) {
  std::string error;
  std::unique_ptr<SyncState> state = SyncState::Open(state_path, &error);
  EXPECT_TRUE(state) << error;
  return state && state->ByUid(uid) != nullptr;
}

const std::string kBadEtag = "\"x\x01\"";

TEST_F(SyncSkippedTest, ACardSkippedThereIsNeverTakenForDeleted) {
  struct Case {
    const char* name;
    bool put_gives_etag;  // the first round's PUT answers with an ETag
    // After the first round: the fault, and what is done here.
    std::function<void(MemoryCollection&, BookFile&, const std::string& uid,
                       const std::string& href)>
        fault;
    bool deleted_here;  // the person is removed here: once the fault is gone, there too
  } cases[] = {
      {"unconfirmed card, bad getetag", true,
       [](MemoryCollection& server, BookFile& book, const std::string& uid,
          const std::string& href) {
         MarkUnconfirmed(book.path() + ".sync", uid);
         server.SetEtag(href, kBadEtag);
       },
       false},
      {"unconfirmed card, over the bound", true,
       [](MemoryCollection& server, BookFile& book, const std::string& uid, const std::string&) {
         MarkUnconfirmed(book.path() + ".sync", uid);
         server.set_max_card(10);
       },
       false},
      {"deleted here, empty ETag, over the bound", false,
       [](MemoryCollection& server, BookFile& book, const std::string& uid, const std::string&) {
         server.set_max_card(10);
         ASSERT_TRUE(book.Remove(uid));
       },
       true},
      {"deleted here, DELETE answered 412, then a bad ETag", true,
       [](MemoryCollection& server, BookFile& book, const std::string& uid,
          const std::string& href) {
         server.SetEtag(href, kBadEtag);
         ASSERT_TRUE(book.Remove(uid));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    MemoryCollection server;
    server.set_put_gives_etag(c.put_gives_etag);
    BookFile book(Path("a.sqlite"));
    std::string ann = book.AddPerson("Ann", "Lee");
    RoundResult first = MemoryRound(book.path(), &server);
    ASSERT_TRUE(first.ok) << first.error;
    ASSERT_EQ(server.Hrefs().size(), 1u);
    std::string href = server.Hrefs()[0];
    c.fault(server, book, ann, href);

    // Twice: a round that fails leaves the next no less to do.
    for (int round = 0; round < 2; ++round) {
      RoundResult skipped = MemoryRound(book.path(), &server);
      EXPECT_FALSE(skipped.ok);
      EXPECT_NE(skipped.error.find("1 card on the server was skipped (see the warnings)"),
                std::string::npos)
          << skipped.error;
      std::string warnings;
      for (const std::string& note : skipped.notes) {
        if (note.starts_with("warning: ")) warnings += note + "\n";
      }
      EXPECT_NE(warnings.find(href), std::string::npos) << warnings;
      EXPECT_EQ(skipped.summary.deleted_here, 0);
      EXPECT_EQ(skipped.summary.deleted_there, 0);
      EXPECT_EQ(book.PersonUids().size(), c.deleted_here ? 0u : 1u);
      EXPECT_EQ(server.Hrefs().size(), 1u);
      EXPECT_TRUE(StateKnows(book.path() + ".sync", ann));
    }

    // The card takeable again: the deletion here, kept, goes there; nothing else changes.
    server.set_max_card(4u << 20);
    if (server.Card(href).size() > 0) server.SetEtag(href, "\"fine\"");
    RoundResult healed = MemoryRound(book.path(), &server);
    EXPECT_TRUE(healed.ok) << healed.error;
    EXPECT_EQ(book.PersonUids().size(), c.deleted_here ? 0u : 1u);
    EXPECT_EQ(server.Hrefs().size(), c.deleted_here ? 0u : 1u);
    EXPECT_EQ(StateKnows(book.path() + ".sync", ann), !c.deleted_here);
  }
}

// A DELETE answered 412 looks at the card: only a card gone counts as deleted, never one
// that is there and cannot be taken in.
TEST(DavDeleteTest, A412IsADeletionOnlyWhenTheCardIsGone) {
  const std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:a\r\nFN:a\r\nEND:VCARD\r\n";
  auto with_etag = [&](const std::string& etag) {
    return "HTTP/1.1 200 OK\r\nETag: " + etag +
           "\r\nContent-Length: " + std::to_string(card.size()) + "\r\n\r\n" + card;
  };
  struct Case {
    const char* name;
    std::string get;  // the answer to the GET after the 412
    Collection::WriteOutcome outcome;
  } cases[] = {
      {"gone", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
       Collection::WriteOutcome::kOk},
      {"there, changed", with_etag("\"b\""), Collection::WriteOutcome::kPreconditionFailed},
      {"there, a control character in its ETag", with_etag("\"b\x01\""),
       Collection::WriteOutcome::kPreconditionFailed},
      {"failing", "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n",
       Collection::WriteOutcome::kFailed},
  };
  for (const Case& c : cases) {
    abtest::FaultServer server([&](const std::string& request) -> std::string {
      if (request.starts_with("DELETE")) {
        return "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n";
      }
      return c.get;
    });
    std::string error;
    std::unique_ptr<HttpClient> http = HttpClient::Create(HttpSettings(), &error);
    ASSERT_TRUE(http) << error;
    DavClient dav(http.get(), server.root() + "book/");
    EXPECT_EQ(dav.Delete("/book/a.vcf", "\"a\"", &error), c.outcome) << c.name << ": " << error;
  }
}

}  // namespace
}  // namespace absync
