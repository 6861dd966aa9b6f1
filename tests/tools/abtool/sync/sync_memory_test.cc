// Rounds of the sync against the address book in memory, on real book and state files:
// the order of the round's writes and its decisions, without a server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>

#include "tests/tools/abtool/sync/memory_collection_testutil.h"
#include "tests/tools/abtool/sync/sync_testutil.h"

namespace absync {
namespace {

using abtest::BookFile;
using abtest::MemoryCollection;
using abtest::MemoryRound;
using abtest::RoundResult;

// A scratch folder of the test's own, removed after.
class SyncMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "/sync-memory-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // One complete round: it must succeed.
  void Round(BookFile& book) {
    RoundResult round = MemoryRound(book.path(), &server_);
    ASSERT_TRUE(round.ok) << round.error;
  }

  std::string dir_;
  MemoryCollection server_;
};

std::string ThirdCard(const std::string& uid, const std::string& lines) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:Third " + uid + "\r\nN:" + uid +
         ";Third;;;\r\n" + lines + "REV:20260101T000000Z\r\nEND:VCARD\r\n";
}

TEST_F(SyncMemoryTest, TwoBooksShareTheirPersonsGroupsAndAThirdClientsCards) {
  BookFile a(Path("a.sqlite")), b(Path("b.sqlite"));
  std::string ann = a.AddPerson("Ann", "Lee", "ann@example.org");
  std::string ben = a.AddPerson("Ben", "Ray");
  std::string club = a.AddGroup("Club", {ann, ben});
  Round(a);
  EXPECT_EQ(server_.Hrefs().size(), 3u);
  server_.PutCard("third.vcf", ThirdCard("third-1", "X-OTHER:kept\r\n"));
  Round(b);
  EXPECT_EQ(a.Members(club).size(), 2u);
  EXPECT_EQ(b.Members(club), a.Members(club));
  EXPECT_EQ(b.PersonUids().size(), 3u);
  ASSERT_TRUE(b.SetText(ann, kABNoteProperty, "from b"));
  Round(b);
  Round(a);
  EXPECT_EQ(a.Text(ann, kABNoteProperty), "from b");
  EXPECT_EQ(a.Cards(), b.Cards());
  // Nothing changed: a round writes nothing there.
  int writes = server_.writes();
  Round(a);
  Round(b);
  EXPECT_EQ(server_.writes(), writes);
}

TEST_F(SyncMemoryTest, APutThatMeetsA412IsMergedAndSentAgain) {
  BookFile a(Path("a.sqlite"));
  std::string ann = a.AddPerson("Ann", "Lee");
  Round(a);
  std::string href = server_.Hrefs().at(0);
  ASSERT_TRUE(a.SetText(ann, kABNoteProperty, "here"));
  // Another client changes another property just before our PUT.
  bool done = false;
  server_.set_fail([&](const std::string& method, const std::string& at) {
    if (!done && method == "PUT") {
      done = true;
      std::string card = server_.Card(at);
      card.insert(card.find("END:VCARD"), "TITLE:there\r\n");
      server_.PutCard(at.substr(at.rfind('/') + 1), card);
    }
    return false;
  });
  Round(a);
  EXPECT_EQ(a.Text(ann, kABJobTitleProperty), "there");
  EXPECT_NE(server_.Card(href).find("NOTE:here"), std::string::npos) << server_.Card(href);
  EXPECT_NE(server_.Card(href).find("TITLE:there"), std::string::npos) << server_.Card(href);
}

}  // namespace
}  // namespace absync
