// abtool undo of a sync round, as a user runs it: the built program, a book, and a real
// CardDAV server on a loopback port where a third client deletes and changes cards.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/tools/abtool/abtool_testutil.h"

namespace {

namespace fs = std::filesystem;
using abtest::Outcome;

// An export's cards, sorted, each with its member lines sorted: what a book holds, whatever
// the order its records were added in (a record made again comes last).
std::vector<std::string> Cards(const std::string& exported) {
  std::vector<std::string> cards;
  for (size_t start = 0; start < exported.size();) {
    size_t end = exported.find("END:VCARD\r\n", start);
    end = end == std::string::npos ? exported.size() : end + 11;
    std::vector<std::string> lines, members;
    for (size_t at = start; at < end;) {
      size_t eol = exported.find("\r\n", at);
      std::string line = exported.substr(at, eol - at);
      (line.starts_with("X-ADDRESSBOOKSERVER-MEMBER:") ? members : lines).push_back(line);
      at = eol + 2;
    }
    std::sort(members.begin(), members.end());
    std::string card;
    for (const std::string& line : lines) card += line + "\n";
    for (const std::string& line : members) card += line + "\n";
    cards.push_back(card);
    start = end;
  }
  std::sort(cards.begin(), cards.end());
  return cards;
}

class AbtoolJournalSyncTest : public abtest::MachinesSyncTest {
 protected:
  Outcome Sync(const std::string& machine) {
    return Abtool(machine, {"sync", "--url", server_->collection(), "--user", server_->user(),
                            "--password-file", server_->password_file()});
  }
  // The href of the server's card holding `text`, or empty.
  std::string HrefWith(const std::string& text) {
    for (const std::string& href : server_->ListHrefs()) {
      if (href.ends_with(".vcf") && server_->GetCard(href).find(text) != std::string::npos) {
        return href;
      }
    }
    return "";
  }
};

// A round that deletes a person here (another client deleted its card) and changes another
// is undone: the person is made again with its identifier and in its group, the other set
// back, and the next sync sends both, so that the server and a second book have them again.
TEST_F(AbtoolJournalSyncTest, UndoOfARoundMakesTheDeletedPersonAgainAndTheNextSyncSendsIt) {
  Outcome made = Abtool(
      "one", {"import", "-"},
      "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:ada-1\r\nN:Lovelace;Ada;;;\r\nFN:Ada Lovelace\r\n"
      "EMAIL:ada@example.com\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:bob-1\r\nN:Babbage;Bob;;;\r\nFN:Bob Babbage\r\n"
      "NOTE:engines\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\r\nVERSION:3.0\r\nX-ADDRESSBOOKSERVER-KIND:group\r\nN:Team;;;;\r\n"
      "UID:11111111-2222-4333-8444-555555555555\r\nX-ADDRESSBOOKSERVER-MEMBER:urn:uuid:ada-1\r\n"
      "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:bob-1\r\nEND:VCARD\r\n");
  ASSERT_EQ(made.status, 0) << made.err;
  Outcome first = Sync("one");
  ASSERT_EQ(first.status, 0) << first.err;
  std::string before = Abtool("one", {"export"}).out;

  // Another client deletes Ada's card and changes Bob's note.
  std::string ada = HrefWith("FN:Ada Lovelace"), bob = HrefWith("FN:Bob Babbage");
  ASSERT_FALSE(ada.empty());
  ASSERT_FALSE(bob.empty());
  ASSERT_EQ(server_->Request("DELETE", server_->root() + ada.substr(1), "", {}) / 100, 2);
  std::string card = server_->GetCard(bob);
  card.replace(card.find("NOTE:engines"), 12, "NOTE:looms");
  ASSERT_EQ(server_->PutCard(bob.substr(bob.rfind('/') + 1), card) / 100, 2);
  Outcome round = Sync("one");
  ASSERT_EQ(round.status, 0) << round.err;
  ASSERT_NE(round.out.find("deleted here 1"), std::string::npos) << round.out;
  std::string exported = Abtool("one", {"export"}).out;
  ASSERT_EQ(exported.find("Ada Lovelace"), std::string::npos) << exported;
  ASSERT_NE(exported.find("NOTE:looms"), std::string::npos) << exported;

  Outcome history = Abtool("one", {"history"});
  ASSERT_EQ(history.status, 0) << history.err;
  std::string line = history.out.substr(0, history.out.find('\n'));
  EXPECT_NE(line.find("  sync " + server_->collection() + "  changed 1, deleted 1, made 0"),
            std::string::npos)
      << history.out;
  std::string id = line.substr(0, line.find(' '));
  Outcome undo = Abtool("one", {"undo", id});
  ASSERT_EQ(undo.status, 0) << undo.err;
  EXPECT_EQ(undo.out, "undo " + id + ": set back 1, made again 1, removed 0\n");
  EXPECT_EQ(Cards(Abtool("one", {"export"}).out), Cards(before));

  // The undo is a change here like any other: the next sync sends it.
  Outcome back = Sync("one");
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_NE(back.out.find("deleted here 0, deleted there 0"), std::string::npos) << back.out;
  EXPECT_FALSE(HrefWith("FN:Ada Lovelace").empty()) << "Ada was not sent again";
  EXPECT_NE(server_->GetCard(bob).find("NOTE:engines"), std::string::npos);
  Outcome other = Sync("two");
  ASSERT_EQ(other.status, 0) << other.err;
  std::string two = Abtool("two", {"export"}).out;
  EXPECT_NE(two.find("FN:Ada Lovelace"), std::string::npos) << two;
  EXPECT_NE(two.find("NOTE:engines"), std::string::npos) << two;
  // Ada is back in the group there too.
  size_t team = two.find("FN:Team");
  ASSERT_NE(team, std::string::npos) << two;
  std::string group = two.substr(team, two.find("END:VCARD", team) - team);
  int members = 0;
  for (size_t at = 0; (at = group.find("X-ADDRESSBOOKSERVER-MEMBER:", at)) != std::string::npos;
       ++at) {
    ++members;
  }
  EXPECT_EQ(members, 2) << group;
}

}  // namespace
