// What the round makes of the bytes a server gives for a card: 8-bit text of no character
// set read as the rest of the round reads it, and an answer that is no card never merged.
#include <gtest/gtest.h>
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

class SyncCardTextTest : public abtest::ScratchFolderTest {
 protected:
  SyncCardTextTest() : ScratchFolderTest("sync-text") {}
};

std::string Warnings(const RoundResult& round) {
  std::string out;
  for (const std::string& note : round.notes) {
    if (note.starts_with("warning: ")) out += note + "\n";
  }
  return out;
}

std::string NameOf(const std::string& href) { return href.substr(href.rfind('/') + 1); }

// The merge read the server's card as Mac OS Roman where the book's receiving reads it as
// Windows-1252: a merged "Café" came here as "CafÈ".
TEST_F(SyncCardTextTest, EightBitTextIsReadAsWindows1252InAMergeAndNamed) {
  MemoryCollection server;
  BookFile book(dir_ + "/a.sqlite");
  std::string ann = book.AddPerson("Ann", "Lee");
  ASSERT_TRUE(MemoryRound(book.path(), &server).ok);
  std::string href = server.Hrefs().at(0);
  ASSERT_TRUE(book.SetText(ann, kABNoteProperty, "here"));
  std::string card = server.Card(href);
  card.insert(card.find("END:VCARD"), "TITLE:Caf\xe9\r\n");
  server.PutCard(NameOf(href), card);

  RoundResult round = MemoryRound(book.path(), &server);
  ASSERT_TRUE(round.ok) << round.error;
  EXPECT_EQ(round.summary.merged, 1);
  EXPECT_EQ(book.Text(ann, kABJobTitleProperty), "Caf\xc3\xa9");
  EXPECT_EQ(book.Text(ann, kABNoteProperty), "here");
  EXPECT_NE(Warnings(round).find(href + ": text of no character set"), std::string::npos)
      << Warnings(round);
}

// An answer that is no card (an error page, an empty body) in place of a card we know is
// skipped, not merged: the record stays as it is here, and the round says so and fails.
TEST_F(SyncCardTextTest, AnAnswerThatIsNoCardIsSkippedNeverMerged) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"an error page", "<html><body>502 Bad Gateway</body></html>"},
      {"an empty body", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    MemoryCollection server;
    BookFile book(dir_ + "/a.sqlite");
    std::string ann = book.AddPerson("Ann", "Lee");
    ASSERT_TRUE(MemoryRound(book.path(), &server).ok);
    std::string href = server.Hrefs().at(0);
    std::string card = server.Card(href);
    ASSERT_TRUE(book.SetText(ann, kABNoteProperty, "here"));
    server.PutCard(NameOf(href), c.body);

    RoundResult round = MemoryRound(book.path(), &server);
    EXPECT_FALSE(round.ok);
    EXPECT_NE(round.error.find("skipped"), std::string::npos) << round.error;
    EXPECT_NE(Warnings(round).find(href + ": the server's answer is no card"), std::string::npos)
        << Warnings(round);
    EXPECT_EQ(round.summary.merged, 0);
    EXPECT_EQ(round.summary.deleted_here, 0);
    EXPECT_EQ(book.Text(ann, kABNoteProperty), "here");
    EXPECT_EQ(book.Text(ann, kABFirstNameProperty), "Ann");

    // A card there again: the change here goes out.
    server.PutCard(NameOf(href), card);
    RoundResult next = MemoryRound(book.path(), &server);
    ASSERT_TRUE(next.ok) << next.error;
    EXPECT_NE(server.Card(href).find("NOTE:here"), std::string::npos) << server.Card(href);
  }
}

}  // namespace
}  // namespace absync
