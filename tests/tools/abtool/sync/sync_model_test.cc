// The model check with a second replica: random operations on two books and, by a third
// client, on the server, with syncs in random order. At the end, after syncs of both books,
// the two books and a third one made from the server alone hold the same persons, values
// and groups.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>

#include "tests/tools/abtool/sync/carddav_server_testutil.h"
#include "tests/tools/abtool/sync/sync_testutil.h"
#include "tools/abtool/sync/sync.h"

namespace absync {
namespace {

using abtest::BookFile;
using abtest::CardDavServer;
using abtest::ServerKind;

// Each test runs once per server kind against a server of its own, started in SetUp. The books
// live in that server's scratch folder.
class SyncModelTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    std::string error;
    server_ = CardDavServer::Start(GetParam(), abtest::Auth::kNone, &error);
    // A fatal failure here makes gtest skip the test body, so server_ is never null there.
    ASSERT_TRUE(server_) << error;
  }
  // One complete sync of `book` as alice. A failure is recorded with the sync's own error text but
  // does not stop the run, so the later steps still execute.
  void Sync(BookFile& book) {
    SyncOptions options;
    options.url = server_->collection();
    options.user = "alice";
    options.password_file = server_->password_file();
    options.book_path = book.path();
    options.verbose = std::getenv("AB_SYNC_MODEL_TRACE") != nullptr;
    std::ostringstream out, err;
    EXPECT_EQ(RunSync(options, out, err), 0) << err.str();
    if (options.verbose)
      std::fprintf(stderr, "SYNC %s\n%s", book.path().c_str(), err.str().c_str());
  }
  std::unique_ptr<CardDavServer> server_;
};

TEST_P(SyncModelTest, TwoBooksAndAThirdClientEndEqual) {
  BookFile a(server_->scratch() + "/a.sqlite");
  BookFile b(server_->scratch() + "/b.sqlite");
  BookFile* books[] = {&a, &b};
  // AB_SYNC_MODEL_SEED runs another sequence, AB_SYNC_MODEL_TRACE prints the steps and the
  // syncs' lines (to search for faults by hand).
  const char* seed = std::getenv("AB_SYNC_MODEL_SEED");
  // A fixed seed makes the draws repeatable: 101 for Radicale, 202 for the other servers. A seed
  // text that is no number gives 0.
  std::mt19937 random(seed ? std::strtoul(seed, nullptr, 10)
                           : (GetParam() == ServerKind::kRadicale ? 101 : 202));
  // Shared by persons, groups and the third client's cards, so no number is used twice.
  int made = 0;
  for (int step = 0; step < 60; ++step) {
    BookFile& book = *books[random() % 2];
    std::vector<std::string> people = book.PersonUids();
    std::vector<std::string> groups = book.GroupUids();
    // Empty when the book has no persons; the cases below then leave out what needs one. The test
    // also keeps the modulo from dividing by zero.
    std::string pick = people.empty() ? "" : people[random() % people.size()];
    std::string label = "step " + std::to_string(step);
    // Of the nine values, 0 and 1 add a person, and 7 and 8 reach the default and sync the book.
    int op = random() % 9;
    if (std::getenv("AB_SYNC_MODEL_TRACE"))
      std::fprintf(stderr, "STEP %d op %d on %s pick %s\n", step, op, book.path().c_str(),
                   pick.c_str());
    switch (op) {
      case 0:
      case 1:
        book.AddPerson("Person", std::to_string(made), "p" + std::to_string(made) + "@x.org");
        ++made;
        break;
      case 2:
        if (!pick.empty()) book.SetText(pick, kABNoteProperty, label);
        break;
      case 3:
        if (!pick.empty()) book.SetText(pick, kABFirstNameProperty, label);
        break;
      case 4:
        if (!pick.empty()) book.Remove(pick);
        break;
      case 5:
        // The first group is always created; once there is one, about one draw in three creates
        // another and the rest change a membership.
        if (groups.empty() || random() % 3 == 0) {
          book.AddGroup("Group " + std::to_string(made++),
                        pick.empty() ? std::vector<std::string>{} : std::vector{pick});
        } else if (!pick.empty()) {
          book.SetMembership(groups[random() % groups.size()], pick, random() % 2 == 0);
        }
        break;
      // The braces are needed: without them the jump to default would cross the initialization of
      // `hrefs`, which does not compile.
      case 6: {
        // The third client: a new card, or a card of the server changed or deleted.
        std::vector<std::string> hrefs = server_->ListHrefs();
        int what = random() % 3;
        // An empty collection always gets a new card, which also keeps the modulo below from a
        // zero divisor.
        if (what == 0 || hrefs.empty()) {
          std::string uid = "third-" + std::to_string(made++);
          server_->PutCard(uid + ".vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid +
                                             "\r\nFN:Third " + uid + "\r\nN:" + uid +
                                             ";Third;;;\r\nX-OTHER:kept\r\nEND:VCARD\r\n");
          break;
        }
        std::string href = hrefs[random() % hrefs.size()];
        std::string card = server_->GetCard(href);
        // Group cards are left alone, so this client changes and deletes only other cards.
        if (card.empty() || card.find("KIND:group") != std::string::npos) break;
        if (what == 1) {
          card.insert(card.find("END:VCARD"), "TITLE:" + label + "\r\n");
          // PutCard takes the name within the collection, so "/x/y/p.vcf" is cut to "p.vcf".
          server_->PutCard(href.substr(href.rfind('/') + 1), card);
        } else {
          // The root already ends in a slash, so the one that starts the href is dropped.
          server_->Request("DELETE", server_->root() + href.substr(1), "", {});
        }
        break;
      }
      default:
        Sync(book);
        break;
    }
  }
  // Two rounds each: b's first sync may send changes that a gets only in its second, and b's last
  // takes up whatever that one sent.
  Sync(a);
  Sync(b);
  Sync(a);
  Sync(b);
  if (std::getenv("AB_SYNC_MODEL_TRACE")) {
    for (const std::string& href : server_->ListHrefs()) {
      std::fprintf(stderr, "CARD %s\n%s", href.c_str(), server_->GetCard(href).c_str());
    }
  }
  // Never edited and synced only now, so it shows what the server alone holds, without any earlier
  // sync state.
  BookFile c(server_->scratch() + "/c.sqlite");
  Sync(c);
  EXPECT_EQ(a.Cards(), b.Cards());
  EXPECT_EQ(c.Cards(), a.Cards());
  EXPECT_EQ(a.PersonUids(), b.PersonUids());
  EXPECT_EQ(c.PersonUids(), a.PersonUids());
  EXPECT_EQ(a.GroupUids(), b.GroupUids());
  EXPECT_EQ(c.GroupUids(), a.GroupUids());
  for (const std::string& group : a.GroupUids()) {
    EXPECT_EQ(b.Members(group), a.Members(group)) << group;
    EXPECT_EQ(c.Members(group), a.Members(group)) << group;
    EXPECT_EQ(c.Text(group, kABGroupNameProperty), a.Text(group, kABGroupNameProperty));
  }
  // One card for each person and group: a card left over on the server that no book shows would
  // pass the comparisons above but fail here.
  EXPECT_EQ(server_->ListHrefs().size(), a.PersonUids().size() + a.GroupUids().size());
}

INSTANTIATE_TEST_SUITE_P(Servers, SyncModelTest,
                         ::testing::Values(ServerKind::kRadicale, ServerKind::kXandikos,
                                           ServerKind::kSabre),
                         [](const auto& info) { return abtest::ServerName(info.param); });

}  // namespace
}  // namespace absync
