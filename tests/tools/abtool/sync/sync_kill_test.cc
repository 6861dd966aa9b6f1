// Kill -9 of the sync at random moments of syncs of a few hundred cards, with changes on
// both sides meanwhile: one more sync then makes book and server equal, nothing lost,
// nothing doubled.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "store/book_tools.h"
#include "tests/tools/abtool/sync/carddav_server_testutil.h"
#include "tests/tools/abtool/sync/sync_testutil.h"
#include "tools/abtool/sync/sync.h"

namespace absync {
namespace {

using abtest::BookFile;
using abtest::CardDavServer;
using abtest::ServerKind;

std::string CardUid(const std::string& record_uid) {
  return record_uid.substr(0, record_uid.rfind(":ABPerson"));
}

class SyncKillTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    std::string error;
    server_ = CardDavServer::Start(GetParam(), false, &error);
    ASSERT_TRUE(server_) << error;
  }
  std::vector<std::string> Args() {
    return {"--url", server_->collection(), "--user",
            "alice", "--password-file",     server_->password_file()};
  }
  // Starts a sync of `book` in a child process.
  pid_t StartChild(const BookFile& book) {
    std::vector<std::string> args = {AB_SYNC_CHILD, book.path()};
    for (const std::string& arg : Args()) args.push_back(arg);
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }
  int SyncHere(const BookFile& book) {
    SyncOptions options;
    bool help = false;
    std::string error;
    EXPECT_TRUE(ParseSyncArgs(Args(), &options, &help, &error)) << error;
    options.book_path = book.path();
    std::ostringstream out, err;
    int code = RunSync(options, out, err);
    EXPECT_EQ(code, 0) << err.str();
    return code;
  }
  std::unique_ptr<CardDavServer> server_;
};

TEST_P(SyncKillTest, AKilledSyncIsCompletedByTheNextOne) {
  BookFile a(server_->scratch() + "/a.sqlite");
  BookFile b(server_->scratch() + "/b.sqlite");
  std::vector<std::string> ours = a.AddPersons(200, "Person");
  ASSERT_EQ(ours.size(), 200u);
  std::set<std::string> expected_ours(ours.begin(), ours.end());
  std::set<std::string> theirs;              // card UIDs the third client made and did not delete
  std::map<std::string, std::string> notes;  // our persons' notes, as last set
  std::mt19937 random(GetParam() == ServerKind::kRadicale ? 7 : 11);
  int next_card = 0;
  int killed = 0;

  for (int round = 0; round < 10; ++round) {
    pid_t child = StartChild(a);
    ASSERT_GT(child, 0);
    // Changes on both sides while the sync runs.
    for (int i = 0; i < 3; ++i) {
      auto it = expected_ours.begin();
      std::advance(it, random() % expected_ours.size());
      std::string note = "round " + std::to_string(round) + " change " + std::to_string(i);
      if (a.SetText(*it, kABNoteProperty, note)) notes[*it] = note;
    }
    if (round % 3 == 1) {
      auto it = expected_ours.begin();
      std::advance(it, random() % expected_ours.size());
      if (a.Remove(*it)) {
        notes.erase(*it);
        expected_ours.erase(it);
      }
    }
    std::string added = a.AddPerson("Added", "In round " + std::to_string(round));
    expected_ours.insert(added);
    for (int i = 0; i < 2; ++i) {
      std::string uid = "third-" + std::to_string(next_card++);
      ASSERT_EQ(server_->PutCard(uid + ".vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid +
                                                   "\r\nFN:Third " + uid + "\r\nN:" + uid +
                                                   ";Third;;;\r\nX-THIRD:kept\r\nEND:VCARD\r\n"),
                201);
      theirs.insert(uid);
    }
    if (theirs.size() > 3 && round % 2 == 0) {
      std::string gone = *theirs.begin();
      server_->Request("DELETE", server_->collection() + gone + ".vcf", "", {});
      theirs.erase(gone);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) ++killed;
  }
  // Most rounds are cut short, not finished before the kill.
  EXPECT_GE(killed, 5);

  ASSERT_EQ(SyncHere(a), 0);
  ASSERT_EQ(SyncHere(a), 0);  // settles anything the first finished late
  ASSERT_EQ(SyncHere(b), 0);

  // The same persons on the server as in the book, each once.
  std::set<std::string> expected_cards;
  for (const std::string& uid : expected_ours) expected_cards.insert(CardUid(uid));
  expected_cards.insert(theirs.begin(), theirs.end());
  std::vector<std::string> hrefs = server_->ListHrefs();
  std::multiset<std::string> server_uids;
  for (const std::string& href : hrefs) {
    std::string card = server_->GetCard(href);
    size_t at = card.find("UID:");
    ASSERT_NE(at, std::string::npos) << href;
    size_t end = card.find_first_of("\r\n", at);
    server_uids.insert(card.substr(at + 4, end - at - 4));
  }
  EXPECT_EQ(std::set<std::string>(server_uids.begin(), server_uids.end()), expected_cards);
  EXPECT_EQ(server_uids.size(), expected_cards.size()) << "a card is doubled";
  // The book's persons: ours, and the third client's under the identifiers their UIDs give.
  std::set<std::string> expected_records(expected_ours.begin(), expected_ours.end());
  for (const std::string& uid : theirs) {
    store::tools::CardFacts facts;
    ASSERT_TRUE(
        store::tools::ReadCardFacts("BEGIN:VCARD\r\nUID:" + uid + "\r\nEND:VCARD\r\n", &facts));
    expected_records.insert(facts.record_uid);
  }
  std::vector<std::string> in_a = a.PersonUids();
  EXPECT_EQ(std::set<std::string>(in_a.begin(), in_a.end()), expected_records);
  // Every change made here is there, and in the second book.
  EXPECT_EQ(b.Cards(), a.Cards());
  for (const auto& [uid, note] : notes) EXPECT_EQ(b.Text(uid, kABNoteProperty), note) << uid;
}

// The network cut after a growing number of bytes of a sync (mid-listing, mid-multiget,
// between two PUTs, in a PUT's answer), while both books and the server change: the cut sync
// fails with one line, and the next ones leave both books and the server equal.
TEST_P(SyncKillTest, ACutConnectionIsSettledByTheNextSync) {
  abtest::FaultProxy proxy(server_->port());
  BookFile a(server_->scratch() + "/a.sqlite");
  BookFile b(server_->scratch() + "/b.sqlite");
  std::vector<std::string> ours = a.AddPersons(60, "Person");
  auto sync = [&](BookFile& book, bool may_fail) {
    SyncOptions options;
    options.url = proxy.Through(server_->collection());
    options.user = "alice";
    options.password_file = server_->password_file();
    options.book_path = book.path();
    options.stall_timeout_s = 5;
    std::ostringstream out, err;
    int code = RunSync(options, out, err);
    if (!may_fail) {
      EXPECT_EQ(code, 0) << err.str();
    }
    if (code != 0) {
      std::string text = err.str();
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
    return code;
  };
  sync(a, false);
  sync(b, false);
  std::map<std::string, std::string> notes;
  std::shuffle(ours.begin(), ours.end(), std::mt19937(5));
  size_t next_person = 0;
  int failed = 0;
  int next_card = 0;
  for (long budget : {150L, 300L, 600L, 1200L, 2000L, 3000L, 4500L, 7000L}) {
    // Each change to a person of its own: conflicts within one second of REV are no test
    // of the cut (the conflict tests wait between the changes).
    size_t first = next_person++, second = next_person++;
    for (auto [book, index] : {std::pair{&a, first}, std::pair{&b, second}}) {
      std::string note = book->path() + " " + std::to_string(budget);
      if (book->SetText(ours[index], kABNoteProperty, note)) notes[ours[index]] = note;
    }
    std::string card_uid = "third-" + std::to_string(next_card++);
    ASSERT_EQ(server_->PutCard(card_uid + ".vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + card_uid +
                                                      "\r\nFN:T\r\nN:T;;;;\r\nEND:VCARD\r\n"),
              201);
    proxy.SetBudget(budget);
    if (sync(budget % 300 == 0 ? a : b, true) != 0) ++failed;
    proxy.SetBudget(-1);
  }
  EXPECT_GE(failed, 4);  // most budgets cut the sync short
  sync(a, false);
  sync(b, false);
  sync(a, false);
  EXPECT_EQ(a.Cards(), b.Cards());
  EXPECT_EQ(a.PersonUids().size(), 60u + next_card);
  EXPECT_EQ(server_->ListHrefs().size(), 60u + next_card);
  // Every change is in both books.
  for (const auto& [uid, note] : notes) EXPECT_EQ(b.Text(uid, kABNoteProperty), note) << uid;
}

INSTANTIATE_TEST_SUITE_P(Servers, SyncKillTest,
                         ::testing::Values(ServerKind::kRadicale, ServerKind::kXandikos),
                         [](const auto& info) { return abtest::ServerName(info.param); });

}  // namespace
}  // namespace absync
