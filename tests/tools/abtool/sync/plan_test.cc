// The round's plan, a row of its table of cases a test case, with no server and no book
// file: the state is an unwritten one, the book a map of cards.
#include "tools/abtool/sync/plan.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "tools/abtool/sync/card_merge.h"

namespace absync {
namespace {

constexpr char kCollection[] = "http://127.0.0.1:1/book/";
constexpr char kUid[] = "0A1B2C3D-0000-4000-8000-00000000000A";
constexpr char kHref[] = "/book/0A1B2C3D-0000-4000-8000-00000000000A.vcf";

std::string RecordUid() { return std::string(kUid) + ":ABPerson"; }

// A person's card with these lines after FN and N, as another client writes it.
std::string Card(const std::string& lines, const std::string& rev = "20260101T000000Z") {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + std::string(kUid) +
         "\r\nFN:Ann Lee\r\nN:Lee;Ann;;;\r\n" + lines + "REV:" + rev + "\r\nEND:VCARD\r\n";
}

// The book: cards by record identifier, each in the book's own form, with its date.
class MapBook : public BookView {
 public:
  void Put(const std::string& uid, const std::string& card, double at = 0) {
    cards_[uid] = {InBookForm(card), at};
  }
  std::optional<std::string> LocalCard(const std::string& uid, const std::string&) const override {
    auto it = cards_.find(uid);
    if (it == cards_.end()) return std::nullopt;
    return it->second.first;
  }
  double ModifiedAt(const std::string& uid) const override {
    auto it = cards_.find(uid);
    return it == cards_.end() ? 0 : it->second.second;
  }

 private:
  std::map<std::string, std::pair<std::string, double>> cards_;
};

// 2026-01-01T00:00:00Z and a day later, in seconds since 2001.
constexpr double kJan1 = 788918400;
constexpr double kJan2 = kJan1 + 86400;

struct Row {
  const char* name;
  std::optional<std::string> base;    // the state's row (its card as last synced)
  std::optional<std::string> sent;    // the card noted as being sent
  std::optional<std::string> local;   // the record here
  std::optional<std::string> remote;  // the server's card, changed there
  bool removed_there;
  bool deleted_here;
  double local_at;  // when the record here last changed
  ActionKind kind;
  std::vector<std::string> card_has;    // lines the card taken here holds
  std::vector<std::string> card_lacks;  // ... does not hold
};

const std::string kPlain = Card("");
const std::string kNote = Card("NOTE:here\r\n");
const std::string kTitle = Card("TITLE:there\r\n", "20260101T120000Z");
const std::string kNoteAndTel = Card("NOTE:here\r\nTEL;TYPE=HOME:123\r\n");
const std::string kTitleAndTel = Card("TITLE:there\r\nTEL;TYPE=HOME:123\r\n", "20260101T120000Z");
const std::string kTel = Card("TEL;TYPE=HOME:123\r\n");
const std::string kTelChangedThere = Card("TEL;TYPE=HOME:456\r\n", "20260101T120000Z");
const std::string kTelChangedHere = Card("TEL;TYPE=HOME:789\r\n");

const Row kRows[] = {
    // name, base, sent, local, remote, removed there, deleted here, local at, action
    {"InStep", kPlain, {}, kPlain, {}, false, false, kJan1, ActionKind::kNothing, {}, {}},
    {"ChangedHere", kPlain, {}, kNote, {}, false, false, kJan1, ActionKind::kSend, {}, {}},
    {"NewHere", {}, {}, kNote, {}, false, false, kJan1, ActionKind::kSend, {}, {}},
    {"DeletedHere", kPlain, {}, {}, {}, false, true, kJan1, ActionKind::kDeleteThere, {}, {}},
    {"ChangedThere",
     kPlain,
     {},
     kPlain,
     kTitle,
     false,
     false,
     kJan1,
     ActionKind::kReceive,
     {"TITLE:there"},
     {}},
    {"ChangedBothDifferentProperties",
     kTel,
     {},
     kNoteAndTel,
     kTitleAndTel,
     false,
     false,
     kJan1,
     ActionKind::kMerge,
     {"TITLE:there", "NOTE:here", "123"},
     {}},
    {"SamePropertyLaterThere",
     kTel,
     {},
     kTelChangedHere,
     kTelChangedThere,
     false,
     false,
     kJan1,
     ActionKind::kReceive,
     {"456"},
     {"789"}},
    {"SamePropertyLaterHere",
     kTel,
     {},
     kTelChangedHere,
     kTelChangedThere,
     false,
     false,
     kJan2,
     ActionKind::kSend,
     {},
     {}},
    // A property added on one side, another changed on the other: both kept.
    {"AddedHere",
     kTel,
     {},
     kNoteAndTel,
     kTelChangedThere,
     false,
     false,
     kJan1,
     ActionKind::kMerge,
     {"NOTE:here", "456"},
     {}},
    {"AddedThere",
     kTel,
     {},
     kTelChangedHere,
     kTitleAndTel,
     false,
     false,
     kJan1,
     ActionKind::kMerge,
     {"TITLE:there", "789"},
     {}},
    // No base (the same person on both sides before their first sync): what only one side
    // holds is kept.
    {"NoBase",
     {},
     {},
     kNote,
     kTitle,
     false,
     false,
     kJan1,
     ActionKind::kMerge,
     {"NOTE:here", "TITLE:there"},
     {}},
    {"OurOwnUploadMetAgain",
     kPlain,
     kNote,
     kNote,
     kNote,
     false,
     false,
     kJan1,
     ActionKind::kNothing,
     {},
     {}},
    {"RemovedThere", kPlain, {}, kPlain, {}, true, false, kJan1, ActionKind::kDeleteHere, {}, {}},
    {"RemovedThereChangedHere",
     kPlain,
     {},
     kNote,
     {},
     true,
     false,
     kJan1,
     ActionKind::kResend,
     {},
     {}},
    {"RemovedOnBothSides", kPlain, {}, {}, {}, true, true, kJan1, ActionKind::kForget, {}, {}},
    {"DeletedHereChangedThere",
     kPlain,
     {},
     {},
     kTitle,
     false,
     true,
     kJan1,
     ActionKind::kReceive,
     {},
     {}},
    {"DeletedHereUnchangedThere",
     kPlain,
     {},
     {},
     kPlain,
     false,
     true,
     kJan1,
     ActionKind::kDeleteThere,
     {},
     {}},
    {"DeletedHereOurUploadThere",
     {},
     kNote,
     {},
     kNote,
     false,
     true,
     kJan1,
     ActionKind::kDeleteThere,
     {},
     {}},
    {"NewThere", {}, {}, {}, kTitle, false, false, kJan1, ActionKind::kReceive, {}, {}},
};

class PlanTableTest : public ::testing::TestWithParam<Row> {};

TEST_P(PlanTableTest, TheRowsAction) {
  const Row& row = GetParam();
  std::unique_ptr<SyncState> state = SyncState::Empty();
  if (row.base) state->Put({RecordUid(), kUid, kHref, "\"old\"", InBookForm(*row.base)});
  if (row.sent) state->SetSent(RecordUid(), InBookForm(*row.sent));
  MapBook book;
  if (row.local) book.Put(RecordUid(), *row.local, row.local_at);
  ServerChanges server{kCollection, {}, {}};
  if (row.remote) server.fetched.push_back({kHref, "\"new\"", *row.remote});
  if (row.removed_there) server.removed.push_back(kHref);
  BookChanges here;
  (row.deleted_here ? here.deleted : here.written).push_back(RecordUid());

  std::vector<Action> actions = PlanRound(*state, book, server, here);
  ASSERT_EQ(actions.size(), 1u);
  const Action& a = actions[0];
  EXPECT_EQ(ActionName(a.kind), std::string(ActionName(row.kind)));
  EXPECT_EQ(a.uid, RecordUid());
  for (const std::string& line : row.card_has)
    EXPECT_NE(a.card.find(line), std::string::npos) << a.card;
  for (const std::string& line : row.card_lacks)
    EXPECT_EQ(a.card.find(line), std::string::npos) << a.card;
  // A write there carries the ETag it is made against: the server's when it sent a card.
  if (a.kind == ActionKind::kSend || a.kind == ActionKind::kMerge ||
      a.kind == ActionKind::kDeleteThere) {
    EXPECT_EQ(a.etag, row.remote ? "\"new\"" : row.base ? "\"old\"" : "");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PlanTableTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The cases that hang on more than one record's sides.
TEST(PlanTest, TheOwnPersonStaysWhateverTheServerDoes) {
  std::unique_ptr<SyncState> state = SyncState::Empty();
  state->Put({RecordUid(), kUid, kHref, "\"old\"", InBookForm(kPlain)});
  MapBook book;
  book.Put(RecordUid(), kNote);
  for (bool removed : {false, true}) {
    ServerChanges server{kCollection, {}, {}};
    if (removed) {
      server.removed.push_back(kHref);
    } else {
      server.fetched.push_back({kHref, "\"new\"", kTitle});
    }
    std::vector<Action> actions =
        PlanRound(*state, book, server, {{RecordUid()}, {}, RecordUid(), {}});
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].kind, removed ? ActionKind::kForget : ActionKind::kNothing);
  }
}

TEST(PlanTest, AGroupCardForAPersonIsSkipped) {
  std::unique_ptr<SyncState> state = SyncState::Empty();
  state->Put({RecordUid(), kUid, kHref, "\"old\"", InBookForm(kPlain)});
  MapBook book;
  book.Put(RecordUid(), kPlain);
  ServerChanges server{kCollection, {}, {}};
  server.fetched.push_back({kHref, "\"new\"",
                            "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + std::string(kUid) +
                                "\r\nFN:Club\r\nX-ADDRESSBOOKSERVER-KIND:group\r\nEND:VCARD\r\n"});
  std::vector<Action> actions = PlanRound(*state, book, server, {});
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].kind, ActionKind::kSkip);
}

TEST(PlanTest, ACardWithoutUidIsNamedByItsPlaceAndGetsItsUidSent) {
  std::unique_ptr<SyncState> state = SyncState::Empty();
  MapBook book;
  ServerChanges server{kCollection, {}, {}};
  server.fetched.push_back(
      {"/book/nouid.vcf", "\"1\"", "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:No Uid\r\nEND:VCARD\r\n"});
  std::vector<Action> actions = PlanRound(*state, book, server, {});
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].kind, ActionKind::kReceive);
  EXPECT_TRUE(actions[0].send_uid);
  EXPECT_EQ(actions[0].uid, RecordUidForPlace(kCollection, "/book/nouid.vcf", false));
}

// A new card takes the UID the person came with, as written, unless another card has it.
TEST(PlanTest, ANewCardTakesThePersonsOwnUidWhenNoOtherCardHasIt) {
  std::unique_ptr<SyncState> state = SyncState::Empty();
  state->Put({"11111111-1111-1111-1111-111111111111:ABPerson", "TAKEN-1", "/book/t.vcf", "\"1\"",
              InBookForm(kPlain)});
  MapBook book;
  auto person = [](const std::string& uid) {
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:P\r\nN:P;;;;\r\nEND:VCARD\r\n";
  };
  const struct {
    const char* record;
    std::string uid;       // the UID its card came with
    const char* card_uid;  // the UID its card goes with
    bool warned;
  } cases[] = {
      {"2A000000-0000-0000-0000-000000000000:ABPerson", "30ebe760088dd995", "30ebe760088dd995",
       false},
      {"2B000000-0000-0000-0000-000000000000:ABPerson", "7d9e2f40-5a1b-4c3d-8e6f-0a1b2c3d4e5f",
       "7d9e2f40-5a1b-4c3d-8e6f-0a1b2c3d4e5f", false},
      // The state's card has this one.
      {"2C000000-0000-0000-0000-000000000000:ABPerson", "TAKEN-1",
       "2C000000-0000-0000-0000-000000000000", true},
      // The first of two persons of one UID keeps it, the second does not.
      {"2D000000-0000-0000-0000-000000000000:ABPerson", "30ebe760088dd995",
       "2D000000-0000-0000-0000-000000000000", true},
      // UIDs a group's member line would not hold as they are (a server cuts the line at
      // the comma): the identifier's.
      {"2E000000-0000-0000-0000-000000000000:ABPerson", "a\\,b\\;c",
       "2E000000-0000-0000-0000-000000000000", true},
      {"2F000000-0000-0000-0000-000000000000:ABPerson", "back\\\\slash",
       "2F000000-0000-0000-0000-000000000000", true},
      {"30000000-0000-0000-0000-000000000000:ABPerson", "line\\nbreak",
       "30000000-0000-0000-0000-000000000000", true},
      {"31000000-0000-0000-0000-000000000000:ABPerson", "tab\there",
       "31000000-0000-0000-0000-000000000000", true},
      // Other punctuation is no trouble there.
      {"32000000-0000-0000-0000-000000000000:ABPerson", "odd:uid/with?a%25 and .",
       "odd:uid/with?a%25 and .", false},
  };
  BookChanges changes;
  for (const auto& c : cases) {
    book.Put(c.record, person(c.uid));
    changes.written.push_back(c.record);
  }
  std::vector<Action> actions = PlanRound(*state, book, {kCollection, {}, {}}, changes);
  ASSERT_EQ(actions.size(), std::size(cases));
  for (size_t i = 0; i < actions.size(); ++i) {
    EXPECT_EQ(actions[i].kind, ActionKind::kSend) << cases[i].record;
    EXPECT_EQ(actions[i].card_uid, cases[i].card_uid) << cases[i].record;
    EXPECT_EQ(!actions[i].why.empty(), cases[i].warned) << actions[i].why;
  }
}

TEST(PlanTest, ANewCardsNameOnTheServerIsAPlainSegment) {
  const std::string record = "3E000000-0000-0000-0000-000000000000:ABPerson";
  const std::string fallback = "3E000000-0000-0000-0000-000000000000";
  const struct {
    std::string card_uid;
    std::string name;
  } cases[] = {
      {"30ebe760088dd995", "30ebe760088dd995"},
      {"ann@example.org", "ann@example.org"},
      {"a/b", fallback},
      {"a b", fallback},
      {"a?b", fallback},
      {"a%2Fb", fallback},
      {"caf\xC3\xA9", fallback},
      {"..", fallback},
      {".", fallback},
      {".dotfirst", fallback},
      {"...", fallback},
      {"a.b.", "a.b."},
      {"", fallback},
      {std::string(201, 'a'), fallback},
  };
  for (const auto& c : cases) EXPECT_EQ(HrefNameFor(c.card_uid, record), c.name) << c.card_uid;
}

TEST(PlanTest, ARecordMetOnBothSidesHasOneAction) {
  std::unique_ptr<SyncState> state = SyncState::Empty();
  state->Put({RecordUid(), kUid, kHref, "\"old\"", InBookForm(kPlain)});
  MapBook book;
  book.Put(RecordUid(), kNote);
  ServerChanges server{kCollection, {}, {}};
  server.fetched.push_back({kHref, "\"new\"", kTitle});
  std::vector<Action> actions = PlanRound(*state, book, server, {{RecordUid()}, {}, "", {}});
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].kind, ActionKind::kMerge);
}

// A restored book's records that the state does not know and that were there before the last
// round: none of this sync's, unless the state knows them deleted.
TEST(PlanTest, AnOldCopysRecordIsNotSentAndGoesWhenItWasDeleted) {
  for (bool gone : {false, true}) {
    std::unique_ptr<SyncState> state = SyncState::Empty();
    if (gone) state->NoteGone(RecordUid());
    MapBook book;
    book.Put(RecordUid(), kNote);
    std::vector<Action> actions =
        PlanRound(*state, book, {kCollection, {}, {}}, {{RecordUid()}, {}, "", {RecordUid()}});
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].kind, gone ? ActionKind::kDeleteHere : ActionKind::kNothing);
  }
}

}  // namespace
}  // namespace absync
