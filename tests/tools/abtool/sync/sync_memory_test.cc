// Rounds of the sync against the address book in memory, on real book and state files:
// the order of the round's writes and its decisions, without a server.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <set>

#include "store/book_sync.h"
#include "store/book_tools.h"
#include "tests/tools/abtool/sync/memory_collection_testutil.h"
#include "tests/tools/abtool/sync/sync_testutil.h"
#include "tools/abtool/sync/plan.h"
#include "tools/abtool/sync/sync_state.h"

namespace absync {
namespace {

using abtest::BookFile;
using abtest::MemoryCollection;
using abtest::MemoryRound;
using abtest::RoundResult;

// A scratch folder of the test's own, removed after.
class SyncMemoryTest : public abtest::ScratchFolderTest {
 protected:
  SyncMemoryTest() : ScratchFolderTest("sync-memory") {}

  // One complete round: it must succeed.
  void Round(BookFile& book) { Round(book, &server_); }
  static void Round(BookFile& book, MemoryCollection* server) {
    RoundResult round = MemoryRound(book.path(), server);
    ASSERT_TRUE(round.ok) << round.error;
  }
  // The names of the steps of a round of `book` that completes.
  static std::vector<std::string> StepsOf(BookFile& book, MemoryCollection* server) {
    std::vector<std::string> steps;
    RoundResult round = MemoryRound(book.path(), server, [&](const std::string& step) {
      steps.push_back(step);
      return false;
    });
    EXPECT_TRUE(round.ok) << round.error;
    return steps;
  }
  // A round of `book` stopped before its step number `k` (from 0); false when the round has
  // fewer steps (it completed).
  static bool RoundStoppedAt(BookFile& book, MemoryCollection* server, size_t k,
                             std::string* stopped_before) {
    size_t at = 0;
    RoundResult round = MemoryRound(book.path(), server, [&](const std::string& step) {
      if (at++ != k) return false;
      *stopped_before = step;
      return true;
    });
    return !round.ok;
  }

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

// A card's line with property `name` given `value` (added when missing), the rest as it was:
// REV too, as a client that does not keep it writes.
std::string WithLine(std::string card, const std::string& name, const std::string& value) {
  size_t at = card.find("\r\n" + name + ":");
  if (at == std::string::npos) {
    card.insert(card.find("END:VCARD"), name + ":" + value + "\r\n");
  } else {
    size_t end = card.find("\r\n", at + 2);
    card.replace(at + 2, end - at - 2, name + ":" + value);
  }
  return card;
}

std::string NameOf(const std::string& href) { return href.substr(href.rfind('/') + 1); }

// A round with work of every kind, stopped before each of its steps in turn as a crash
// would stop it, then completed by the next rounds: every change of both sides is kept, no
// card is doubled, and the book, the server and a book made from the server agree.
TEST_F(SyncMemoryTest, ARoundStoppedAtAnyStepIsCompletedByTheNext) {
  struct Scene {
    std::unique_ptr<BookFile> a;
    MemoryCollection server;
    std::vector<std::string> p;  // the persons P0..P6
    std::string group;
  };
  auto set_up = [&](Scene* scene, const std::string& dir) {
    std::filesystem::create_directories(dir);
    scene->a = std::make_unique<BookFile>(dir + "/a.sqlite");
    BookFile& a = *scene->a;
    for (int i = 0; i < 7; ++i) scene->p.push_back(a.AddPerson("P" + std::to_string(i), "Lee"));
    scene->group = a.AddGroup("Club", {scene->p[1], scene->p[2]});
    Round(a, &scene->server);
    scene->server.PutCard("t0.vcf", ThirdCard("third-0", ""));
    Round(a, &scene->server);
    // Here: a change, a new person, a deletion, a change of a card deleted there, and a
    // change of a card changed there too.
    a.SetText(scene->p[1], kABNoteProperty, "here 1");
    a.AddPerson("P7", "New");
    a.Remove(scene->p[2]);
    a.SetText(scene->p[5], kABNoteProperty, "here 5");
    a.SetText(scene->p[6], kABNoteProperty, "here 6");
    // There: a change, a new card, a deletion, the deletion of P5, the change of P6.
    MemoryCollection& server = scene->server;
    auto href_of = [&](const std::string& uid) { return server.HrefOfUid(CardUidForRecord(uid)); };
    std::string p3 = href_of(scene->p[3]), p6 = href_of(scene->p[6]);
    server.PutCard(NameOf(p3), WithLine(server.Card(p3), "TITLE", "there 3"));
    server.PutCard(NameOf(p6), WithLine(server.Card(p6), "TITLE", "there 6"));
    server.PutCard("t1.vcf", ThirdCard("third-1", ""));
    server.DeleteCard(href_of(scene->p[4]));
    server.DeleteCard(href_of(scene->p[5]));
  };
  Scene first;
  set_up(&first, Path("steps"));
  std::vector<std::string> steps = StepsOf(*first.a, &first.server);
  ASSERT_GE(steps.size(), 10u);
  for (size_t k = 0; k < steps.size(); ++k) {
    Scene scene;
    set_up(&scene, Path("at-" + std::to_string(k)));
    std::string step;
    ASSERT_TRUE(RoundStoppedAt(*scene.a, &scene.server, k, &step));
    SCOPED_TRACE("stopped before " + step);
    BookFile& a = *scene.a;
    Round(a, &scene.server);
    Round(a, &scene.server);
    const std::vector<std::string>& p = scene.p;
    EXPECT_EQ(a.Text(p[1], kABNoteProperty), "here 1");
    EXPECT_EQ(a.Text(p[2], kABFirstNameProperty), "");
    EXPECT_EQ(a.Text(p[3], kABJobTitleProperty), "there 3");
    EXPECT_EQ(a.Text(p[4], kABFirstNameProperty), "");
    EXPECT_EQ(a.Text(p[5], kABNoteProperty), "here 5");
    EXPECT_EQ(a.Text(p[6], kABNoteProperty), "here 6");
    EXPECT_EQ(a.Text(p[6], kABJobTitleProperty), "there 6");
    EXPECT_EQ(a.PersonUids().size(), 8u);  // P0, P1, P3, P5, P6, P7, and the third's two
    // Each record once there, and a book made from the server alone equal to this one.
    std::multiset<std::string> uids;
    for (const std::string& href : scene.server.Hrefs()) {
      store::tools::CardFacts facts;
      ASSERT_TRUE(store::tools::ReadCardFacts(scene.server.Card(href), &facts)) << href;
      uids.insert(facts.record_uid);
    }
    std::set<std::string> distinct(uids.begin(), uids.end());
    EXPECT_EQ(uids.size(), distinct.size()) << "a card is doubled";
    EXPECT_EQ(uids.size(), 9u);  // the persons and the group
    BookFile c(Path("at-" + std::to_string(k)) + "/c.sqlite");
    Round(c, &scene.server);
    EXPECT_EQ(c.Cards(), a.Cards());
    EXPECT_EQ(c.Members(scene.group), a.Members(scene.group));
  }
}

// A value received from the server and not yet sent, left so by a crash after the book's
// save or by a PUT that failed after the merge, was taken for a change here next round, and,
// newer than the third client's later edit (which left REV as it was), sent over it.
TEST_F(SyncMemoryTest, AReceivedValueNeverCountsAsAChangeHere) {
  auto set_up = [&](const std::string& dir, MemoryCollection* server, std::string* ann) {
    std::filesystem::create_directories(dir);
    auto a = std::make_unique<BookFile>(dir + "/a.sqlite");
    *ann = a->AddPerson("Ann", "Lee");
    a->SetText(*ann, kABJobTitleProperty, "t0");
    Round(*a, server);
    // The third client's edit, with a REV of long ago; and a change here, so that the
    // merged card goes there.
    std::string href = server->HrefOfUid(CardUidForRecord(*ann));
    server->PutCard(NameOf(href), WithLine(WithLine(server->Card(href), "TITLE", "t1"), "REV",
                                           "20200101T000000Z"));
    a->SetText(*ann, kABNoteProperty, "here");
    return a;
  };
  size_t steps = 0;
  {
    MemoryCollection server;
    std::string ann;
    std::unique_ptr<BookFile> a = set_up(Path("steps"), &server, &ann);
    steps = StepsOf(*a, &server).size();
  }
  // Stopped before each step of the round that merges; the last case: its PUT fails.
  for (size_t k = 0; k <= steps; ++k) {
    MemoryCollection server;
    std::string ann;
    std::unique_ptr<BookFile> a = set_up(Path("at-" + std::to_string(k)), &server, &ann);
    std::string step = "a failed PUT";
    if (k < steps) {
      ASSERT_TRUE(RoundStoppedAt(*a, &server, k, &step));
    } else {
      server.set_fail(
          [](const std::string& method, const std::string&) { return method == "PUT"; });
      ASSERT_FALSE(MemoryRound(a->path(), &server).ok);
      server.set_fail(nullptr);
    }
    SCOPED_TRACE("stopped before " + step);
    // Later, the third client changes the title again, leaving REV as it was.
    std::string href = server.HrefOfUid(CardUidForRecord(ann));
    server.PutCard(NameOf(href), WithLine(server.Card(href), "TITLE", "t2"));
    Round(*a, &server);
    Round(*a, &server);
    EXPECT_EQ(a->Text(ann, kABJobTitleProperty), "t2");
    EXPECT_EQ(a->Text(ann, kABNoteProperty), "here");
    EXPECT_NE(server.Card(href).find("TITLE:t2"), std::string::npos) << server.Card(href);
    EXPECT_NE(server.Card(href).find("NOTE:here"), std::string::npos) << server.Card(href);
  }
}

// One card refused, or answered 412 at every try, stopped every other upload round after
// round.
TEST_F(SyncMemoryTest, ACardRefusedOrAlways412FailsAloneAndIsTriedAgain) {
  BookFile a(Path("a.sqlite"));
  std::string ann = a.AddPerson("Ann", "Lee");
  Round(a);
  std::string ann_href = server_.Hrefs().at(0);
  ASSERT_TRUE(a.SetText(ann, kABNoteProperty, "changed"));
  std::string ben = a.AddPerson("Ben", "Ray");
  std::string cy = a.AddPerson("Cy", "Day");
  std::string ben_href = server_.HrefForUid(CardUidForRecord(ben));
  server_.Refuse(ben_href, "valid-address-data: two N lines");
  server_.AlwaysPreconditionFailed(ann_href);
  for (int round = 0; round < 2; ++round) {
    RoundResult result = MemoryRound(a.path(), &server_);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error,
              "the server refused 1 card and 1 card kept changing on the server (see the "
              "warnings); everything else is in step");
    std::string warnings;
    for (const std::string& line : result.notes) {
      if (line.starts_with("warning: ")) warnings += line + "\n";
    }
    EXPECT_NE(warnings.find(ben_href + ": refused: valid-address-data: two N lines"),
              std::string::npos)
        << warnings;
    EXPECT_NE(warnings.find(ann_href + ": the card kept changing"), std::string::npos) << warnings;
    // The other card went.
    EXPECT_FALSE(server_.HrefOfUid(CardUidForRecord(cy)).empty());
  }
  // Taken once the server takes them.
  server_.ClearFaults();
  Round(a);
  EXPECT_FALSE(server_.HrefOfUid(CardUidForRecord(ben)).empty());
  EXPECT_NE(server_.Card(ann_href).find("NOTE:changed"), std::string::npos);
}

// The writes go several at once; each answer settles its own card: a row's ETag is that of
// the card at its href, groups go only once every person is answered, and a PUT that fails
// mid-way keeps the answers already in and leaves the rest to the next round, nothing doubled.
TEST_F(SyncMemoryTest, WritesGoSeveralAtOnceAndEachAnswerSettlesItsOwnCard) {
  BookFile a(Path("a.sqlite"));
  std::vector<std::string> people = a.AddPersons(20, "Person");
  std::string club = a.AddGroup("Club", {people[0], people[19]});
  std::vector<std::string> order;
  std::string club_href = server_.HrefForUid(CardUidForRecord(club));
  int puts = 0;
  server_.set_fail([&](const std::string& method, const std::string& href) {
    order.push_back(href);
    return method == "PUT" && ++puts == 9;  // the 9th PUT's connection is lost
  });
  auto rows_match_the_server = [&] {
    std::vector<CardRef> there;
    std::string token, error;
    ASSERT_TRUE(server_.ListCards(&there, &token, &error));
    std::string state_error;
    auto state = SyncState::Open(a.path() + ".sync", &state_error);
    ASSERT_TRUE(state) << state_error;
    for (const CardRef& card : there) {
      const CardState* row = state->ByHref(card.href);
      // A card there whose answer was lost has no row yet; one with a row has its own ETag.
      if (row) {
        EXPECT_EQ(row->etag, card.etag) << card.href;
      }
    }
    for (const auto& [uid, row] : state->cards()) {
      EXPECT_FALSE(server_.Card(row.href).empty()) << "a row of a card not there: " << row.href;
    }
  };
  RoundResult failed = MemoryRound(a.path(), &server_);
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(failed.error.find("connection reset"), std::string::npos) << failed.error;
  EXPECT_EQ(server_.most_in_flight(), kWritesInFlight);
  // The PUTs begun before the failure were answered and kept; none began after it.
  EXPECT_LT(server_.Hrefs().size(), 20u);
  EXPECT_GE(server_.Hrefs().size(), 8u);
  rows_match_the_server();

  server_.set_fail([&](const std::string&, const std::string& href) {
    order.push_back(href);
    return false;
  });
  order.clear();
  Round(a);
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.back(), club_href) << "the group went before all its members were answered";
  EXPECT_EQ(server_.Hrefs().size(), 21u);
  rows_match_the_server();
  BookFile b(Path("b.sqlite"));
  Round(b);
  EXPECT_EQ(b.Cards(), a.Cards());
}

// A collection that answers late and last first: every row still holds its own card's ETag
// (a wrong one would make the next change of that card meet a 412, or overwrite another's),
// and no group is written before every person's write was answered.
TEST_F(SyncMemoryTest, AnswersLateAndOutOfOrderSettleEachTheirOwnCard) {
  server_.set_late_answers(true);
  BookFile a(Path("a.sqlite"));
  std::vector<std::string> people = a.AddPersons(14, "Person");
  std::string club = a.AddGroup("Club", {people[0], people[13]});
  std::string club_href = server_.HrefForUid(CardUidForRecord(club));
  auto rows_match_the_server = [&] {
    std::vector<CardRef> there;
    std::string token, error;
    ASSERT_TRUE(server_.ListCards(&there, &token, &error));
    std::string state_error;
    auto state = SyncState::Open(a.path() + ".sync", &state_error);
    ASSERT_TRUE(state) << state_error;
    EXPECT_EQ(there.size(), 15u);
    for (const CardRef& card : there) {
      const CardState* row = state->ByHref(card.href);
      ASSERT_TRUE(row) << card.href;
      EXPECT_EQ(row->etag, card.etag) << card.href;
    }
  };
  Round(a);
  rows_match_the_server();
  const std::vector<std::string>& events = server_.write_events();
  auto club_written = std::find(events.begin(), events.end(), "write " + club_href);
  ASSERT_NE(club_written, events.end());
  for (auto it = club_written; it != events.end(); ++it) {
    EXPECT_TRUE(*it == "write " + club_href || *it == "answer " + club_href)
        << *it << " after the group was written";
  }
  EXPECT_GE(server_.most_in_flight(), 14u);

  // Each card changed again goes with the ETag its row holds: none meets a 412.
  for (size_t i = 0; i < people.size(); i += 2) {
    ASSERT_TRUE(a.SetText(people[i], kABNoteProperty, "again " + std::to_string(i)));
  }
  int writes = server_.writes();
  Round(a);
  EXPECT_EQ(server_.writes() - writes, 7);
  rows_match_the_server();
  BookFile b(Path("b.sqlite"));
  Round(b);
  EXPECT_EQ(b.Cards(), a.Cards());
}

// Deletions go several at once too: one of them meeting a card changed there since (412)
// brings that card back here, and the others are deleted there all the same.
TEST_F(SyncMemoryTest, ADeletionAnswered412AmongOthersBringsOnlyItsCardBack) {
  BookFile a(Path("a.sqlite"));
  std::vector<std::string> people = a.AddPersons(8, "Person");
  Round(a);
  std::vector<std::string> gone = {people[1], people[2], people[3], people[4]};
  for (const std::string& uid : gone) ASSERT_TRUE(a.Remove(uid));
  std::string changed = server_.HrefOfUid(CardUidForRecord(people[3]));
  bool once = false;
  server_.set_fail([&](const std::string& method, const std::string&) {
    if (method == "DELETE" && !once) {
      // Another client's edit after the round read the server, before the deletions reach it.
      once = true;
      server_.PutCard(NameOf(changed), WithLine(server_.Card(changed), "TITLE", "kept there"));
    }
    return false;
  });
  RoundResult round = MemoryRound(a.path(), &server_, nullptr);
  ASSERT_TRUE(round.ok) << round.error;
  EXPECT_EQ(round.summary.deleted_there, 3);
  EXPECT_EQ(round.summary.received, 1);
  EXPECT_EQ(server_.Hrefs().size(), 5u);
  EXPECT_EQ(a.Text(people[3], kABJobTitleProperty), "kept there");
  for (const std::string& uid : {people[1], people[2], people[4]}) {
    EXPECT_TRUE(server_.HrefOfUid(CardUidForRecord(uid)).empty()) << uid;
    EXPECT_EQ(a.Text(uid, kABFirstNameProperty), "") << uid;
  }
}

// A person removed here stayed a member of the server's group card: the group was never
// sent again.
TEST_F(SyncMemoryTest, ARemovalHereTakesThePersonOutOfItsGroupsCards) {
  BookFile a(Path("a.sqlite")), b(Path("b.sqlite"));
  std::string ann = a.AddPerson("Ann", "Lee");
  std::string ben = a.AddPerson("Ben", "Ray");
  std::string club = a.AddGroup("Club", {ann, ben});
  Round(a);
  Round(b);
  ASSERT_EQ(b.Members(club).size(), 2u);
  ASSERT_TRUE(a.Remove(ben));
  Round(a);
  std::string club_card = server_.Card(server_.HrefOfUid(CardUidForRecord(club)));
  EXPECT_EQ(club_card.find(CardUidForRecord(ben)), std::string::npos) << club_card;
  EXPECT_NE(club_card.find(CardUidForRecord(ann)), std::string::npos) << club_card;
  EXPECT_TRUE(server_.HrefOfUid(CardUidForRecord(ben)).empty());
  Round(b);
  EXPECT_EQ(b.Members(club), std::vector<std::string>{ann});
  // Settled: nothing more to send.
  int writes = server_.writes();
  Round(a);
  EXPECT_EQ(server_.writes(), writes);
}

// A phone's lowercase urn:uuid member of a person whose UID is in upper case was dropped from
// the group; a member that names no card was dropped by our next write of the group.
TEST_F(SyncMemoryTest, GroupMembersCompareWithoutCaseAndUnknownOnesStayAsWritten) {
  const std::string ann_uid = "66666666-0000-4000-8000-AAAAAAAAAAAA";
  const std::string unknown = "urn:uuid:12345678-0000-4000-8000-0000000000ff";
  server_.PutCard("ann.vcf", ThirdCard(ann_uid, ""));
  server_.PutCard("club.vcf",
                  "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:club-1\r\nFN:Club\r\nN:Club;;;;\r\n"
                  "X-ADDRESSBOOKSERVER-KIND:group\r\n"
                  "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:66666666-0000-4000-8000-aaaaaaaaaaaa\r\n"
                  "X-ADDRESSBOOKSERVER-MEMBER:" +
                      unknown + "\r\nEND:VCARD\r\n");
  BookFile a(Path("a.sqlite")), b(Path("b.sqlite"));
  Round(a);
  ASSERT_EQ(a.GroupUids().size(), 1u);
  std::string club = a.GroupUids()[0];
  ASSERT_EQ(a.PersonUids().size(), 1u);
  std::string ann = a.PersonUids()[0];
  EXPECT_EQ(a.Members(club), std::vector<std::string>{ann});
  // Nothing to send: the card's members are the book's, also once the book's own save of the
  // group reads as a change here.
  Round(a);
  EXPECT_EQ(server_.writes(), 0);
  // A change of the group here: the members go back, the unknown one as it was written.
  std::string ben = a.AddPerson("Ben", "Ray");
  ASSERT_TRUE(a.SetMembership(club, ben, true));
  Round(a);
  std::string card = server_.Card("/book/club.vcf");
  EXPECT_NE(card.find("MEMBER:" + unknown + "\r\n"), std::string::npos) << card;
  std::string upper = card;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_NE(upper.find("MEMBER:URN:UUID:66666666-0000-4000-8000-AAAAAAAAAAAA"), std::string::npos)
      << card;
  Round(b);
  std::vector<std::string> expected = {ann, ben};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(b.Members(club), expected);
}

// Puts the book file at `from` in place of the one at `to` (its WAL and shared memory
// files gone), as a restore by hand does.
void PutBookInPlace(const std::string& from, const std::string& to) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(to + suffix);
  std::filesystem::copy_file(from, to);
}

// A restored backup (the .sync kept beside it): the server's cards never came, old values
// stayed, a deleted record came back here only, and persons typed in were not sent until
// the counter passed the old one; each sync said "received 0, sent 0".
TEST_F(SyncMemoryTest, ARestoredBackupIsComparedWholeAndLosesNothing) {
  BookFile a(Path("a.sqlite"));
  std::vector<std::string> p;
  for (int i = 0; i < 4; ++i) p.push_back(a.AddPerson("P" + std::to_string(i), "Lee"));
  Round(a);
  std::string error;
  ASSERT_TRUE(store::tools::BackupBookFile(a.path(), Path("backup.sqlite"), false, &error))
      << error;
  // After the backup: a new person, a change, a deletion, and another client's card.
  std::string added = a.AddPerson("Added", "Later");
  ASSERT_TRUE(a.SetText(p[0], kABNoteProperty, "after the backup"));
  ASSERT_TRUE(a.Remove(p[1]));
  server_.PutCard("third.vcf", ThirdCard("third-1", ""));
  Round(a);
  std::vector<std::string> expected = a.PersonUids();
  ASSERT_EQ(expected.size(), 5u);

  PutBookInPlace(Path("backup.sqlite"), a.path());
  std::string typed = a.AddPerson("Typed", "After");
  RoundResult round = MemoryRound(a.path(), &server_);
  ASSERT_TRUE(round.ok) << round.error;
  expected.push_back(typed);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(a.PersonUids(), expected);
  EXPECT_EQ(a.Text(p[0], kABNoteProperty), "after the backup");
  EXPECT_EQ(server_.Hrefs().size(), 6u);
  EXPECT_FALSE(server_.HrefOfUid(CardUidForRecord(typed)).empty());
  EXPECT_TRUE(server_.HrefOfUid(CardUidForRecord(p[1])).empty());
  EXPECT_EQ(server_.Card(server_.HrefOfUid(CardUidForRecord(p[0]))).find("NOTE:after the backup") ==
                std::string::npos,
            false);
  // In step from then on, and a book made from the server alone is the same.
  int writes = server_.writes();
  Round(a);
  EXPECT_EQ(server_.writes(), writes);
  BookFile c(Path("c.sqlite"));
  Round(c);
  EXPECT_EQ(c.Cards(), a.Cards());
}

// A restored book is compared whole; a record deleted in it after the restore was taken for
// one the book missed, and came back from the server while its card stayed there.
TEST_F(SyncMemoryTest, ADeletionInARestoredBookIsSentAndNotUndone) {
  BookFile a(Path("a.sqlite"));
  std::vector<std::string> p = a.AddPersons(4, "P");
  Round(a);
  std::string error;
  ASSERT_TRUE(store::tools::BackupBookFile(a.path(), Path("backup.sqlite"), false, &error))
      << error;
  ASSERT_TRUE(a.SetText(p[0], kABNoteProperty, "after"));
  Round(a);
  PutBookInPlace(Path("backup.sqlite"), a.path());
  ASSERT_TRUE(a.Remove(p[1]));
  RoundResult round = MemoryRound(a.path(), &server_);
  ASSERT_TRUE(round.ok) << round.error;
  EXPECT_EQ(round.summary.deleted_there, 1);
  Round(a);
  std::vector<std::string> expected = {p[0], p[2], p[3]};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(a.PersonUids(), expected);
  EXPECT_TRUE(server_.HrefOfUid(CardUidForRecord(p[1])).empty());
  EXPECT_EQ(server_.Hrefs().size(), 3u);
  EXPECT_EQ(a.Text(p[0], kABNoteProperty), "after");
}

// A backup restored after a round that took a change of the server's into the book: the
// restored counter was that round's starting one, so the book passed for the one last
// synced; the server's value stayed lost here, and a later edit here sent the old one back.
TEST_F(SyncMemoryTest, ABackupRestoredAfterAReceivingRoundTakesTheServersValueAgain) {
  BookFile a(Path("a.sqlite"));
  std::vector<std::string> p = a.AddPersons(3, "P");
  Round(a);
  Round(a);
  std::string error;
  ASSERT_TRUE(store::tools::BackupBookFile(a.path(), Path("backup.sqlite"), false, &error))
      << error;
  std::string href = server_.HrefOfUid(CardUidForRecord(p[0]));
  server_.PutCard(NameOf(href), WithLine(server_.Card(href), "TITLE", "there"));
  Round(a);
  ASSERT_EQ(a.Text(p[0], kABJobTitleProperty), "there");

  PutBookInPlace(Path("backup.sqlite"), a.path());
  ASSERT_EQ(a.Text(p[0], kABJobTitleProperty), "");
  Round(a);
  EXPECT_EQ(a.Text(p[0], kABJobTitleProperty), "there");
  ASSERT_TRUE(a.SetText(p[0], kABNoteProperty, "here"));
  Round(a);
  EXPECT_NE(server_.Card(href).find("TITLE:there"), std::string::npos) << server_.Card(href);
  EXPECT_NE(server_.Card(href).find("NOTE:here"), std::string::npos) << server_.Card(href);
}

// A state file damaged in the middle of its rows: the round read the rows up to the damage as
// if they were all, and went on (a dry run said what it would do) as a success.
TEST_F(SyncMemoryTest, AStateThatCannotBeReadWholeFailsTheRoundBeforeAnyWrite) {
  BookFile a(Path("a.sqlite"));
  std::vector<std::string> p = a.AddPersons(60, "P");
  for (const std::string& uid : p)
    ASSERT_TRUE(a.SetText(uid, kABNoteProperty, std::string(10000, 'n')));
  Round(a);
  ASSERT_FALSE(std::filesystem::exists(a.path() + ".sync-wal"));
  abtest::DamageMiddlePage(a.path() + ".sync");
  ASSERT_TRUE(a.SetText(p[0], kABJobTitleProperty, "here"));
  int writes = server_.writes();
  for (bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run ? "a dry run" : "a round");
    RoundResult round = MemoryRound(a.path(), &server_, nullptr, false, dry_run);
    EXPECT_FALSE(round.ok);
    EXPECT_NE(round.error.find("sync state " + a.path() + ".sync could not be read"),
              std::string::npos)
        << round.error;
    EXPECT_EQ(server_.writes(), writes);
  }
}

// Another book put at the book's path, or the book deleted: the server's cards never came,
// and the other book's records were pushed to this user's server. Another book of the same
// save counter and count of records looked like the book as the last round left it.
TEST_F(SyncMemoryTest, AReplacedOrRemadeBookTakesTheServersCardsAndPushesNoneOfItsOwn) {
  struct Case {
    const char* what;
    int theirs;  // the other book's persons; -1: the book deleted, made anew
  };
  for (const Case& c : {Case{"another book", 3}, Case{"another book of that counter and count", 4},
                        Case{"the book made anew", -1}}) {
    SCOPED_TRACE(c.what);
    MemoryCollection server;
    std::string dir = Path(std::to_string(c.theirs));
    std::filesystem::create_directories(dir);
    BookFile a(dir + "/a.sqlite"), x(dir + "/x.sqlite");
    std::vector<std::string> theirs = x.AddPersons(std::max(c.theirs, 0), "Other");
    std::vector<std::string> ours = a.AddPersons(4, "Ours");
    Round(a, &server);
    if (c.theirs == 4) {
      int64_t seq_a = 0, seq_x = 0, records_a = 0, records_x = 0;
      std::string first, last;
      ASSERT_EQ(store::sync::CountRecords(a.path(), &seq_a, &records_a, &first, &last),
                store::sync::ChangesOutcome::kRead);
      ASSERT_EQ(store::sync::CountRecords(x.path(), &seq_x, &records_x, &first, &last),
                store::sync::ChangesOutcome::kRead);
      ASSERT_EQ(seq_a, seq_x);
      ASSERT_EQ(records_a, records_x);
    }
    if (c.theirs >= 0) {
      PutBookInPlace(x.path(), a.path());
    } else {
      for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(a.path() + suffix);
    }
    Round(a, &server);
    std::vector<std::string> expected = ours;
    expected.insert(expected.end(), theirs.begin(), theirs.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(a.PersonUids(), expected);
    EXPECT_EQ(server.Hrefs().size(), 4u);
    EXPECT_EQ(server.writes(), 4);
  }
}

// A server that forgets its tokens answers an old one as a first sync, deletions left out: a
// book away for a while kept the persons deleted meanwhile. And one that leaves deletions
// out of its answers: once a day the full listing shows them.
TEST_F(SyncMemoryTest, DeletionsHiddenByTheServersAnswersAreFoundInItsFullListing) {
  for (bool forgets : {true, false}) {
    SCOPED_TRACE(forgets ? "a server forgetting its tokens" : "a day since the last listing");
    MemoryCollection server;
    std::string dir = Path(forgets ? "forgets" : "daily");
    std::filesystem::create_directories(dir);
    BookFile a(dir + "/a.sqlite");
    std::vector<std::string> p = a.AddPersons(4, "P");
    Round(a, &server);
    server.DeleteCard(server.HrefOfUid(CardUidForRecord(p[1])));
    if (forgets) {
      server.set_forgets_tokens(true);
    } else {
      server.set_hides_deletions(true);
      std::string error;
      std::unique_ptr<SyncState> state = SyncState::Open(a.path() + ".sync", &error);
      ASSERT_TRUE(state) << error;
      state->SetComparedAt(state->compared_at() - 2 * 24 * 3600);
      ASSERT_TRUE(state->Commit(&error)) << error;
    }
    RoundResult round = MemoryRound(a.path(), &server);
    ASSERT_TRUE(round.ok) << round.error;
    EXPECT_EQ(round.summary.deleted_here, 1);
    EXPECT_EQ(a.PersonUids().size(), 3u);
    EXPECT_EQ(a.Text(p[1], kABFirstNameProperty), "");
    EXPECT_EQ(server.writes(), 4);  // nothing sent back
  }
}

// Two server cards with one UID: the book followed one, and when that one was deleted there,
// deleted the person here while the other copy stayed there.
TEST_F(SyncMemoryTest, TwoCardsOfOneUidAreOneContactAtBothPlaces) {
  server_.PutCard("one.vcf", ThirdCard("dup-1", ""));
  server_.PutCard("two.vcf", ThirdCard("dup-1", "TITLE:the copy\r\n"));
  BookFile a(Path("a.sqlite"));
  Round(a);
  ASSERT_EQ(a.PersonUids().size(), 1u);
  std::string person = a.PersonUids()[0];
  server_.DeleteCard("/book/one.vcf");
  Round(a);
  EXPECT_EQ(a.PersonUids(), std::vector<std::string>{person});
  EXPECT_EQ(a.Text(person, kABJobTitleProperty), "the copy");
  // Deleted here: gone from both places.
  server_.PutCard("three.vcf", ThirdCard("dup-1", "TITLE:the copy\r\n"));
  Round(a);
  ASSERT_TRUE(a.Remove(person));
  Round(a);
  EXPECT_EQ(server_.Hrefs(), std::vector<std::string>{});
  EXPECT_EQ(a.PersonUids(), std::vector<std::string>{});
}

// Another client's edit of the card of a UID's two that the book does not follow was never
// taken in, and a deletion here then deleted that edit unseen with both cards.
TEST_F(SyncMemoryTest, AnEditOfTheOtherCardOfAUidIsTakenInBeforeADeletion) {
  server_.PutCard("one.vcf", ThirdCard("dup-1", ""));
  server_.PutCard("two.vcf", ThirdCard("dup-1", ""));
  BookFile a(Path("a.sqlite"));
  Round(a);
  ASSERT_EQ(a.PersonUids().size(), 1u);
  std::string person = a.PersonUids()[0];
  std::string followed;
  {
    std::string error;
    std::unique_ptr<SyncState> state = SyncState::Open(a.path() + ".sync", &error);
    ASSERT_TRUE(state) << error;
    ASSERT_TRUE(state->ByUid(person));
    followed = NameOf(state->ByUid(person)->href);
  }
  std::string copy = followed == "one.vcf" ? "two.vcf" : "one.vcf";
  server_.PutCard(copy, ThirdCard("dup-1", "TITLE:edited on the copy\r\n"));
  int writes = server_.writes();
  Round(a);
  EXPECT_EQ(a.Text(person, kABJobTitleProperty), "edited on the copy");
  EXPECT_EQ(server_.writes(), writes);  // taken in, nothing sent back
  Round(a);
  EXPECT_EQ(server_.writes(), writes);
  EXPECT_EQ(a.Text(person, kABJobTitleProperty), "edited on the copy");
  // A change here goes to the card the edit came from.
  ASSERT_TRUE(a.SetText(person, kABNoteProperty, "here"));
  Round(a);
  EXPECT_NE(server_.Card("/book/" + copy).find("NOTE:here"), std::string::npos);
  EXPECT_NE(server_.Card("/book/" + copy).find("TITLE:edited on the copy"), std::string::npos);
  // Edited there again while deleted here: it comes back, as any card changed there does.
  server_.PutCard(followed, ThirdCard("dup-1", "TITLE:edited again\r\n"));
  ASSERT_TRUE(a.Remove(person));
  Round(a);
  EXPECT_EQ(a.PersonUids(), std::vector<std::string>{person});
  EXPECT_EQ(a.Text(person, kABJobTitleProperty), "edited again");
  EXPECT_EQ(server_.Hrefs().size(), 2u);
  // Deleted here, now that both cards are known: gone from both places.
  ASSERT_TRUE(a.Remove(person));
  Round(a);
  EXPECT_EQ(server_.Hrefs(), std::vector<std::string>{});
  EXPECT_EQ(a.PersonUids(), std::vector<std::string>{});
}

// One side emptied made one sync delete every contact of the other.
TEST_F(SyncMemoryTest, AMassDeletionStopsBeforeWritingUntilAllowed) {
  for (bool server_emptied : {true, false}) {
    SCOPED_TRACE(server_emptied ? "the server emptied" : "every person removed here");
    MemoryCollection server;
    std::string dir = Path(server_emptied ? "there" : "here");
    std::filesystem::create_directories(dir);
    BookFile a(dir + "/a.sqlite");
    std::vector<std::string> p = a.AddPersons(12, "P");
    Round(a, &server);
    if (server_emptied) {
      for (const std::string& href : server.Hrefs()) server.DeleteCard(href);
    } else {
      for (const std::string& uid : p) a.Remove(uid);
    }
    int writes = server.writes();
    RoundResult round = MemoryRound(a.path(), &server);
    EXPECT_FALSE(round.ok);
    EXPECT_EQ(round.error, std::string("stopped: this sync would delete 12 of 12 ") +
                               (server_emptied ? "contacts here (gone from the server)"
                                               : "cards on the server (deleted here)") +
                               "; nothing was changed. If that is what you want, sync once with "
                               "--allow-mass-delete");
    EXPECT_EQ(server.writes(), writes);
    EXPECT_EQ(a.PersonUids().size(), server_emptied ? 12u : 0u);
    // Stopped again next time, until allowed.
    EXPECT_FALSE(MemoryRound(a.path(), &server).ok);
    round = MemoryRound(a.path(), &server, nullptr, true);
    ASSERT_TRUE(round.ok) << round.error;
    EXPECT_EQ(a.PersonUids().size(), 0u);
    EXPECT_EQ(server.Hrefs().size(), 0u);
  }
  // Ten deletions, or half of the cards, go without asking.
  BookFile b(Path("b.sqlite"));
  std::vector<std::string> p = b.AddPersons(12, "Q");
  Round(b);
  for (int i = 0; i < 6; ++i) b.Remove(p[i]);
  Round(b);
  EXPECT_EQ(server_.Hrefs().size(), 6u);
}

// Each side was judged alone: 10 of 24 deleted there and 10 others here took 20 of 24 with
// no question.
TEST_F(SyncMemoryTest, DeletionsOnBothSidesCountTogetherForTheMassDeletionStop) {
  BookFile a(Path("a.sqlite"));
  std::vector<std::string> p = a.AddPersons(24, "P");
  Round(a);
  for (int i = 0; i < 10; ++i) server_.DeleteCard(server_.HrefOfUid(CardUidForRecord(p[i])));
  for (int i = 10; i < 20; ++i) ASSERT_TRUE(a.Remove(p[i]));
  int writes = server_.writes();
  RoundResult round = MemoryRound(a.path(), &server_);
  EXPECT_FALSE(round.ok);
  EXPECT_EQ(round.error,
            "stopped: this sync would delete 10 of 24 contacts here (gone from the server) and "
            "10 of 24 cards on the server (deleted here); nothing was changed. If that is what "
            "you want, sync once with --allow-mass-delete");
  EXPECT_EQ(server_.writes(), writes);
  EXPECT_EQ(a.PersonUids().size(), 14u);
  round = MemoryRound(a.path(), &server_, nullptr, true);
  ASSERT_TRUE(round.ok) << round.error;
  EXPECT_EQ(a.PersonUids().size(), 4u);
  EXPECT_EQ(server_.Hrefs().size(), 4u);
}

// A person deleted here while a round read the book (after its changes were read) looked
// like a record synced and missing with no deletion: the round took the book for another
// one, and the person came back from the server.
TEST_F(SyncMemoryTest, ADeletionWhileTheBookIsReadIsNoReplacedBook) {
  BookFile a(Path("a.sqlite"));
  std::vector<std::string> p = a.AddPersons(3, "P");
  Round(a);
  RoundResult round = MemoryRound(a.path(), &server_, [&](const std::string& step) {
    if (step == "check the book") a.Remove(p[0]);
    return false;
  });
  ASSERT_TRUE(round.ok) << round.error;
  Round(a);
  EXPECT_EQ(a.PersonUids().size(), 2u);
  EXPECT_TRUE(server_.HrefOfUid(CardUidForRecord(p[0])).empty());
}

// A third client's card taken into the book by a round stopped before its token's commit,
// then deleted there, was sent back by the next round as a card of ours under a new UID.
TEST_F(SyncMemoryTest, ACardTakenInByAStoppedRoundAndDeletedThereIsNotSentBack) {
  BookFile a(Path("a.sqlite"));
  a.AddPerson("Ann", "Lee");
  Round(a);
  server_.PutCard("third-1.vcf", ThirdCard("third-1", ""));
  std::string href = server_.HrefOfUid("third-1");
  ASSERT_FALSE(href.empty());
  // Stopped right after the book's save, before the token's commit.
  bool stopped = false;
  RoundResult round = MemoryRound(a.path(), &server_, [&](const std::string& step) {
    if (step != "commit token") return false;
    stopped = true;
    return true;
  });
  ASSERT_TRUE(stopped);
  ASSERT_FALSE(round.ok);
  ASSERT_EQ(a.PersonUids().size(), 2u);
  server_.DeleteCard(href);
  Round(a);
  Round(a);
  EXPECT_EQ(server_.Hrefs().size(), 1u) << "the card deleted there came back";
  EXPECT_EQ(a.PersonUids().size(), 1u) << "the person deleted there stays here";
}

// A round with nothing changed on either side reads the book's counter and no more: the book
// opens only for a round with work in it, or to look for the records synced when the file is
// not as the last round left it. A book that lost a record with no deletion, its counter
// unchanged (another book of that counter at its path), was looked at all the same. Every row
// of the state is read only for a round that looks for those records or meets a deletion
// (every round read them all to gather the card UIDs taken).
TEST_F(SyncMemoryTest, TheBookOpensOnlyForARoundWithWorkInIt) {
  BookFile a(Path("a.sqlite"));
  std::vector<std::string> p = a.AddPersons(4, "P");
  Round(a);
  auto settle = [&] {
    for (int i = 0; i < 3; ++i) {
      RoundResult round = MemoryRound(a.path(), &server_);
      ASSERT_TRUE(round.ok) << round.error;
      if (!round.book_opened) return;
    }
    FAIL() << "every round opened the book";
  };
  auto href_of = [&](int i) { return server_.HrefOfUid(CardUidForRecord(p[i])); };
  auto state_sql = [&](const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((a.path() + ".sync").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  };
  struct Case {
    const char* what;
    std::function<void()> change;
    bool opens;
    bool reads_whole_state;
  };
  const Case cases[] = {
      {"nothing changed", [] {}, false, false},
      {"a card changed there",
       [&] {
         server_.PutCard(NameOf(href_of(0)), WithLine(server_.Card(href_of(0)), "TITLE", "t"));
       },
       true, false},
      {"a card deleted there", [&] { server_.DeleteCard(href_of(1)); }, true, true},
      {"a person changed here", [&] { ASSERT_TRUE(a.SetText(p[2], kABNoteProperty, "n")); }, true,
       true},
      {"the state of an older build", [&] { state_sql("DELETE FROM meta WHERE key = 'book'"); },
       true, true},
      {"a record lost with no deletion",
       [&] {
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open(a.path().c_str(), &db), SQLITE_OK);
         std::string sql = "DELETE FROM records WHERE uid = '" + p[3] + "'";
         EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
         sqlite3_close(db);
       },
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    settle();
    c.change();
    RoundResult round = MemoryRound(a.path(), &server_);
    ASSERT_TRUE(round.ok) << round.error;
    EXPECT_EQ(round.book_opened, c.opens);
    EXPECT_EQ(round.state_read_whole, c.reads_whole_state);
  }
  settle();
  // What each round found was taken in: the change there, the deletion there, the record
  // lost here back from the server.
  EXPECT_EQ(a.Text(p[0], kABJobTitleProperty), "t");
  std::vector<std::string> expected = {p[0], p[2], p[3]};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(a.PersonUids(), expected);
  EXPECT_NE(server_.Card(href_of(2)).find("NOTE:n"), std::string::npos);
}

}  // namespace
}  // namespace absync
