// The sync of book files with real servers: two books (two machines) and one address book,
// and a third client writing cards of other programs.
#include "tools/abtool/sync/sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "store/book_sync.h"
#include "store/book_tools.h"
#include "tests/tools/abtool/sync/carddav_server_testutil.h"
#include "tests/tools/abtool/sync/sync_testutil.h"
#include "tools/abtool/sync/dav_client.h"
#include "tools/abtool/sync/http_client.h"
#include "tools/abtool/sync/sync_state.h"
#include "tools/abtool/sync/syncer.h"

namespace absync {
namespace {

using abtest::BookFile;
using abtest::CardDavServer;
using abtest::ReadData;
using abtest::ServerKind;

// The whole lines of a card, unfolded, as the store's reader gives them.
std::vector<std::string> LineTexts(const std::string& card) {
  std::string version;
  std::vector<store::sync::CardLine> lines;
  store::sync::ReadCardLines(card, &version, &lines);
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(line.text);
  return out;
}

class SyncTest : public ::testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    std::string error;
    server_ = CardDavServer::Start(GetParam(), abtest::Auth::kNone, &error);
    ASSERT_TRUE(server_) << error;
    a_ = std::make_unique<BookFile>(server_->scratch() + "/a.sqlite");
    b_ = std::make_unique<BookFile>(server_->scratch() + "/b.sqlite");
  }

  // One `abtool sync` of `book`; its exit code, its output lines in out_ and err_.
  int Sync(BookFile& book, std::vector<std::string> extra = {},
           std::function<void(const std::string&)> before_write = nullptr,
           std::atomic<bool>* stop = nullptr) {
    // Radicale without authentication takes any name; Xandikos asks for none.
    std::vector<std::string> args = {"--url", server_->collection(), "--user",
                                     "alice", "--password-file",     server_->password_file()};
    args.insert(args.end(), extra.begin(), extra.end());
    SyncOptions options;
    bool help = false;
    std::string error;
    EXPECT_TRUE(ParseSyncArgs(args, &options, &help, &error)) << error;
    options.book_path = book.path();
    options.stall_timeout_s = 5;
    options.total_timeout_s = 20;
    options.before_write = before_write;
    options.stop = stop;
    options.round_requests = [this](int n) { requests_ = n; };
    std::ostringstream out, err;
    int code = RunSync(options, out, err);
    out_ = out.str();
    err_ = err.str();
    return code;
  }

  // A sync of `book` that keeps its state's files as they were when its first write went
  // out; PutBackKeptState() then leaves them as a kill after the server's answers, before
  // the state's commits, would.
  int SyncKeepingStateAtFirstWrite(BookFile& book) {
    const std::string state = book.path() + ".sync";
    kept_state_.clear();
    return Sync(book, {}, [&](const std::string&) {
      if (!kept_state_.empty()) return;
      for (const char* suffix : {"", "-wal"}) {
        std::ifstream in(state + suffix, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        kept_state_[suffix] = bytes.str();
      }
    });
  }
  void PutBackKeptState(BookFile& book) {
    const std::string state = book.path() + ".sync";
    for (const auto& [suffix, bytes] : kept_state_) {
      std::ofstream(state + suffix, std::ios::binary | std::ios::trunc) << bytes;
    }
    std::filesystem::remove(state + "-shm");
  }

  std::unique_ptr<CardDavServer> server_;
  std::unique_ptr<BookFile> a_, b_;
  std::string out_, err_;
  int requests_ = 0;
  std::map<std::string, std::string> kept_state_;  // file suffix -> bytes
};

TEST_P(SyncTest, PersonsMadeInOneBookArriveInTheOther) {
  std::string ann = a_->AddPerson("Ann", "Example", "ann@example.com");
  std::string bob = a_->AddPerson("Bob", "Sample");
  ASSERT_TRUE(a_->SetText(ann, kABNoteProperty, "line one\nline two; with, marks"));
  ASSERT_TRUE(a_->SetText(bob, kABOrganizationProperty, "Acme"));
  std::string image = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, '\x07');
  ASSERT_TRUE(a_->SetImage(ann, image));
  ASSERT_EQ(Sync(*a_), 0) << err_;
  EXPECT_EQ(out_, "received 0, sent 2, deleted here 0, deleted there 0, merged 0\n");
  EXPECT_EQ(server_->ListHrefs().size(), 2u);

  ASSERT_EQ(Sync(*b_), 0) << err_;
  EXPECT_EQ(out_, "received 2, sent 0, deleted here 0, deleted there 0, merged 0\n");
  // The same persons under the same identifiers, with the same values and image.
  EXPECT_EQ(b_->PersonUids(), a_->PersonUids());
  EXPECT_EQ(b_->Cards(), a_->Cards());
  EXPECT_EQ(b_->Image(ann), image);
  EXPECT_EQ(b_->Text(bob, kABOrganizationProperty), "Acme");

  // Nothing changed: nothing moves, either way, and it costs one request (two without
  // sync-collection: its refusal, then the listing).
  ASSERT_EQ(Sync(*a_), 0) << err_;
  EXPECT_EQ(out_, "received 0, sent 0, deleted here 0, deleted there 0, merged 0\n");
  EXPECT_EQ(requests_, GetParam() == ServerKind::kSabre ? 2 : 1);
  ASSERT_EQ(Sync(*b_), 0) << err_;
  EXPECT_EQ(out_, "received 0, sent 0, deleted here 0, deleted there 0, merged 0\n");
}

// Cards of other programs, read into one book (every kind of value the book holds: names,
// phones, addresses, dates, instant messaging, related names, photos, kept lines), arrive
// in the other whole, and the next syncs move nothing: a card read, written and read again
// is the same.
const char* const kOtherProgramsCards[] = {
    "ez-vcard/John_Doe_MAC_ADDRESS_BOOK.vcf",
    "ez-vcard/John_Doe_IPHONE.vcf",
    "ez-vcard/John_Doe_GMAIL.vcf",
    "ez-vcard/John_Doe_EVOLUTION.vcf",
    "ez-vcard/gmail-single.vcf",
    "thunderbird/v3-binary-jpeg.vcf",
    "aosp-vcard/v30_japanese.vcf",
    "aosp-vcard/v30_comma_separated.vcf",
    "aosp-vcard/v21_complicated.vcf",
    "apple-ccs-calendarserver/8424B7F0-C878-4722-B522-EBB07CF48AD7.vcf",
    "eds/photo-1.vcf",
    "kcontacts/vcard8.vcf",
    "ez-vcard/rfc6350-example.vcf",
};

TEST_P(SyncTest, CardsOfOtherProgramsMadeInOneBookArriveWholeInTheOther) {
  int count = 0;
  for (const char* file : kOtherProgramsCards) {
    std::string card = ReadData(file);
    ASSERT_FALSE(a_->ImportCard(card).empty()) << file;
    ++count;
  }
  ASSERT_EQ(Sync(*a_), 0) << err_;
  EXPECT_EQ(out_, "received 0, sent " + std::to_string(count) +
                      ", deleted here 0, deleted there 0, merged 0\n");
  ASSERT_EQ(Sync(*b_), 0) << err_;
  EXPECT_EQ(out_, "received " + std::to_string(count) +
                      ", sent 0, deleted here 0, deleted there 0, merged 0\n");
  auto in_a = a_->Cards(), in_b = b_->Cards();
  ASSERT_EQ(in_a.size(), in_b.size());
  // Radicale rewrites cards as it stores them (through its vCard library: values of lines
  // it does not know cut at the first comma, names in upper case, structured values
  // rearranged), so the cards are compared whole on Xandikos and SabreDAV, which keep them
  // as sent.
  if (GetParam() != ServerKind::kRadicale) {
    for (const auto& [uid, card] : in_a) EXPECT_EQ(LineTexts(in_b[uid]), LineTexts(card)) << uid;
  }
  for (BookFile* book : {a_.get(), b_.get(), a_.get()}) {
    ASSERT_EQ(Sync(*book), 0) << err_;
    EXPECT_EQ(out_, "received 0, sent 0, deleted here 0, deleted there 0, merged 0\n")
        << book->path();
  }
}

TEST_P(SyncTest, CardsOfOtherProgramsPutOnTheServerArriveAndMoveNoMore) {
  int count = 0;
  for (const char* file : kOtherProgramsCards) {
    std::string card = ReadData(file);
    // Its lines end in CR CR LF, which both servers refuse (the book reads them).
    if (std::string(file).ends_with("IPHONE.vcf")) continue;
    if (card.find("\nUID:") == std::string::npos) {
      // Radicale takes no card without UID.
      card.insert(card.find('\n') + 1, "UID:card-" + std::to_string(count) + "\r\n");
    }
    long status = server_->PutCard("card-" + std::to_string(count) + ".vcf", card);
    // Radicale refuses some of them (vCard 2.1, quoted parameter values with commas),
    // SabreDAV vCard 2.1.
    if (GetParam() == ServerKind::kRadicale && status == 400) continue;
    if (GetParam() == ServerKind::kSabre && status == 415) continue;
    ASSERT_EQ(status, 201) << file;
    ++count;
  }
  ASSERT_EQ(Sync(*a_), 0) << err_;
  EXPECT_EQ(out_, "received " + std::to_string(count) +
                      ", sent 0, deleted here 0, deleted there 0, merged 0\n");
  ASSERT_EQ(Sync(*b_), 0) << err_;
  EXPECT_EQ(a_->Cards(), b_->Cards());
  for (BookFile* book : {a_.get(), b_.get()}) {
    ASSERT_EQ(Sync(*book), 0) << err_;
    EXPECT_EQ(out_, "received 0, sent 0, deleted here 0, deleted there 0, merged 0\n")
        << book->path();
  }
}

TEST_P(SyncTest, ChangesOfDifferentPropertiesInBothBooksBothSurvive) {
  std::string ann = a_->AddPerson("Ann", "Example");
  ASSERT_EQ(Sync(*a_), 0) << err_;
  ASSERT_EQ(Sync(*b_), 0) << err_;
  ASSERT_TRUE(a_->SetText(ann, kABFirstNameProperty, "Anna"));
  ASSERT_TRUE(b_->SetText(ann, kABNoteProperty, "met at the fair"));
  ASSERT_EQ(Sync(*a_), 0) << err_;
  ASSERT_EQ(Sync(*b_), 0) << err_;  // takes the first name, sends the note with it
  EXPECT_EQ(out_, "received 0, sent 1, deleted here 0, deleted there 0, merged 1\n");
  ASSERT_EQ(Sync(*a_), 0) << err_;
  for (BookFile* book : {a_.get(), b_.get()}) {
    EXPECT_EQ(book->Text(ann, kABFirstNameProperty), "Anna") << book->path();
    EXPECT_EQ(book->Text(ann, kABNoteProperty), "met at the fair") << book->path();
  }
  EXPECT_EQ(a_->Cards(), b_->Cards());
}

TEST_P(SyncTest, TheSamePropertyChangedInBothTakesTheLaterChange) {
  std::string ann = a_->AddPerson("Ann", "Example");
  ASSERT_EQ(Sync(*a_), 0) << err_;
  ASSERT_EQ(Sync(*b_), 0) << err_;
  ASSERT_TRUE(a_->SetText(ann, kABNoteProperty, "earlier"));
  // REV has whole seconds: the later change is more than a second later.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(b_->SetText(ann, kABNoteProperty, "later"));
  ASSERT_EQ(Sync(*a_), 0) << err_;  // sends "earlier"
  ASSERT_EQ(Sync(*b_), 0) << err_;  // its own change is later: kept, and sent
  ASSERT_EQ(Sync(*a_), 0) << err_;
  EXPECT_EQ(a_->Text(ann, kABNoteProperty), "later");
  EXPECT_EQ(b_->Text(ann, kABNoteProperty), "later");

  // The other way round: the book that syncs first changed later.
  ASSERT_TRUE(b_->SetText(ann, kABNoteProperty, "earlier again"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(a_->SetText(ann, kABNoteProperty, "later again"));
  ASSERT_EQ(Sync(*a_), 0) << err_;
  ASSERT_EQ(Sync(*b_), 0) << err_;  // the server's change is later: taken
  ASSERT_EQ(Sync(*a_), 0) << err_;
  EXPECT_EQ(a_->Text(ann, kABNoteProperty), "later again");
  EXPECT_EQ(b_->Text(ann, kABNoteProperty), "later again");
}

TEST_P(SyncTest, DeletionsGoBothWays) {
  std::string ann = a_->AddPerson("Ann", "Example");
  std::string bob = a_->AddPerson("Bob", "Sample");
  std::string cy = a_->AddPerson("Cy", "Third");
  ASSERT_EQ(Sync(*a_), 0) << err_;
  ASSERT_EQ(Sync(*b_), 0) << err_;
  ASSERT_TRUE(a_->Remove(ann));
  ASSERT_TRUE(b_->Remove(bob));
  ASSERT_EQ(Sync(*a_), 0) << err_;
  EXPECT_EQ(out_, "received 0, sent 0, deleted here 0, deleted there 1, merged 0\n");
  ASSERT_EQ(Sync(*b_), 0) << err_;
  EXPECT_EQ(out_, "received 0, sent 0, deleted here 1, deleted there 1, merged 0\n");
  ASSERT_EQ(Sync(*a_), 0) << err_;
  EXPECT_EQ(a_->PersonUids(), std::vector<std::string>{cy});
  EXPECT_EQ(b_->PersonUids(), std::vector<std::string>{cy});
  EXPECT_EQ(server_->ListHrefs().size(), 1u);

  // Deleted there while changed here: the change is kept, and goes back to the server.
  ASSERT_TRUE(a_->SetText(cy, kABNoteProperty, "still here"));
  ASSERT_TRUE(b_->Remove(cy));
  ASSERT_EQ(Sync(*b_), 0) << err_;
  ASSERT_EQ(Sync(*a_), 0) << err_;
  ASSERT_EQ(Sync(*b_), 0) << err_;
  EXPECT_EQ(b_->Text(cy, kABNoteProperty), "still here");
  EXPECT_EQ(server_->ListHrefs().size(), 1u);
}

TEST_P(SyncTest, AnotherClientsCardKeepsItsUnmodelledLinesThroughOurEdit) {
  struct Case {
    const char* file;
    std::vector<std::string> kept;  // names of lines the book does not model
  } cases[] = {
      {"ez-vcard/John_Doe_EVOLUTION.vcf",
       {"X-COUCHDB-APPLICATION-ANNOTATIONS", "X-EVOLUTION-FILE-AS", "X-EVOLUTION-SPOUSE",
        "X-EVOLUTION-MANAGER", "X-EVOLUTION-ANNIVERSARY", "CATEGORIES"}},
      {"ez-vcard/rfc6350-example.vcf", {"ANNIVERSARY", "GENDER", "LANG", "GEO", "TZ", "KEY"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string original = ReadData(c.file);
    ASSERT_FALSE(original.empty()) << c.file;
    if (GetParam() == ServerKind::kRadicale && original.find("\nUID:") == std::string::npos) {
      // Radicale refuses a card without UID; Xandikos takes it, and the sync gives it one.
      original.insert(original.find('\n') + 1, "UID:added-for-radicale\r\n");
    }
    std::string name = "other-" + std::to_string(n++) + ".vcf";
    ASSERT_EQ(server_->PutCard(name, original), 201) << c.file;
    std::string href;
    for (const std::string& h : server_->ListHrefs()) {
      if (h.ends_with(name)) href = h;
    }
    ASSERT_FALSE(href.empty()) << c.file;
    // The card as the server keeps it (a server may rewrite lines: Radicale cuts GEO).
    std::string stored = server_->GetCard(href);
    ASSERT_EQ(Sync(*a_), 0) << err_;
    // A card without UID goes back with the one its record was given.
    bool had_uid = stored.find("\nUID:") != std::string::npos;
    EXPECT_EQ(out_, std::string("received 1, sent ") + (had_uid ? "0" : "1") +
                        ", deleted here 0, deleted there 0, merged 0\n")
        << c.file;
    std::vector<std::string> people = a_->PersonUids();
    std::string uid;
    for (const auto& [id, card] : a_->Cards()) {
      if (card.find("NOTE:edited here") == std::string::npos) uid = id;
    }
    ASSERT_FALSE(uid.empty());
    ASSERT_TRUE(a_->SetText(uid, kABNoteProperty, "edited here"));
    ASSERT_EQ(Sync(*a_), 0) << err_;
    EXPECT_EQ(out_, "received 0, sent 1, deleted here 0, deleted there 0, merged 0\n") << c.file;

    std::vector<std::string> after = LineTexts(server_->GetCard(href));
    std::string version;
    std::vector<store::sync::CardLine> before;
    ASSERT_TRUE(store::sync::ReadCardLines(stored, &version, &before));
    int checked = 0;
    for (const auto& line : before) {
      if (std::find(c.kept.begin(), c.kept.end(), line.name) == c.kept.end()) continue;
      ++checked;
      EXPECT_NE(std::find(after.begin(), after.end(), line.text), after.end())
          << c.file << ": lost " << line.text;
    }
    EXPECT_GE(checked, static_cast<int>(c.kept.size())) << c.file;
    EXPECT_NE(std::find(after.begin(), after.end(), "NOTE:edited here"), after.end());
  }
}

TEST_P(SyncTest, TheOwnPersonStaysLocal) {
  std::string me = a_->AddPerson("Me", "Myself");
  std::string ann = a_->AddPerson("Ann", "Example");
  ASSERT_TRUE(a_->SetMe(me));
  ASSERT_EQ(Sync(*a_), 0) << err_;
  ASSERT_EQ(Sync(*b_), 0) << err_;
  EXPECT_EQ(b_->PersonUids(), std::vector<std::string>{ann});

  // A person synced before it became the own person: its card's deletion on the server
  // leaves it here.
  ASSERT_TRUE(b_->SetMe(ann));
  ASSERT_EQ(Sync(*a_), 0) << err_;
  ASSERT_TRUE(a_->Remove(ann));
  ASSERT_EQ(Sync(*a_), 0) << err_;
  EXPECT_TRUE(server_->ListHrefs().empty());
  ASSERT_EQ(Sync(*b_), 0) << err_;
  EXPECT_EQ(b_->PersonUids(), std::vector<std::string>{ann});
}

TEST_P(SyncTest, DryRunSaysWhatItWouldDoAndChangesNothing) {
  a_->AddPerson("Ann", "Example");
  ASSERT_EQ(server_->PutCard("x.vcf",
                             "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:x-1\r\nFN:Xavier\r\n"
                             "N:;Xavier;;;\r\nEND:VCARD\r\n"),
            201);
  ASSERT_EQ(Sync(*a_, {"--dry-run"}), 0) << err_;
  EXPECT_EQ(out_, "would have: received 1, sent 1, deleted here 0, deleted there 0, merged 0\n");
  EXPECT_NE(err_.find("would send"), std::string::npos) << err_;
  EXPECT_EQ(a_->PersonUids().size(), 1u);
  EXPECT_EQ(server_->ListHrefs().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(a_->path() + ".sync"));
}

TEST_P(SyncTest, GroupsAndSubgroupsTravelAndTheirMembershipsMerge) {
  std::string ann = a_->AddPerson("Ann", "Example");
  std::string bob = a_->AddPerson("Bob", "Sample");
  std::string cy = a_->AddPerson("Cy", "Third");
  std::string close = a_->AddGroup("Close", {ann});
  std::string friends = a_->AddGroup("Friends", {ann, bob, close});
  ASSERT_EQ(Sync(*a_), 0) << err_;
  EXPECT_EQ(out_, "received 0, sent 5, deleted here 0, deleted there 0, merged 0\n");
  ASSERT_EQ(Sync(*b_), 0) << err_;
  EXPECT_EQ(out_, "received 5, sent 0, deleted here 0, deleted there 0, merged 0\n");
  EXPECT_EQ(b_->GroupUids(), a_->GroupUids());
  std::vector<std::string> expected = {ann, bob, close};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(b_->Members(friends), expected);
  EXPECT_EQ(b_->Members(close), std::vector<std::string>{ann});
  EXPECT_EQ(b_->Text(friends, kABGroupNameProperty), "Friends");

  // One book adds a member, the other takes one out: both stand.
  ASSERT_TRUE(a_->SetMembership(friends, cy, true));
  ASSERT_TRUE(b_->SetMembership(friends, bob, false));
  ASSERT_EQ(Sync(*a_), 0) << err_;
  ASSERT_EQ(Sync(*b_), 0) << err_;
  ASSERT_EQ(Sync(*a_), 0) << err_;
  expected = {ann, cy, close};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(a_->Members(friends), expected);
  EXPECT_EQ(b_->Members(friends), expected);

  // A group card of the 4.0 form, written by another client, naming our persons.
  std::string card =
      "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:other-group\r\nKIND:group\r\nFN:Club\r\n"
      "MEMBER:urn:uuid:" +
      ann.substr(0, ann.find(':')) + "\r\nMEMBER:urn:uuid:" + bob.substr(0, bob.find(':')) +
      "\r\nEND:VCARD\r\n";
  ASSERT_EQ(server_->PutCard("other-group.vcf", card), 201);
  ASSERT_EQ(Sync(*b_), 0) << err_;
  EXPECT_EQ(out_, "received 1, sent 0, deleted here 0, deleted there 0, merged 0\n");
  store::tools::CardFacts facts;
  ASSERT_TRUE(store::tools::ReadCardFacts(card, &facts));
  std::string club = facts.record_uid;  // the identifier every program gives that UID
  EXPECT_EQ(b_->Text(club, kABGroupNameProperty), "Club");
  expected = {ann, bob};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(b_->Members(club), expected);
}

// A person removed here stayed a member of the server's group card.
TEST_P(SyncTest, ARemovalHereTakesThePersonOutOfItsGroupsCard) {
  std::string ann = a_->AddPerson("Ann", "Example");
  std::string ben = a_->AddPerson("Ben", "Sample");
  std::string club = a_->AddGroup("Club", {ann, ben});
  ASSERT_EQ(Sync(*a_), 0) << err_;
  ASSERT_EQ(Sync(*b_), 0) << err_;
  ASSERT_TRUE(a_->Remove(ben));
  ASSERT_EQ(Sync(*a_), 0) << err_;
  EXPECT_EQ(out_, "received 0, sent 1, deleted here 0, deleted there 1, merged 0\n");
  std::string ben_uid = CardUidForRecord(ben);
  for (const std::string& href : server_->ListHrefs()) {
    EXPECT_EQ(server_->GetCard(href).find(ben_uid), std::string::npos) << href;
  }
  ASSERT_EQ(Sync(*b_), 0) << err_;
  EXPECT_EQ(b_->Members(club), std::vector<std::string>{ann});
  EXPECT_EQ(b_->PersonUids(), std::vector<std::string>{ann});
}

// Group cards of another client, in both forms, with lines the book does not model (its own
// X- lines, NOTE, CATEGORIES): each goes back to the server as the server held it after we
// change the group's members or name, in either book, and a change of those lines there
// merges with a change of the members here.
TEST_P(SyncTest, AnotherClientsGroupCardKeepsItsUnmodelledLinesThroughOurEdit) {
  std::string ann = a_->AddPerson("Ann", "Example");
  std::string bob = a_->AddPerson("Bob", "Sample");
  ASSERT_EQ(Sync(*a_), 0) << err_;
  ASSERT_EQ(Sync(*b_), 0) << err_;
  auto member = [](const std::string& uid) { return "urn:uuid:" + uid.substr(0, uid.find(':')); };
  struct Case {
    std::string file;
    std::string card;
    size_t kept;  // how many of its lines the book does not model
  } cases[] = {
      {"club.vcf",
       "BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:-//Other Client//EN\r\nUID:club-1\r\n"
       "N:Club;;;;\r\nFN:Club\r\nX-ADDRESSBOOKSERVER-KIND:group\r\n"
       "X-ADDRESSBOOKSERVER-MEMBER:" +
           member(ann) +
           "\r\nNOTE:meets on Tuesdays\r\nX-OTHER-CLIENT-COLOR:#ff8800\r\n"
           "X-OTHER-CLIENT-SORT;X-ORDER=2:twelve\r\nX-OTHER-CLIENT-LONG:" +
           std::string(70, 'z') + "\r\n " + std::string(30, 'y') + "\r\nEND:VCARD\r\n",
       4},
      {"team.vcf",
       "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:urn:uuid:0f6e1d2c-3b4a-4958-8776-a5b4c3d2e1f0\r\n"
       "KIND:group\r\nFN:Team\r\nMEMBER:" +
           member(ann) +
           "\r\nX-TEAM-BADGE:gold\r\nCATEGORIES:work\r\nNOTE:the 4.0 form\r\nEND:VCARD\r\n",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(server_->PutCard(c.file, c.card), 201);
    std::string href;
    for (const std::string& h : server_->ListHrefs()) {
      if (h.ends_with(c.file)) href = h;
    }
    ASSERT_FALSE(href.empty());
    // The lines not modelled as the server keeps them (Radicale rewrites some lines as it
    // stores a card; Xandikos and SabreDAV keep the card as it came).
    store::tools::CardFacts facts;
    ASSERT_TRUE(store::tools::ReadCardFacts(server_->GetCard(href), &facts));
    std::vector<std::string> kept;
    for (const std::string& line : facts.kept_lines) {
      if (!line.starts_with("UID:")) kept.push_back(line);
    }
    EXPECT_EQ(kept.size(), c.kept);
    if (GetParam() != ServerKind::kRadicale) {
      std::vector<std::string> sent = LineTexts(c.card);
      for (const std::string& line : kept) {
        EXPECT_NE(std::find(sent.begin(), sent.end(), line), sent.end()) << line;
      }
    }
    std::string group = facts.record_uid;
    auto server_keeps_them = [&](const char* after) {
      std::vector<std::string> now = LineTexts(server_->GetCard(href));
      for (const std::string& line : kept) {
        EXPECT_NE(std::find(now.begin(), now.end(), line), now.end())
            << "lost " << line << " after " << after;
      }
    };

    ASSERT_EQ(Sync(*a_), 0) << err_;
    EXPECT_EQ(out_, "received 1, sent 0, deleted here 0, deleted there 0, merged 0\n");
    ASSERT_TRUE(a_->SetMembership(group, bob, true));
    ASSERT_EQ(Sync(*a_), 0) << err_;
    EXPECT_EQ(out_, "received 0, sent 1, deleted here 0, deleted there 0, merged 0\n");
    server_keeps_them("a member added here");
    std::vector<std::string> both = {ann, bob};
    std::sort(both.begin(), both.end());

    // The other book receives them, renames the group, and they go back again.
    ASSERT_EQ(Sync(*b_), 0) << err_;
    EXPECT_EQ(b_->Members(group), both);
    ASSERT_TRUE(b_->SetText(group, kABGroupNameProperty, "Renamed"));
    ASSERT_EQ(Sync(*b_), 0) << err_;
    EXPECT_EQ(out_, "received 0, sent 1, deleted here 0, deleted there 0, merged 0\n");
    server_keeps_them("a rename in the other book");
    std::vector<std::string> now = LineTexts(server_->GetCard(href));
    EXPECT_NE(std::find(now.begin(), now.end(), "FN:Renamed"), now.end());

    // The other client changes one of its lines while this book takes a member out: both
    // changes stand, here and there.
    ASSERT_EQ(Sync(*a_), 0) << err_;
    std::string changed = server_->GetCard(href);
    ASSERT_NE(changed.find("\r\nNOTE:"), std::string::npos);
    changed.insert(changed.find("\r\nNOTE:") + 7, "changed there and ");
    ASSERT_EQ(server_->PutCard(c.file, changed), GetParam() == ServerKind::kRadicale ? 201 : 204);
    ASSERT_TRUE(a_->SetMembership(group, ann, false));
    ASSERT_EQ(Sync(*a_), 0) << err_;
    EXPECT_EQ(out_, "received 0, sent 1, deleted here 0, deleted there 0, merged 1\n");
    for (std::string& line : kept) {
      if (line.starts_with("NOTE:")) line.insert(5, "changed there and ");
    }
    server_keeps_them("a change there merged with one here");
    EXPECT_EQ(a_->Members(group), std::vector<std::string>{bob});
    ASSERT_EQ(Sync(*b_), 0) << err_;
    EXPECT_EQ(b_->Members(group), std::vector<std::string>{bob});
    // In step: nothing moves any more.
    for (BookFile* book : {a_.get(), b_.get()}) {
      ASSERT_EQ(Sync(*book), 0) << err_;
      EXPECT_EQ(out_, "received 0, sent 0, deleted here 0, deleted there 0, merged 0\n");
    }
  }
}

// A round killed after the server took a card and before its answer was committed: the next
// round meets that card as a change it did not make. It is ours, so a later change made here,
// within the same second of the card's REV, goes out and does not lose to it, and a deletion
// here goes out and does not bring the card back (the long kill run found both).
TEST_P(SyncTest, OurOwnCardMetAgainAfterAKillIsNoChangeThere) {
  for (bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "deleted here" : "changed here");
    std::string ann = a_->AddPerson("Ann", remove ? "Removed" : "Changed");
    ASSERT_EQ(Sync(*a_), 0) << err_;
    // Both changes within one second: from the start of the next one.
    auto now = std::chrono::system_clock::now().time_since_epoch();
    std::this_thread::sleep_for(std::chrono::seconds(1) -
                                (now - std::chrono::duration_cast<std::chrono::seconds>(now)));
    ASSERT_TRUE(a_->SetText(ann, kABNoteProperty, "first"));
    ASSERT_EQ(SyncKeepingStateAtFirstWrite(*a_), 0) << err_;
    // What a kill then leaves: the server holds "first", the state does not know it.
    PutBackKeptState(*a_);
    if (remove) {
      ASSERT_TRUE(a_->Remove(ann));
    } else {
      ASSERT_TRUE(a_->SetText(ann, kABNoteProperty, "second"));
    }
    ASSERT_EQ(Sync(*a_), 0) << err_;
    EXPECT_EQ(out_, remove ? "received 0, sent 0, deleted here 0, deleted there 1, merged 0\n"
                           : "received 0, sent 1, deleted here 0, deleted there 0, merged 0\n");
    ASSERT_EQ(Sync(*b_), 0) << err_;
    for (BookFile* book : {a_.get(), b_.get()}) {
      std::vector<std::string> people = book->PersonUids();
      EXPECT_EQ(std::count(people.begin(), people.end(), ann), remove ? 0 : 1) << book->path();
      if (!remove) {
        EXPECT_EQ(book->Text(ann, kABNoteProperty), "second") << book->path();
      }
    }
  }
}

// New cards sent by a round killed before the state's commit, then deleted here: the next
// round met them as new there and made them again here; and when that round was itself
// stopped between its deletions, the cards it had not deleted yet were known nowhere and
// stayed on the server. They are deleted there, by that round or by the next.
TEST_P(SyncTest, NewCardsSentBeforeAKillAndDeletedHereGoThere) {
  std::string ann = a_->AddPerson("Ann", "New");
  std::string bob = a_->AddPerson("Bob", "New");
  ASSERT_EQ(SyncKeepingStateAtFirstWrite(*a_), 0) << err_;
  ASSERT_EQ(server_->ListHrefs().size(), 2u);
  // What a kill after both PUTs leaves: the server holds both, the state knows neither.
  PutBackKeptState(*a_);
  ASSERT_TRUE(a_->Remove(ann));
  ASSERT_TRUE(a_->Remove(bob));
  // A round stopped after its first deletion.
  std::atomic<bool> stop{false};
  auto stop_at_first_write = [&](const std::string&) { stop = true; };
  EXPECT_EQ(Sync(*a_, {}, stop_at_first_write, &stop), 1);
  EXPECT_NE(err_.find("stopped"), std::string::npos) << err_;
  EXPECT_TRUE(a_->PersonUids().empty());
  ASSERT_EQ(Sync(*a_), 0) << err_;
  EXPECT_TRUE(a_->PersonUids().empty());
  EXPECT_TRUE(server_->ListHrefs().empty());
  ASSERT_EQ(Sync(*a_), 0) << err_;
  EXPECT_EQ(out_, "received 0, sent 0, deleted here 0, deleted there 0, merged 0\n");
  ASSERT_EQ(Sync(*b_), 0) << err_;
  EXPECT_TRUE(b_->PersonUids().empty());
}

// A card changed by another client between our reading and our writing: the PUT meets a
// 412, and the card is fetched, merged and sent again, with both changes; also a change
// the book does not hold (the card sent again is the one fetched, not the one before).
TEST_P(SyncTest, AWriteThatMeetsA412IsMergedAndSentAgain) {
  std::string ann = a_->AddPerson("Ann", "Example");
  ASSERT_EQ(Sync(*a_), 0) << err_;
  const struct {
    const char* note;
    const char* theirs;  // their lines, added before END
    const char* merged;
    const char* kept;  // of theirs, on the server after
  } cases[] = {
      {"ours", "TITLE:Theirs\r\nX-THEIRS:kept\r\n", "1", "X-THEIRS:kept"},
      {"ours again", "PRODID:-//Theirs//EN\r\n", "0", "PRODID:-//Theirs//EN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.theirs);
    ASSERT_TRUE(a_->SetText(ann, kABNoteProperty, c.note));
    bool raced = false;
    ASSERT_EQ(Sync(*a_, {},
                   [&](const std::string& href) {
                     if (raced) return;
                     raced = true;
                     std::string card = server_->GetCard(href);
                     // The PRODID of theirs in place of ours.
                     if (size_t at = card.find("PRODID:"); at != std::string::npos) {
                       card.erase(at, card.find('\n', at) + 1 - at);
                     }
                     card.insert(card.find("END:VCARD"), c.theirs);
                     long status = server_->PutCard(href.substr(href.rfind('/') + 1), card);
                     ASSERT_TRUE(status == 201 || status == 204) << status;
                   }),
              0)
        << err_;
    EXPECT_TRUE(raced);
    EXPECT_EQ(out_, std::string("received 0, sent 1, deleted here 0, deleted there 0, merged ") +
                        c.merged + "\n");
    EXPECT_EQ(a_->Text(ann, kABJobTitleProperty), "Theirs");
    EXPECT_EQ(a_->Text(ann, kABNoteProperty), c.note);
    std::string card = server_->GetCard(server_->ListHrefs().at(0));
    EXPECT_NE(card.find(std::string("NOTE:") + c.note), std::string::npos) << card;
    EXPECT_NE(card.find("X-THEIRS:kept"), std::string::npos) << card;
    EXPECT_NE(card.find(c.kept), std::string::npos) << card;
  }
}

// Another program saves the book while a sync runs (between its save and its writes to the
// server): what it changed goes out, with this sync or the next, and is never lost.
TEST_P(SyncTest, AChangeMadeWhileASyncRunsGoesOutWithTheNext) {
  std::string ann = a_->AddPerson("Ann", "Example");
  std::string bob = a_->AddPerson("Bob", "Sample");
  ASSERT_EQ(Sync(*a_), 0) << err_;
  ASSERT_TRUE(a_->SetText(ann, kABNoteProperty, "before the sync"));
  bool changed = false;
  ASSERT_EQ(Sync(*a_, {},
                 [&](const std::string&) {
                   if (changed) return;
                   changed = true;
                   // The card being sent, and another.
                   ASSERT_TRUE(a_->SetText(ann, kABJobTitleProperty, "during the sync"));
                   ASSERT_TRUE(a_->SetText(bob, kABNoteProperty, "during the sync"));
                 }),
            0)
      << err_;
  ASSERT_TRUE(changed);
  ASSERT_EQ(Sync(*a_), 0) << err_;
  ASSERT_EQ(Sync(*b_), 0) << err_;
  EXPECT_EQ(b_->Text(ann, kABNoteProperty), "before the sync");
  EXPECT_EQ(b_->Text(ann, kABJobTitleProperty), "during the sync");
  EXPECT_EQ(b_->Text(bob, kABNoteProperty), "during the sync");
  EXPECT_EQ(b_->Cards(), a_->Cards());
}

// A token the server no longer knows (expired, or the server's history reset): the sync
// lists every card instead, and changes nothing twice.
TEST_P(SyncTest, ARejectedTokenFallsBackToTheFullListing) {
  std::string ann = a_->AddPerson("Ann", "Example");
  ASSERT_EQ(Sync(*a_), 0) << err_;
  {
    std::string error;
    auto state = SyncState::Open(a_->path() + ".sync", &error);
    ASSERT_TRUE(state) << error;
    state->SetToken("http://127.0.0.1/no-such-token");
    ASSERT_TRUE(state->Commit(&error)) << error;
  }
  ASSERT_EQ(server_->PutCard("new.vcf",
                             "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:new-1\r\nFN:New\r\n"
                             "N:;New;;;\r\nEND:VCARD\r\n"),
            201);
  ASSERT_EQ(Sync(*a_, {"--verbose"}), 0) << err_;
  EXPECT_EQ(out_, "received 1, sent 0, deleted here 0, deleted there 0, merged 0\n");
  EXPECT_NE(err_.find("listing every card"), std::string::npos) << err_;
  EXPECT_EQ(a_->PersonUids().size(), 2u);
  ASSERT_EQ(Sync(*a_), 0) << err_;
  EXPECT_EQ(out_, "received 0, sent 0, deleted here 0, deleted there 0, merged 0\n");
}

// A deletion made here came undone when the server reported our own upload under an ETag
// the state did not hold (a PUT answered without an ETag, a stop between the PUT and the
// state's commit): the card was made again here. And with no ETag held, the deletion went
// without If-Match. The card as last synced now goes there, with the server's ETag.
TEST_P(SyncTest, ADeletionHereOfOurOwnUploadGoesThereUnderTheServersEtag) {
  struct Case {
    const char* name;
    std::string etag;   // the ETag the state holds for the card
    bool forget_token;  // the state's token from before the upload: the server reports it
  } cases[] = {
      {"PUT answered without an ETag", "", false},
      {"PUT answered without an ETag, reported", "", true},
      {"stop before the state's commit", "\"not-the-servers\"", true},
      {"sent and not seen since", "unconfirmed", false},
  };
  int round = 0;
  for (const Case& c : cases) {
    BookFile book(server_->scratch() + "/case" + std::to_string(round++) + ".sqlite");
    std::string ann = book.AddPerson("Ann", c.name);
    ASSERT_EQ(Sync(book), 0) << err_;
    ASSERT_EQ(server_->ListHrefs().size(), 1u) << c.name;
    {
      std::string error;
      auto state = SyncState::Open(book.path() + ".sync", &error);
      ASSERT_TRUE(state) << error;
      CardState card = *state->ByUid(ann);
      card.etag = c.etag;
      state->Put(card);
      if (c.forget_token) state->SetToken("");
      ASSERT_TRUE(state->Commit(&error)) << error;
    }
    ASSERT_TRUE(book.Remove(ann));
    ASSERT_EQ(Sync(book), 0) << c.name << ": " << err_;
    EXPECT_EQ(out_, "received 0, sent 0, deleted here 0, deleted there 1, merged 0\n") << c.name;
    EXPECT_TRUE(book.PersonUids().empty()) << c.name;
    EXPECT_TRUE(server_->ListHrefs().empty()) << c.name;
    ASSERT_EQ(Sync(book), 0) << err_;
    EXPECT_EQ(out_, "received 0, sent 0, deleted here 0, deleted there 0, merged 0\n") << c.name;
  }
}

// Never a deletion without precondition: the client refuses one with no ETag.
TEST_P(SyncTest, ADeleteWithoutAnEtagIsNeverSent) {
  ASSERT_EQ(server_->PutCard("a.vcf",
                             "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:a\r\nFN:A\r\n"
                             "N:A;;;;\r\nEND:VCARD\r\n"),
            201);
  std::string error;
  auto http = HttpClient::Create(HttpSettings(), &error);
  DavClient dav(http.get(), server_->collection());
  std::string href = server_->ListHrefs().front();
  EXPECT_EQ(dav.Delete(href, "", &error), DavClient::WriteOutcome::kRefused);
  EXPECT_EQ(server_->ListHrefs().size(), 1u);
}

// A card without UID got a random record identifier: a stop after the book's save and
// before the state's commit made a second record of it in the next round, and the UID it
// was given never went to the server. Now the identifier comes from the card's place, and
// the card goes back with its UID, by a later round when this one stops before the upload.
TEST_P(SyncTest, ACardWithoutUidGetsOneRecordAndGoesBackWithItsUid) {
  if (GetParam() == ServerKind::kRadicale) GTEST_SKIP() << "Radicale takes no card without UID";
  if (GetParam() == ServerKind::kSabre) GTEST_SKIP() << "SabreDAV gives a card without UID one";
  ASSERT_EQ(server_->PutCard("no-uid.vcf",
                             "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Nobody\r\nN:;Nobody;;;\r\n"
                             "X-OTHER-CLIENT:kept\r\nEND:VCARD\r\n"),
            201);
  abtest::FaultProxy proxy(server_->port());
  std::string url = proxy.Through(server_->collection());
  // A book that is there (a first sync into none that fails keeps nothing of it).
  CFRelease(store::sync::OpenBookAt(a_->path()));
  // The upload of the UID fails (the network goes at the PUT).
  EXPECT_EQ(Sync(*a_, {"--url", url}, [&](const std::string&) { proxy.SetBudget(0); }), 1);
  proxy.SetBudget(-1);
  ASSERT_EQ(a_->PersonUids().size(), 1u);
  std::string uid = a_->PersonUids().front();
  {
    // As if the round had stopped after the book's save, before the state's commit.
    std::string error;
    auto state = SyncState::Open(a_->path() + ".sync", &error);
    ASSERT_TRUE(state) << error;
    state->Remove(uid);
    state->SetToken("");
    ASSERT_TRUE(state->Commit(&error)) << error;
  }
  ASSERT_EQ(Sync(*a_, {"--url", url}), 0) << err_;
  EXPECT_EQ(a_->PersonUids(), std::vector<std::string>{uid});
  std::string href = server_->ListHrefs().front();
  std::string card = server_->GetCard(href);
  EXPECT_NE(card.find("UID:" + CardUidForRecord(uid)), std::string::npos) << card;
  EXPECT_NE(card.find("X-OTHER-CLIENT:kept"), std::string::npos) << card;
  ASSERT_EQ(Sync(*a_, {"--url", url}), 0) << err_;
  EXPECT_EQ(out_, "received 0, sent 0, deleted here 0, deleted there 0, merged 0\n");
  // The other book finds the same record by the UID.
  ASSERT_EQ(Sync(*b_), 0) << err_;
  EXPECT_EQ(b_->PersonUids(), std::vector<std::string>{uid});
}

// --dry-run with no book made the book's file and folder: it reads and makes nothing.
TEST_P(SyncTest, ADryRunWithoutABookMakesNothing) {
  std::string ann = a_->AddPerson("Ann", "Example");
  ASSERT_EQ(Sync(*a_), 0) << err_;
  std::string folder = server_->scratch() + "/not-yet";
  BookFile none(folder + "/book.sqlite");
  ASSERT_EQ(Sync(none, {"--dry-run"}), 0) << err_;
  EXPECT_EQ(out_, "would have: received 1, sent 0, deleted here 0, deleted there 0, merged 0\n");
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(server_->ListHrefs().size(), 1u);
}

// A stop (SIGINT, SIGTERM) aborts the transfer in progress and the round between uploads;
// what went is kept, and the next sync completes the round with nothing doubled.
TEST_P(SyncTest, AStopEndsTheRoundAndTheNextCompletesIt) {
  a_->AddPersons(5, "Person");
  std::atomic<bool> stop{false};
  std::vector<std::string> args = {"--url", server_->collection(), "--user",
                                   "alice", "--password-file",     server_->password_file()};
  SyncOptions options;
  bool help = false;
  std::string error;
  ASSERT_TRUE(ParseSyncArgs(args, &options, &help, &error)) << error;
  options.book_path = a_->path();
  options.stop = &stop;
  int writes = 0;
  options.before_write = [&](const std::string&) {
    if (++writes == 2) stop = true;
  };
  std::ostringstream out, err;
  EXPECT_EQ(RunSync(options, out, err), 1);
  EXPECT_NE(err.str().find("stopped"), std::string::npos) << err.str();
  EXPECT_EQ(writes, 2);  // the round ends at the stop, not after every upload
  // The PUTs go several at once: those begun before the stop may have arrived, or been cut.
  EXPECT_LE(server_->ListHrefs().size(), 2u);
  ASSERT_EQ(Sync(*a_), 0) << err_;
  EXPECT_EQ(server_->ListHrefs().size(), 5u);
  ASSERT_EQ(Sync(*b_), 0) << err_;
  EXPECT_EQ(b_->PersonUids(), a_->PersonUids());
}

// A group holding the own person sent its UID as a member, though the person stays local;
// and the group's card as the server keeps it did not take it out of the group here.
TEST_P(SyncTest, TheOwnPersonIsNoMemberOfAGroupSent) {
  std::string me = a_->AddPerson("Me", "Myself");
  std::string ann = a_->AddPerson("Ann", "Example");
  ASSERT_TRUE(a_->SetMe(me));
  std::string group = a_->AddGroup("Friends", {me, ann});
  ASSERT_EQ(Sync(*a_), 0) << err_;
  for (const std::string& href : server_->ListHrefs()) {
    EXPECT_EQ(server_->GetCard(href).find(CardUidForRecord(me)), std::string::npos) << href;
  }
  ASSERT_EQ(Sync(*b_), 0) << err_;
  EXPECT_EQ(b_->Members(group), std::vector<std::string>{ann});
  // A change of the group there leaves the own person in it here.
  ASSERT_TRUE(b_->SetText(group, kABGroupNameProperty, "Close friends"));
  ASSERT_EQ(Sync(*b_), 0) << err_;
  ASSERT_EQ(Sync(*a_), 0) << err_;
  std::vector<std::string> both = {me, ann};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(a_->Members(group), both);
}

INSTANTIATE_TEST_SUITE_P(Servers, SyncTest,
                         ::testing::Values(ServerKind::kRadicale, ServerKind::kXandikos,
                                           ServerKind::kSabre),
                         [](const auto& info) { return abtest::ServerName(info.param); });

// An emptied address book on the server made one sync delete every contact here.
TEST(SyncMassDeletionTest, AnEmptiedServerDeletesNothingHereUntilAllowed) {
  std::string error;
  auto server = CardDavServer::Start(ServerKind::kRadicale, abtest::Auth::kNone, &error);
  ASSERT_TRUE(server) << error;
  BookFile book(server->scratch() + "/book.sqlite");
  ASSERT_EQ(book.AddPersons(12, "Person").size(), 12u);
  SyncOptions options;
  options.url = server->collection();
  options.user = "alice";
  options.password_file = server->password_file();
  options.book_path = book.path();
  std::ostringstream out, err;
  ASSERT_EQ(RunSync(options, out, err), 0) << err.str();
  for (const std::string& href : server->ListHrefs()) {
    server->Request("DELETE", server->root() + href.substr(1), "", {});
  }
  std::ostringstream out2, err2;
  EXPECT_EQ(RunSync(options, out2, err2), 1);
  EXPECT_NE(err2.str().find("would delete 12 of 12 contacts here"), std::string::npos)
      << err2.str();
  EXPECT_NE(err2.str().find("--allow-mass-delete"), std::string::npos) << err2.str();
  EXPECT_EQ(book.PersonUids().size(), 12u);
  options.allow_mass_delete = true;
  std::ostringstream out3, err3;
  EXPECT_EQ(RunSync(options, out3, err3), 0) << err3.str();
  EXPECT_EQ(book.PersonUids().size(), 0u);
}

TEST(SyncArgsTest, CommandLines) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    const char* error_part;
  } cases[] = {
      {{"--url", "https://dav.example.com/"}, true, ""},
      {{"--url", "https://d/", "--user", "ann", "--password-file", "/p", "--every", "60",
        "--dry-run", "--verbose", "--allow-http", "--allow-mass-delete"},
       true,
       ""},
      {{}, false, "needs --url"},
      {{"--url"}, false, "needs a value"},
      {{"--url", "https://d/", "--every", "0"}, false, "--every"},
      {{"--url", "https://d/", "--every", "soon"}, false, "--every"},
      {{"--url", "https://d/", "--password", "secret"}, false, "never given on the command line"},
      {{"--url", "https://d/", "--password-file", "/p"}, false, "needs --user"},
      {{"--url", "https://d/", "--frobnicate"}, false, "unknown option"},
  };
  for (const Case& c : cases) {
    SyncOptions options;
    bool help = false;
    std::string error;
    EXPECT_EQ(ParseSyncArgs(c.args, &options, &help, &error), c.ok) << error;
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }
}

// Basic (Radicale's htpasswd) and Digest (an Apache front before Xandikos).
class SyncAuthTest : public ::testing::TestWithParam<abtest::Auth> {
 protected:
  void SetUp() override {
    std::string error;
    server_ = CardDavServer::Start(
        GetParam() == abtest::Auth::kBasic ? ServerKind::kRadicale : ServerKind::kXandikos,
        GetParam(), &error);
    ASSERT_TRUE(server_) << error;
  }
  int Sync(const std::string& password_file) {
    SyncOptions options;
    options.url = server_->root();
    options.user = server_->user();
    options.password_file = password_file;
    options.book_path = server_->scratch() + "/book.sqlite";
    options.stall_timeout_s = 5;
    std::ostringstream out, err;
    int code = RunSync(options, out, err);
    err_ = err.str();
    return code;
  }
  std::unique_ptr<CardDavServer> server_;
  std::string err_;
};

TEST_P(SyncAuthTest, PasswordFromAFileOnlyItsOwnerCanRead) {
  BookFile book(server_->scratch() + "/book.sqlite");
  std::string ann = book.AddPerson("Ann", "Example");
  ASSERT_EQ(Sync(server_->password_file()), 0) << err_;
  EXPECT_EQ(server_->ListHrefs().size(), 1u);
  // Rounds after the first, with a token and a change each way, pass the same way.
  ASSERT_TRUE(book.SetText(ann, kABNoteProperty, "second round"));
  ASSERT_EQ(server_->PutCard("other.vcf",
                             "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:other-1\r\nFN:Other\r\n"
                             "N:;Other;;;\r\nEND:VCARD\r\n"),
            201);
  ASSERT_EQ(Sync(server_->password_file()), 0) << err_;
  EXPECT_EQ(book.PersonUids().size(), 2u);
  std::string card =
      server_->GetCard(server_->ListHrefs().at(0)) + server_->GetCard(server_->ListHrefs().at(1));
  EXPECT_NE(card.find("NOTE:second round"), std::string::npos) << card;

  std::string open_file = server_->scratch() + "/readable";
  std::ofstream(open_file) << server_->password() << "\n";
  chmod(open_file.c_str(), 0644);
  EXPECT_EQ(Sync(open_file), 1);
  EXPECT_NE(err_.find("may be read or written by others"), std::string::npos) << err_;

  std::string wrong = server_->scratch() + "/wrong";
  std::ofstream(wrong) << "not-the-password\n";
  chmod(wrong.c_str(), 0600);
  EXPECT_EQ(Sync(wrong), 1);
  EXPECT_NE(err_.find("HTTP 401"), std::string::npos) << err_;
  // One line, and never the password.
  EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
  EXPECT_EQ(err_.find(server_->password()), std::string::npos);
  EXPECT_EQ(err_.find("not-the-password"), std::string::npos);
}

// Each one-shot sync began with a 401 and the same request again. The scheme the first sync
// learnt is kept with the pairing, tied to the server's origin and never with the
// password: Basic then goes with the second sync's first request; Digest meets the
// challenge once a connection (its nonce is the server's), not once a request. A scheme
// kept for another origin is not used, and a wrong one is learnt anew, the sync unharmed.
TEST_P(SyncAuthTest, TheSchemeLearntGoesWithTheNextSyncsFirstRequest) {
  bool basic = GetParam() == abtest::Auth::kBasic;
  BookFile book(server_->scratch() + "/book.sqlite");
  std::vector<std::string> people = book.AddPersons(12, "Person");
  ASSERT_EQ(Sync(server_->password_file()), 0) << err_;
  int first = server_->Unauthorized();
  EXPECT_GE(first, 1);
  std::string origin = "http://127.0.0.1:" + std::to_string(server_->port());
  std::string state_path = book.path() + ".sync";
  auto kept = [&] {
    std::string error;
    auto state = SyncState::Open(state_path, &error);
    EXPECT_TRUE(state) << error;
    return state ? state->auth() : "";
  };
  auto keep = [&](const std::string& auth) {
    std::string error;
    auto state = SyncState::Open(state_path, &error);
    ASSERT_TRUE(state) << error;
    state->SetAuth(auth);
    ASSERT_TRUE(state->Commit(&error)) << error;
  };
  EXPECT_EQ(kept(), (basic ? "basic " : "digest ") + origin);
  std::ifstream in(state_path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes.find(server_->password()), std::string::npos);

  // A change each way, so that the round sends a PUT as well.
  ASSERT_TRUE(book.SetText(people[0], kABNoteProperty, "second"));
  ASSERT_EQ(Sync(server_->password_file()), 0) << err_;
  int second = server_->Unauthorized() - first;
  if (basic) {
    EXPECT_EQ(second, 0);
  } else {
    EXPECT_EQ(second, 2);  // the REPORT's connection, and the PUT's
  }

  struct Case {
    std::string kept;
    int unauthorized;  // the 401s the next sync meets
  } cases[] = {
      // Another origin's scheme is no guide: the first request goes without credentials.
      {"basic http://127.0.0.1:1", 1},
      // A wrong scheme (the server changed it, or the file was edited): one 401, answered.
      {basic ? "digest " + origin : "basic " + origin, 1},
  };
  for (const Case& c : cases) {
    keep(c.kept);
    int before = server_->Unauthorized();
    ASSERT_EQ(Sync(server_->password_file()), 0) << c.kept << ": " << err_;
    EXPECT_EQ(server_->Unauthorized() - before, c.unauthorized) << c.kept;
    EXPECT_EQ(kept(), (basic ? "basic " : "digest ") + origin) << c.kept;
  }
}

// A password file longer than the buffer read was cut short without a word: it is refused.
TEST(PasswordFileTest, AFileLongerThanTheBoundIsRefused) {
  std::string dir = abtest::MakeTempDir("abpw");
  std::string path = dir + "/long";
  std::ofstream(path) << std::string(kMaxPasswordFile + 1, 'p');
  chmod(path.c_str(), 0600);
  std::string password, error;
  EXPECT_FALSE(ReadPasswordFile(path, &password, &error));
  EXPECT_NE(error.find("longer than"), std::string::npos) << error;
  std::ofstream(path) << std::string(kMaxPasswordFile - 1, 'p') << "\n";
  EXPECT_TRUE(ReadPasswordFile(path, &password, &error)) << error;
  EXPECT_EQ(password.size(), kMaxPasswordFile - 1);
  std::filesystem::remove_all(dir);
}

// --user without a password file once sent an empty password (libcurl reads no netrc when
// a user name is set apart from the address): the netrc's password of that login is used,
// and a netrc others may read is refused like a password file.
TEST_P(SyncAuthTest, UserWithoutPasswordFileTakesThePasswordFromNetrc) {
  BookFile book(server_->scratch() + "/book.sqlite");
  book.AddPerson("Ann", "Example");
  std::string netrc = server_->scratch() + "/netrc";
  std::ofstream(netrc) << "machine 127.0.0.1 login bob password not-bobs\n"
                       << "machine 127.0.0.1 login " << server_->user() << " password "
                       << server_->password() << "\n";
  chmod(netrc.c_str(), 0600);
  SyncOptions options;
  options.url = server_->root();
  options.user = server_->user();
  options.netrc_file = netrc;
  options.book_path = book.path();
  options.stall_timeout_s = 5;
  {
    std::ostringstream out, err;
    EXPECT_EQ(RunSync(options, out, err), 0) << err.str();
  }
  EXPECT_EQ(server_->ListHrefs().size(), 1u);

  chmod(netrc.c_str(), 0644);
  std::ostringstream out, err;
  EXPECT_EQ(RunSync(options, out, err), 1);
  EXPECT_NE(err.str().find("netrc file " + netrc + " may be read or written by others"),
            std::string::npos)
      << err.str();
}

INSTANTIATE_TEST_SUITE_P(Schemes, SyncAuthTest,
                         ::testing::Values(abtest::Auth::kBasic, abtest::Auth::kDigest),
                         [](const auto& info) {
                           return info.param == abtest::Auth::kBasic ? "Basic" : "Digest";
                         });

// A card the server will not take (Radicale refuses a line named "X-messaging/gadu-All")
// fails that card alone: the others go, the sync says which was refused and exits 1, and
// the refused card is tried again by the next sync.
TEST(SyncRefusedTest, ACardTheServerRefusesFailsAloneAndIsTriedAgain) {
  std::string error;
  auto server = CardDavServer::Start(ServerKind::kRadicale, abtest::Auth::kNone, &error);
  ASSERT_TRUE(server) << error;
  BookFile book(server->scratch() + "/book.sqlite");
  book.AddPerson("Ann", "Example");
  ASSERT_FALSE(book.ImportCard(ReadData("ical4j-vcard/vcard-antoni-kontact.vcf")).empty());
  SyncOptions options;
  options.url = server->collection();
  options.user = "alice";
  options.password_file = server->password_file();
  options.book_path = book.path();
  for (int round = 0; round < 2; ++round) {
    std::ostringstream out, err;
    EXPECT_EQ(RunSync(options, out, err), 1);
    EXPECT_NE(err.str().find("HTTP 400 (the server refused the card)"), std::string::npos)
        << err.str();
    EXPECT_NE(err.str().find("the server refused 1 card"), std::string::npos) << err.str();
    EXPECT_EQ(server->ListHrefs().size(), 1u);
  }
}

// A group whose member is named by a UID that is no UUID (the person's record has another
// identifier, from its X-ABUID or made from the UID): the membership holds, also when the
// group's members are set again at the end of the round.
// Two server cards with one UID (Xandikos keeps both): when the copy the book followed was
// deleted there, the person was deleted here while the other stayed there.
TEST(SyncDuplicateUidTest, TwoCardsOfOneUidAreOneContactAtBothPlaces) {
  std::string error;
  auto server = CardDavServer::Start(ServerKind::kXandikos, abtest::Auth::kNone, &error);
  ASSERT_TRUE(server) << error;
  for (const char* name : {"one.vcf", "two.vcf"}) {
    ASSERT_EQ(server->PutCard(name,
                              "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:dup-1\r\nN:Dup;;;;\r\n"
                              "FN:Dup\r\nEND:VCARD\r\n"),
              201);
  }
  ASSERT_EQ(server->ListHrefs().size(), 2u);
  BookFile book(server->scratch() + "/book.sqlite");
  SyncOptions options;
  options.url = server->collection();
  options.book_path = book.path();
  std::ostringstream out, err;
  ASSERT_EQ(RunSync(options, out, err), 0) << err.str();
  ASSERT_EQ(book.PersonUids().size(), 1u);
  for (const std::string& href : server->ListHrefs()) {
    if (href.ends_with("/one.vcf"))
      server->Request("DELETE", server->root() + href.substr(1), "", {});
  }
  ASSERT_EQ(RunSync(options, out, err), 0) << err.str();
  ASSERT_EQ(book.PersonUids().size(), 1u);
  ASSERT_TRUE(book.Remove(book.PersonUids()[0]));
  ASSERT_EQ(RunSync(options, out, err), 0) << err.str();
  EXPECT_EQ(server->ListHrefs(), std::vector<std::string>{});
}

TEST(SyncGroupMemberTest, AMemberNamedByAUidThatIsNoUuidHolds) {
  std::string error;
  auto server = CardDavServer::Start(ServerKind::kXandikos, abtest::Auth::kNone, &error);
  ASSERT_TRUE(server) << error;
  ASSERT_EQ(server->PutCard("third-2.vcf",
                            "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:third-2\r\nN:Third;;;;\r\n"
                            "FN:Third\r\nX-ABUID:72B4C933-D6F7-5F5C-9554-CF7F9813F02C:ABPerson\r\n"
                            "END:VCARD\r\n"),
            201);
  ASSERT_EQ(server->PutCard("plain-uid.vcf",
                            "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:plain-uid\r\n"
                            "N:Plain;;;;\r\nFN:Plain\r\nEND:VCARD\r\n"),
            201);
  ASSERT_EQ(server->PutCard("g.vcf",
                            "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:the-group\r\nFN:Group\r\n"
                            "X-ADDRESSBOOKSERVER-KIND:group\r\n"
                            "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:third-2\r\n"
                            "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:plain-uid\r\nEND:VCARD\r\n"),
            201);
  BookFile book(server->scratch() + "/book.sqlite");
  SyncOptions options;
  options.url = server->collection();
  options.book_path = book.path();
  std::ostringstream out, err;
  ASSERT_EQ(RunSync(options, out, err), 0) << err.str();
  ASSERT_EQ(book.GroupUids().size(), 1u);
  EXPECT_EQ(book.Members(book.GroupUids()[0]), book.PersonUids());
  EXPECT_EQ(book.PersonUids().size(), 2u);
}

// A phone's lowercase urn:uuid member of a person whose UID is in upper case was dropped from
// the group and from the server's card; a member naming no card was dropped by our write.
TEST(SyncGroupMemberTest, AMemberInAnotherCaseHoldsAndAnUnknownOneGoesBackAsWritten) {
  std::string error;
  auto server = CardDavServer::Start(ServerKind::kXandikos, abtest::Auth::kNone, &error);
  ASSERT_TRUE(server) << error;
  ASSERT_EQ(server->PutCard("ann.vcf",
                            "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:66666666-0000-4000-8000-"
                            "AAAAAAAAAAAA\r\nN:Ann;;;;\r\nFN:Ann\r\nEND:VCARD\r\n"),
            201);
  ASSERT_EQ(server->PutCard("g.vcf",
                            "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:the-group\r\nFN:Group\r\n"
                            "X-ADDRESSBOOKSERVER-KIND:group\r\n"
                            "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:66666666-0000-4000-8000-"
                            "aaaaaaaaaaaa\r\nX-ADDRESSBOOKSERVER-MEMBER:urn:uuid:12345678-0000-"
                            "4000-8000-0000000000ff\r\nEND:VCARD\r\n"),
            201);
  BookFile book(server->scratch() + "/book.sqlite");
  SyncOptions options;
  options.url = server->collection();
  options.book_path = book.path();
  std::ostringstream out, err;
  ASSERT_EQ(RunSync(options, out, err), 0) << err.str();
  ASSERT_EQ(book.GroupUids().size(), 1u);
  std::string group = book.GroupUids()[0];
  EXPECT_EQ(book.Members(group), book.PersonUids());
  ASSERT_TRUE(book.SetText(group, kABGroupNameProperty, "Club"));
  ASSERT_EQ(RunSync(options, out, err), 0) << err.str();
  std::string card;
  for (const std::string& href : server->ListHrefs()) {
    if (href.ends_with("/g.vcf")) card = server->GetCard(href);
  }
  EXPECT_NE(card.find("FN:Club"), std::string::npos) << card;
  EXPECT_NE(card.find("MEMBER:urn:uuid:12345678-0000-4000-8000-0000000000ff"), std::string::npos)
      << card;
  EXPECT_NE(card.find("66666666-0000-4000-8000-"), std::string::npos) << card;
}

TEST(SyncEveryTest, SyncsAgainUntilStopped) {
  std::string error;
  auto server = CardDavServer::Start(ServerKind::kXandikos, abtest::Auth::kNone, &error);
  ASSERT_TRUE(server) << error;
  BookFile book(server->scratch() + "/book.sqlite");
  book.AddPerson("Ann", "Example");
  SyncOptions options;
  options.url = server->collection();
  options.book_path = book.path();
  options.every_seconds = 1;
  std::atomic<bool> stop{false};
  options.stop = &stop;
  int rounds = 0;
  options.round_requests = [&](int) {
    if (++rounds == 2) stop = true;
  };
  std::ostringstream out, err;
  EXPECT_EQ(RunSync(options, out, err), 0) << err.str();
  EXPECT_EQ(rounds, 2);
  EXPECT_EQ(out.str(),
            "received 0, sent 1, deleted here 0, deleted there 0, merged 0\n"
            "received 0, sent 0, deleted here 0, deleted there 0, merged 0\n");
}

TEST(SyncProgressTest, AFirstSyncOfManyCardsShowsABarThatEndsFull) {
  std::string error;
  auto server = CardDavServer::Start(ServerKind::kXandikos, abtest::Auth::kNone, &error);
  ASSERT_TRUE(server) << error;
  BookFile a(server->scratch() + "/a.sqlite"), b(server->scratch() + "/b.sqlite");
  ASSERT_EQ(a.AddPersons(250, "Person").size(), 250u);
  for (BookFile* book : {&a, &b}) {
    SyncOptions options;
    options.url = server->collection();
    options.book_path = book->path();
    options.progress_bar = true;
    std::ostringstream out, err;
    ASSERT_EQ(RunSync(options, out, err), 0) << err.str();
    std::string what = book == &a ? "sending [" : "receiving [";
    EXPECT_NE(err.str().find(what + std::string(30, '#') + "] 250/250\n"), std::string::npos)
        << err.str();
  }
  // A sync of a few cards shows none.
  a.AddPerson("One", "More");
  SyncOptions options;
  options.url = server->collection();
  options.book_path = a.path();
  options.progress_bar = true;
  std::ostringstream out, err;
  ASSERT_EQ(RunSync(options, out, err), 0) << err.str();
  EXPECT_EQ(err.str(), "");
}

TEST(SyncFaultTest, AServerAnsweringGarbageFailsTheSyncWithOneLine) {
  abtest::FaultServer fault("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nnot xml!!", false);
  std::string dir = abtest::MakeTempDir("sync-fault");
  BookFile book(dir + "/book.sqlite");
  std::string ann = book.AddPerson("Ann", "Example");
  SyncOptions options;
  options.url = fault.root() + "book/";
  options.book_path = book.path();
  options.stall_timeout_s = 2;
  std::ostringstream out, err;
  EXPECT_EQ(RunSync(options, out, err), 1);
  EXPECT_EQ(out.str(), "");
  std::string line = err.str();
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  EXPECT_NE(line.find("HTTP 200"), std::string::npos) << line;
  EXPECT_EQ(book.PersonUids(), std::vector<std::string>{ann});
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace absync
