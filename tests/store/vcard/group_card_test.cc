// What a card says of its record (book_tools.h): kind, identifier and members, and the
// references a member line may hold.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "store/book_tools.h"
#include "store/cf/object.h"
#include "store/store_testing.h"

namespace {

using store::tools::CardFacts;
using store::tools::CardKind;

// Each entry in lines must bring its own CRLF, since END:VCARD is appended directly behind it and
// would otherwise run on from the last line.
std::string Card(const std::string& lines) { return "BEGIN:VCARD\r\n" + lines + "END:VCARD\r\n"; }

// Reads each card once and compares the facts. The rows show the order of choice for the
// identifier: an X-ABUID goes before a UID, but for a group whose X-ABUID names an ABPerson the
// UID is used and given the group suffix.
TEST(GroupCardTest, FactsOfCards) {
  const std::string kOurs = "0A1B2C3D-0000-4000-8000-00000000000F";
  struct Case {
    std::string lines;
    CardKind kind;
    std::string record_uid;  // "HASH" for a name-based one
    std::string name;
    size_t members;
  } cases[] = {
      {"N:A;;;;\r\n", CardKind::kPerson, "", "A", 0},
      {"X-ABUID:" + kOurs + ":ABPerson\r\nUID:other\r\n", CardKind::kPerson, kOurs + ":ABPerson",
       "", 0},
      {"UID:urn:uuid:0a1b2c3d-0000-4000-8000-00000000000f\r\n", CardKind::kPerson,
       kOurs + ":ABPerson", "", 0},
      {"X-ABUID:" + kOurs + ":ABPerson\r\nKIND:group\r\nUID:" + kOurs + "\r\n", CardKind::kGroup,
       kOurs + ":ABGroup", "", 0},
      {"UID:abc\r\nKIND:individual\r\n", CardKind::kPerson, "HASH", "", 0},
      {"KIND:org\r\nFN:Firm\r\n", CardKind::kPerson, "", "Firm", 0},
      {"KIND:location\r\n", CardKind::kOther, "", "", 0},
      {"VERSION:4.0\r\nKIND:GROUP\r\nFN:Team\r\nMEMBER:urn:uuid:x\r\nMEMBER:mailto:a@b\r\n",
       CardKind::kGroup, "", "Team", 2},
      {"X-ADDRESSBOOKSERVER-KIND:group\r\nN:Old;;;;\r\nX-ADDRESSBOOKSERVER-MEMBER:urn:uuid:y\r\n",
       CardKind::kGroup, "", "Old", 1},
  };
  for (const Case& c : cases) {
    CardFacts facts;
    ASSERT_TRUE(store::tools::ReadCardFacts(Card(c.lines), &facts)) << c.lines;
    EXPECT_EQ(facts.kind, c.kind) << c.lines;
    if (c.record_uid == "HASH") {
      // A name-based identifier is checked by its length alone: 36 characters of a UUID in text
      // form and 9 of :ABPerson make 45.
      EXPECT_EQ(facts.record_uid.size(), 36u + 9u) << facts.record_uid;
    } else {
      EXPECT_EQ(facts.record_uid, c.record_uid) << c.lines;
    }
    // Names are compared for groups only; the name in a person's row takes no part in the check.
    if (c.kind == CardKind::kGroup) {
      EXPECT_EQ(facts.group_name, c.name) << c.lines;
    }
    EXPECT_EQ(facts.members.size(), c.members) << c.lines;
  }
  CardFacts none;
  EXPECT_FALSE(store::tools::ReadCardFacts("no card here", &none));
}

// A UID that is no UUID names the same record every time, and a member naming it finds it.
TEST(GroupCardTest, MembersFindTheRecordsOfTheirUids) {
  CardFacts person;
  ASSERT_TRUE(store::tools::ReadCardFacts(Card("UID:abc\r\n"), &person));
  CardFacts again;
  // The prefix urn:uuid: is dropped before the identifier is made from the UID, so abc and
  // urn:uuid:abc name one record, and the added N line changes nothing.
  ASSERT_TRUE(store::tools::ReadCardFacts(Card("UID:urn:uuid:abc\r\nN:X;;;;\r\n"), &again));
  EXPECT_EQ(person.record_uid, again.record_uid);
  // abc does not tell a person from a group, so both possible identifiers come back, the person's
  // first.
  std::vector<std::string> uids = store::tools::MemberRecordUids("urn:uuid:abc");
  ASSERT_EQ(uids.size(), 2u);
  EXPECT_EQ(uids[0], person.record_uid);
  EXPECT_EQ(uids[1].substr(36), ":ABGroup");
  // A reference that brings its record type gives one candidate, with the UUID in upper case.
  EXPECT_EQ(store::tools::MemberRecordUids("urn:uuid:0a1b2c3d-0000-4000-8000-00000000000f:ABGroup"),
            (std::vector<std::string>{"0A1B2C3D-0000-4000-8000-00000000000F:ABGroup"}));
  EXPECT_TRUE(store::tools::MemberRecordUids("urn:uuid:").empty());
}

// Cards applied to a book: made under their identifier, updated when it names a record,
// refused when it names one of another kind; members found by their references.
TEST(GroupCardTest, ApplyCardMakesOrUpdatesTheRecordOfItsIdentifier) {
  using store::tools::Applied;
  std::string path = (std::filesystem::temp_directory_path() /
                      ("group_card_test_" + std::to_string(getpid()) + ".sqlite"))
                         .string();
  // A file left by an earlier run with the same process id would make the first step an update.
  std::filesystem::remove(path);
  ABAddressBookRef book = store::OpenBookForTesting(path.c_str());
  ASSERT_NE(book, nullptr);
  const std::string uuid = "0A1B2C3D-0000-4000-8000-00000000000F";
  // The steps share one book and depend on their order: the second updates what the first made,
  // and the third offers a group under the identifier of that person, which is refused though the
  // reported record_uid is still the person's.
  struct Step {
    std::string card;
    std::string uid;  // given to ApplyCard
    Applied applied;
    std::string record_uid;
  } steps[] = {
      {Card("UID:" + uuid + "\r\nN:Side;Ann;;;\r\nNOTE:one\r\n"), "", Applied::kMade,
       uuid + ":ABPerson"},
      {Card("UID:" + uuid + "\r\nN:Side;Ann;;;\r\nNOTE:two\r\n"), "", Applied::kUpdated,
       uuid + ":ABPerson"},
      {Card("KIND:group\r\nFN:Team\r\nMEMBER:urn:uuid:" + uuid + "\r\n"), uuid + ":ABPerson",
       Applied::kRefused, uuid + ":ABPerson"},
      {Card("KIND:group\r\nFN:Team\r\nUID:team\r\n"), "", Applied::kMade, "HASH"},
      {Card("KIND:location\r\n"), "", Applied::kNotAPerson, ""},
      {"no card", "", Applied::kNoCard, ""},
      {Card("N:New;;;;\r\n"), "", Applied::kMade, "ANY"},
  };
  for (const Step& step : steps) {
    store::tools::CardFacts facts;
    ABRecordRef record = nullptr;
    EXPECT_EQ(store::tools::ApplyCard(book, step.card, step.uid, &facts, &record), step.applied)
        << step.card;
    if (step.record_uid == "HASH" || step.record_uid == "ANY") {
      // HASH stands in a group's step, so 36 and the 8 of :ABGroup; ANY stands in a person's, so
      // 36 and the 9 of :ABPerson.
      EXPECT_EQ(facts.record_uid.size(), 36u + (step.record_uid == "HASH" ? 8u : 9u)) << step.card;
    } else {
      EXPECT_EQ(facts.record_uid, step.record_uid) << step.card;
    }
    EXPECT_EQ(record != nullptr,
              step.applied == Applied::kMade || step.applied == Applied::kUpdated);
  }
  store::Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(book));
  // Ann, made once and then updated, and the person New; the refused card and the group add no
  // person.
  ASSERT_EQ(CFArrayGetCount(people.get()), 2);
  store::Holder<ABRecordRef> ann(store::tools::CopyRecordForMember(book, "urn:uuid:" + uuid));
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann.get(), CFArrayGetValueAtIndex(people.get(), 0));
  store::Holder<CFTypeRef> note(ABRecordCopyValue(ann.get(), kABNoteProperty));
  // The note of the second card shows that the update reached the stored record.
  EXPECT_TRUE(note && CFEqual(note.get(), CFSTR("two")));
  store::Holder<ABRecordRef> team(store::tools::CopyRecordForMember(book, "urn:uuid:team"));
  ASSERT_TRUE(team);
  store::Holder<CFTypeRef> name(ABRecordCopyValue(team.get(), kABGroupNameProperty));
  EXPECT_TRUE(name && CFEqual(name.get(), CFSTR("Team")));
  EXPECT_FALSE(store::tools::CopyRecordForMember(book, "urn:uuid:nobody"));
  CFRelease(book);
  std::filesystem::remove(path);
}

}  // namespace
