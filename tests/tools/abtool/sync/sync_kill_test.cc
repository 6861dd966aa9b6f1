// Kill -9 of the sync at random moments of syncs of a few hundred cards, with changes on
// both sides meanwhile: one more sync then makes book and server equal, nothing lost,
// nothing doubled. AB_SYNC_KILLS sets the number of kills for each server (10 by default;
// hundreds for a long run), each landing while the sync runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "store/book_tools.h"
#include "tests/testutil/child_process.h"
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
    server_ = CardDavServer::Start(GetParam(), abtest::Auth::kNone, &error);
    ASSERT_TRUE(server_) << error;
  }
  std::vector<std::string> Args() {
    return {"--url", server_->collection(), "--user",
            "alice", "--password-file",     server_->password_file()};
  }
  // Starts a sync of `book` in a child process that names each card it receives or sends
  // in `log` (and its summary once done).
  bool StartChild(testutil::ChildProcess* child, const BookFile& book, const std::string& log) {
    testutil::ChildOptions options;
    options.args = {book.path()};
    for (const std::string& arg : Args()) options.args.push_back(arg);
    options.args.push_back("--verbose");
    options.pipes = false;
    options.output_file = log;
    options.error_file = log;
    return child->Start(AB_SYNC_CHILD, options);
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

// The round headings and test lines of `history`, and the lines naming `uid`.
std::string LinesNaming(const std::string& history, const std::string& uid) {
  std::istringstream in(history);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.starts_with("round ") || line.starts_with("test, ") ||
        line.find(uid) != std::string::npos)
      out += line + "\n";
  }
  return out;
}

// Where a kill landed in a round, by what the child had written down by then.
enum class Moment { kBeforeAnyCard, kReceived, kSending, kFinished };

Moment MomentOf(const std::string& log) {
  std::ifstream in(log);
  std::string line;
  Moment moment = Moment::kBeforeAnyCard;
  while (std::getline(in, line)) {
    if (line.starts_with("received ")) return Moment::kFinished;  // the summary
    if (line.starts_with("abtool sync: send ") || line.starts_with("abtool sync: delete there")) {
      moment = Moment::kSending;
    } else if (moment == Moment::kBeforeAnyCard && line.starts_with("abtool sync: ")) {
      moment = Moment::kReceived;
    }
  }
  return moment;
}

TEST_P(SyncKillTest, AKilledSyncIsCompletedByTheNextOne) {
  int kills = 10;
  const char* wanted = std::getenv("AB_SYNC_KILLS");
  if (wanted != nullptr) kills = std::max(1, std::atoi(wanted));
  BookFile a(server_->scratch() + "/a.sqlite");
  BookFile b(server_->scratch() + "/b.sqlite");
  const std::string log = server_->scratch() + "/child.log";
  // Every round's log, headed by its number and what the test changed meanwhile, so that a
  // card the check does not expect can be followed through the rounds.
  std::ostringstream history;
  std::vector<std::string> ours = a.AddPersons(200, "Person");
  ASSERT_EQ(ours.size(), 200u);
  std::set<std::string> expected_ours(ours.begin(), ours.end());
  std::set<std::string> theirs;              // card UIDs the third client made and did not delete
  std::map<std::string, std::string> notes;  // our persons' notes, as last set
  std::mt19937 random(GetParam() == ServerKind::kRadicale ? 7 : 11);
  int next_card = 0;
  int killed = 0, rounds = 0, checks = 0, changes = 0;
  int at[4] = {};  // rounds by Moment
  // The kill comes at a random moment up to `span` after the start; a round that finishes
  // first makes the span its own length, so that the kills fall across whole rounds as the
  // book grows.
  auto span = std::chrono::milliseconds(400);

  // One more sync of each book leaves the server holding our persons and the third client's
  // cards, each once, and both books the same, with every change.
  auto check_in_step = [&]() {
    ++checks;
    ASSERT_EQ(SyncHere(a), 0);
    ASSERT_EQ(SyncHere(a), 0);  // settles anything the first finished late
    ASSERT_EQ(SyncHere(b), 0);
    std::set<std::string> expected_cards;
    for (const std::string& uid : expected_ours) expected_cards.insert(CardUid(uid));
    expected_cards.insert(theirs.begin(), theirs.end());
    std::vector<std::string> hrefs = server_->ListHrefs();
    std::multiset<std::string> server_uids;
    for (const std::string& href : hrefs) {
      std::string card = server_->GetCard(href);
      size_t found = card.find("UID:");
      ASSERT_NE(found, std::string::npos) << href;
      size_t end = card.find_first_of("\r\n", found);
      server_uids.insert(card.substr(found + 4, end - found - 4));
    }
    std::string extra, missing;
    for (const std::string& uid : server_uids) {
      if (!expected_cards.count(uid)) extra += " " + uid;
    }
    for (const std::string& uid : expected_cards) {
      if (!server_uids.count(uid)) missing += " " + uid;
    }
    EXPECT_EQ(extra, "") << "cards on the server that should not be there";
    if (!extra.empty()) {
      std::istringstream words(extra);
      std::string uid;
      while (words >> uid) std::printf("%s", LinesNaming(history.str(), uid).c_str());
    }
    EXPECT_EQ(missing, "") << "cards missing on the server";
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
    EXPECT_EQ(in_a.size(), expected_records.size());
    for (const std::string& uid : in_a) {
      EXPECT_TRUE(expected_records.count(uid)) << "a person that should not be there: " << uid;
    }
    // Every change made here is there, and in the second book.
    EXPECT_EQ(b.Cards(), a.Cards());
    for (const auto& [uid, note] : notes) EXPECT_EQ(b.Text(uid, kABNoteProperty), note) << uid;
  };

  for (int round = 0; killed < kills && round < 3 * kills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ++rounds;
    auto started = std::chrono::steady_clock::now();
    auto deadline = started + std::chrono::milliseconds(random() % (span.count() + 1));
    testutil::ChildProcess child;
    ASSERT_TRUE(StartChild(&child, a, log));
    // Changes on both sides while the sync runs, made beside the wait for the kill, so that
    // the kill may come before, while or after they are made.
    std::thread changer([&]() {
      for (int i = 0; i < 3; ++i) {
        auto it = expected_ours.begin();
        std::advance(it, random() % expected_ours.size());
        std::string note = "round " + std::to_string(round) + " change " + std::to_string(i);
        if (a.SetText(*it, kABNoteProperty, note)) {
          notes[*it] = note;
          ++changes;
        }
      }
      if (round % 3 == 1) {
        auto it = expected_ours.begin();
        std::advance(it, random() % expected_ours.size());
        bool removed = a.Remove(*it);
        history << "test, round " << round << ": " << (removed ? "removed " : "could not remove ")
                << *it << "\n";
        if (removed) {
          notes.erase(*it);
          expected_ours.erase(it);
        }
      }
      std::string added = a.AddPerson("Added", "In round " + std::to_string(round));
      expected_ours.insert(added);
      for (int i = 0; i < 2; ++i) {
        std::string uid = "third-" + std::to_string(next_card++);
        EXPECT_EQ(server_->PutCard(uid + ".vcf", "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid +
                                                     "\r\nFN:Third " + uid + "\r\nN:" + uid +
                                                     ";Third;;;\r\nX-THIRD:kept\r\nEND:VCARD\r\n"),
                  201);
        theirs.insert(uid);
      }
      if (theirs.size() > 3 && round % 2 == 0) {
        std::string gone = *theirs.begin();
        long status = server_->Request("DELETE", server_->collection() + gone + ".vcf", "", {});
        history << "test, round " << round << ": delete there " << gone << ", " << status << "\n";
        // Only a card the server let go is taken out of what the check expects.
        EXPECT_TRUE(status == 200 || status == 204) << "DELETE " << gone << ": " << status;
        if (status == 200 || status == 204) theirs.erase(gone);
      }
    });
    // Killed at the deadline when it is still running then.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    testutil::ChildResult ended = child.Wait(static_cast<int>(std::max<int64_t>(0, left.count())));
    changer.join();
    {
      std::ifstream in(log);
      history << "round " << round << (ended.signal != 0 ? " (killed)" : "") << ", its log:\n"
              << in.rdbuf();
    }
    if (HasFailure()) break;
    if (ended.signal != 0) {
      ++killed;
      Moment moment = MomentOf(log);
      ++at[static_cast<int>(moment)];
    } else {
      ASSERT_TRUE(ended.exited(0)) << "status " << ended.status;
      ++at[static_cast<int>(Moment::kFinished)];
      span = std::max(std::chrono::milliseconds(50),
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started));
    }
    // A long run is checked on the way too, each time from the state its kills left.
    if (kills > 10 && killed % 50 == 0 && ended.signal != 0) {
      check_in_step();
      if (HasFailure()) break;
    }
  }
  EXPECT_EQ(killed, kills) << "the syncs kept finishing before the kill";
  check_in_step();
  std::printf(
      "sync kills (%s): %d in %d rounds (%d before any card moved, %d after receiving and "
      "before sending, %d while sending; %d rounds finished first); %d checks in step, the last "
      "with %zu cards on the server; %d notes changed meanwhile; %s\n",
      abtest::ServerName(GetParam()), killed, rounds, at[0], at[1], at[2], at[3], checks,
      server_->ListHrefs().size(), changes,
      HasFailure() ? "FAILED" : "nothing lost, nothing doubled");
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
                         ::testing::Values(ServerKind::kRadicale, ServerKind::kXandikos,
                                           ServerKind::kSabre),
                         [](const auto& info) { return abtest::ServerName(info.param); });

}  // namespace
}  // namespace absync
