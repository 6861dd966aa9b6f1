// What a card says of its record (book_tools.h): kind, identifier and members, and the
// references a member line may hold.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/book_tools.h"
#include "store/cf/object.h"
#include "store/store_testing.h"

namespace {

using store::tools::CardFacts;
using store::tools::CardKind;

// Each line passed in must end in its own CRLF, because END:VCARD is appended directly after it.
// No VERSION line is added, so a case that depends on one spells it out.
std::string Card(const std::string& lines) { return "BEGIN:VCARD\r\n" + lines + "END:VCARD\r\n"; }

// Table test: each row is a card's lines and the facts expected from them, where an empty
// record_uid means that the card names no identifier.
TEST(GroupCardTest, FactsOfCards) {
  // In upper case on purpose: the row that gives this UUID in lower case after urn:uuid: still
  // expects this spelling, so reading a card must normalize the case before adding the kind's
  // suffix.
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
      // A UID that is no UUID is turned into one, and only its shape is checked here: 36
      // characters of UUID and 9 of ":ABPerson", 45 in all.
      EXPECT_EQ(facts.record_uid.size(), 36u + 9u) << facts.record_uid;
    } else {
      EXPECT_EQ(facts.record_uid, c.record_uid) << c.lines;
    }
    if (c.kind == CardKind::kGroup) {
      EXPECT_EQ(facts.group_name, c.name) << c.lines;
    }
    // Member references are counted whatever their scheme: the 4.0 group has one urn:uuid: and one
    // mailto: member and expects 2.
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
  // Neither the urn:uuid: prefix nor the added N line may influence the derived identifier;
  // otherwise a card sent again in another form would make a second record.
  ASSERT_TRUE(store::tools::ReadCardFacts(Card("UID:urn:uuid:abc\r\nN:X;;;;\r\n"), &again));
  EXPECT_EQ(person.record_uid, again.record_uid);
  // A bare reference does not say whether it means a person or a group, so both candidates come
  // back, the person first. Callers that take them in order depend on that.
  std::vector<std::string> uids = store::tools::MemberRecordUids("urn:uuid:abc");
  ASSERT_EQ(uids.size(), 2u);
  EXPECT_EQ(uids[0], person.record_uid);
  // substr(36) skips the UUID and leaves the kind's suffix.
  EXPECT_EQ(uids[1].substr(36), ":ABGroup");
  // A reference that already carries its kind gives one candidate only, with the UUID in upper
  // case.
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
  // A file left by an earlier run under the same process id would add records and upset the count
  // of people below.
  std::filesystem::remove(path);
  ABAddressBookRef book = store::OpenBookForTesting(path.c_str());
  ASSERT_NE(book, nullptr);
  const std::string uuid = "0A1B2C3D-0000-4000-8000-00000000000F";
  // The steps share one book and their order matters: the second updates the person that the first
  // made, and the third offers a group card for that same person. A nonempty uid takes the place
  // of the card's own identifier, as the third step's expected record_uid shows.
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
      // "HASH" is a group here, so its suffix is the 8 characters of ":ABGroup"; "ANY" is a person
      // made from a card without a UID, with the 9 of ":ABPerson". Their UUIDs are not pinned.
      EXPECT_EQ(facts.record_uid.size(), 36u + (step.record_uid == "HASH" ? 8u : 9u)) << step.card;
    } else {
      EXPECT_EQ(facts.record_uid, step.record_uid) << step.card;
    }
    // The record is reset to null for each step, so this also shows that a refused or unreadable
    // card hands none back.
    EXPECT_EQ(record != nullptr,
              step.applied == Applied::kMade || step.applied == Applied::kUpdated);
  }
  // Two persons from seven steps: Ann, made once and then updated in place, and New. The group
  // counts among the groups, and the other steps add nothing.
  store::Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(book));
  ASSERT_EQ(CFArrayGetCount(people.get()), 2);
  store::Holder<ABRecordRef> ann(store::tools::CopyRecordForMember(book, "urn:uuid:" + uuid));
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann.get(), CFArrayGetValueAtIndex(people.get(), 0));
  store::Holder<CFTypeRef> note(ABRecordCopyValue(ann.get(), kABNoteProperty));
  EXPECT_TRUE(note && CFEqual(note.get(), CFSTR("two")));
  // "team" is no UUID, so the group is found only if the reference derives the same UUID as the
  // card's UID did when the group was made.
  store::Holder<ABRecordRef> team(store::tools::CopyRecordForMember(book, "urn:uuid:team"));
  ASSERT_TRUE(team);
  store::Holder<CFTypeRef> name(ABRecordCopyValue(team.get(), kABGroupNameProperty));
  EXPECT_TRUE(name && CFEqual(name.get(), CFSTR("Team")));
  EXPECT_FALSE(store::tools::CopyRecordForMember(book, "urn:uuid:nobody"));
  CFRelease(book);
  std::filesystem::remove(path);
}

// The lines of a group card that the store does not model are kept, whole and in order;
// the name, kind, members, X-ABUID and PRODID are not; a person's card keeps none here.
TEST(GroupCardTest, GroupCardsKeepTheLinesNotModelled) {
  // The second row shows what "whole" means: a folded line comes back joined, without the break
  // and the space after it, and a quoted-printable value comes back decoded, without its ENCODING
  // parameter. Other parameters stay, as TYPE=x does. VERSION is dropped too, and only the plain
  // FN is taken as the name.
  struct Case {
    std::string lines;
    std::vector<std::string> kept;
  } cases[] = {
      {"VERSION:3.0\r\nPRODID:-//Other//EN\r\nN:Club;;;;\r\nFN:Club\r\n"
       "X-ADDRESSBOOKSERVER-KIND:group\r\nUID:club-1\r\nREV:2026-01-02T03:04:05Z\r\n"
       "X-ABUID:0A1B2C3D-0000-4000-8000-00000000000F:ABGroup\r\n"
       "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:a\r\nNOTE:our club\\, since 1990\r\n"
       "X-OTHER-APP;TYPE=x:value;with;parts\r\nitem1.X-ABLabel:label\r\n",
       {"UID:club-1", "REV:2026-01-02T03:04:05Z", "NOTE:our club\\, since 1990",
        "X-OTHER-APP;TYPE=x:value;with;parts", "item1.X-ABLabel:label"}},
      // vCard 4.0, with a second FN, a folded line and a quoted-printable one.
      {"VERSION:4.0\r\nKIND:group\r\nFN:Team\r\nFN;LANGUAGE=fr:Equipe\r\n"
       "MEMBER:urn:uuid:b\r\nCATEGORIES:work,sport\r\nX-LONG:aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n bbbb\r\n"
       "X-QP;ENCODING=QUOTED-PRINTABLE:caf=C3=A9\r\n",
       {"FN;LANGUAGE=fr:Equipe", "CATEGORIES:work,sport", "X-LONG:" + std::string(78, 'a') + "bbbb",
        "X-QP:caf\xC3\xA9"}},
      {"X-ADDRESSBOOKSERVER-KIND:group\r\nN:Old;;;;\r\n", {}},
      {"N:Side;Ann;;;\r\nNOTE:a person's\r\nX-THING:1\r\n", {}},
  };
  for (const Case& c : cases) {
    CardFacts facts;
    ASSERT_TRUE(store::tools::ReadCardFacts(Card(c.lines), &facts)) << c.lines;
    EXPECT_EQ(facts.kept_lines, c.kept) << c.lines;
  }
}

// A group keeps its card's other lines in the book's file, gives them back in its card (a
// kept UID in place of ours), drops them when a card without them updates it, and only a
// group takes them.
TEST(GroupCardTest, AGroupsKeptLinesAreSavedAndWrittenBack) {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("group_kept_test_" + std::to_string(getpid()) + ".sqlite"))
                         .string();
  std::filesystem::remove(path);
  // The 90 characters make a line longer than the 75 octets at which vCard lines are usually
  // folded, so any folding done in writing the card must be undone in reading it.
  const std::string kCard = Card(
      "VERSION:3.0\r\nX-ADDRESSBOOKSERVER-KIND:group\r\nFN:Club\r\nUID:club-1\r\n"
      "NOTE:kept\r\nX-OTHER-APP:" +
      std::string(90, 'x') + "\r\n");
  std::string uid;
  {
    // This book is saved and released before the file is opened again, so the lines checked later
    // must come from the file and not from memory.
    ABAddressBookRef book = store::OpenBookForTesting(path.c_str());
    ASSERT_NE(book, nullptr);
    CardFacts facts;
    ABRecordRef group = nullptr;
    ASSERT_EQ(store::tools::ApplyCard(book, kCard, "", &facts, &group),
              store::tools::Applied::kMade);
    uid = facts.record_uid;
    ASSERT_TRUE(ABSave(book));
    CFRelease(book);
  }
  ABAddressBookRef book = store::OpenBookForTesting(path.c_str());
  ASSERT_NE(book, nullptr);
  store::Holder<ABRecordRef> group(store::tools::CopyRecordForMember(book, "urn:uuid:club-1"));
  ASSERT_TRUE(group);
  EXPECT_EQ(
      store::tools::CopyGroupKeptLines(group.get()),
      (std::vector<std::string>{"UID:club-1", "NOTE:kept", "X-OTHER-APP:" + std::string(90, 'x')}));
  std::string card = store::tools::CopyCardOfRecord(group.get());
  CardFacts facts;
  ASSERT_TRUE(store::tools::ReadCardFacts(card, &facts));
  EXPECT_EQ(facts.record_uid, uid);
  EXPECT_EQ(facts.kept_lines, store::tools::CopyGroupKeptLines(group.get())) << card;
  // The leading line break ties the match to the start of a line; without it, the end of an
  // X-ABUID line with the same UUID would match as well.
  EXPECT_EQ(card.find("\nUID:" + uid.substr(0, 36)), std::string::npos) << card;

  // A card without them updates the group: they go.
  CardFacts again;
  ABRecordRef updated = nullptr;
  ASSERT_EQ(store::tools::ApplyCard(book, Card("KIND:group\r\nFN:Club\r\nUID:club-1\r\n"), "",
                                    &again, &updated),
            store::tools::Applied::kUpdated);
  // The UID line stays because the new card has it too; NOTE and X-OTHER-APP go. The update is
  // seen through the group fetched before it.
  EXPECT_EQ(store::tools::CopyGroupKeptLines(group.get()), std::vector<std::string>{"UID:club-1"});
  // A line break inside a kept line would split it in two on the card, so it is stored as a
  // backslash and an n, and the empty entry is dropped: three entries in, two out.
  EXPECT_TRUE(store::tools::SetGroupKeptLines(group.get(), {"X-A:1\r\nX-B:2", "", "X-C:3"}));
  EXPECT_EQ(store::tools::CopyGroupKeptLines(group.get()),
            (std::vector<std::string>{"X-A:1\\nX-B:2", "X-C:3"}));
  EXPECT_TRUE(store::tools::SetGroupKeptLines(group.get(), {}));
  EXPECT_TRUE(store::tools::CopyGroupKeptLines(group.get()).empty());
  // With no kept UID to stand in for it, the group's own UUID is written again.
  EXPECT_NE(store::tools::CopyCardOfRecord(group.get()).find("\nUID:" + uid.substr(0, 36)),
            std::string::npos);
  // A second N kept from a 4.0 card (ALTID) stays with the group but is not a second N on
  // its card, which servers refuse.
  EXPECT_TRUE(store::tools::SetGroupKeptLines(group.get(), {"N;ALTID=1;LANGUAGE=de:Klub;;;;"}));
  std::string one_n = store::tools::CopyCardOfRecord(group.get());
  // The first N line must also be the last. The second search leaves out the colon so that it
  // would catch "N;ALTID=1" too; it would equally catch a NOTE, so the kept lines set above must
  // hold none.
  EXPECT_EQ(one_n.find("\nN:"), one_n.rfind("\nN"));
  EXPECT_EQ(one_n.find("Klub"), std::string::npos) << one_n;
  store::Holder<ABPersonRef> person(ABPersonCreate());
  EXPECT_FALSE(store::tools::SetGroupKeptLines(person.get(), {"X-A:1"}));
  EXPECT_TRUE(store::tools::CopyGroupKeptLines(person.get()).empty());
  CFRelease(book);
  std::filesystem::remove(path);
}

}  // namespace
