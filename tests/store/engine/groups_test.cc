// Groups: members, subgroups, parents, cycles, and what removal takes with it.
#include "store/cf/cf_types.h"
#include "tests/store/engine/book_testutil.h"

namespace store_test {
namespace {

// Two people and three groups are in the book, added in the order Ann, Bob, A, B, C. The two
// strays belong to no book, for the cases where an outsider must be refused.
class GroupsTest : public BookTest {
 protected:
  void SetUp() override {
    // The base goes first: it takes the object count and makes the directory that OpenBook needs.
    BookTest::SetUp();
    book_ = OpenBook();
    ann_ = NewPerson("Ann", "", book_.get());
    bob_ = NewPerson("Bob", "", book_.get());
    a_ = NewGroup("A", book_.get());
    b_ = NewGroup("B", book_.get());
    c_ = NewGroup("C", book_.get());
    stray_person_ = NewPerson("Stray", "");
    stray_group_ = NewGroup("Stray");
  }
  void TearDown() override {
    // Fixture members are destroyed after TearDown has returned, so they must be let go here or
    // the base would count them as leaks. One list can hold them all because person and group
    // references are the same type, which is also why the tests can pass a person where a group is
    // expected.
    for (auto* holder : {&ann_, &bob_, &a_, &b_, &c_, &stray_person_, &stray_group_})
      holder->reset();
    book_.reset();
    BookTest::TearDown();
  }
  // Picks the property by each record's own type, so one function serves lists of people and lists
  // of groups.
  static std::vector<std::string> Names(CFArrayRef records) {
    std::vector<std::string> names;
    for (CFIndex i = 0; i < CFArrayGetCount(records); ++i) {
      ABRecordRef record = CFArrayGetValueAtIndex(records, i);
      names.push_back(ValueText(record, ABRecordCopyRecordType(record) == kABGroupRecordType
                                            ? kABGroupNameProperty
                                            : kABFirstNameProperty));
    }
    return names;
  }
  std::vector<std::string> Members(ABGroupRef group) {
    Holder<CFArrayRef> list(ABGroupCopyArrayOfAllMembers(group));
    return Names(list.get());
  }
  std::vector<std::string> Subgroups(ABGroupRef group) {
    Holder<CFArrayRef> list(ABGroupCopyArrayOfAllSubgroups(group));
    return Names(list.get());
  }
  // Takes any record, since a person has parent groups as well as a group does.
  std::vector<std::string> Parents(ABRecordRef record) {
    Holder<CFArrayRef> list(
        ABGroupCopyParentGroups(static_cast<ABGroupRef>(const_cast<void*>(record))));
    return Names(list.get());
  }

  Holder<ABAddressBookRef> book_;
  Holder<ABPersonRef> ann_, bob_, stray_person_;
  Holder<ABGroupRef> a_, b_, c_, stray_group_;
};

using Strings = std::vector<std::string>;

// The cases run in order on the same groups, so a call that wrongly succeeded could also upset
// later cases and the lists checked at the end. Adding a member twice reports true, while adding a
// subgroup twice reports false.
TEST_F(GroupsTest, MembershipRefusals) {
  struct Case {
    const char* what;
    Boolean (*call)(ABGroupRef, ABPersonRef);
    ABGroupRef group;
    ABPersonRef other;
    bool expected;
  };
  ASSERT_TRUE(ABGroupAddMember(a_.get(), ann_.get()));
  // With B inside A, the later attempt to put A inside B would close a loop.
  ASSERT_TRUE(ABGroupAddGroup(a_.get(), b_.get()));
  const Case cases[] = {
      {"member again", ABGroupAddMember, a_.get(), ann_.get(), true},
      {"member not in the book", ABGroupAddMember, a_.get(), stray_person_.get(), false},
      {"group not in the book", ABGroupAddMember, stray_group_.get(), ann_.get(), false},
      {"a group as member", ABGroupAddMember, a_.get(), c_.get(), false},
      {"a person as group", ABGroupAddMember, ann_.get(), bob_.get(), false},
      {"null member", ABGroupAddMember, a_.get(), nullptr, false},
      {"remove non-member", ABGroupRemoveMember, a_.get(), bob_.get(), false},
      {"remove a subgroup as member", ABGroupRemoveMember, a_.get(), b_.get(), false},
      {"subgroup again", ABGroupAddGroup, a_.get(), b_.get(), false},
      {"itself", ABGroupAddGroup, c_.get(), c_.get(), false},
      {"a cycle", ABGroupAddGroup, b_.get(), a_.get(), false},
      {"subgroup not in the book", ABGroupAddGroup, a_.get(), stray_group_.get(), false},
      {"a person as subgroup", ABGroupAddGroup, a_.get(), ann_.get(), false},
      {"remove non-subgroup", ABGroupRemoveGroup, a_.get(), c_.get(), false},
      {"remove a member as subgroup", ABGroupRemoveGroup, a_.get(), ann_.get(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(c.group, c.other), c.expected) << c.what;
  // Ann was added twice and must be listed once; the refused calls must have left no trace either.
  EXPECT_EQ(Members(a_.get()), Strings{"Ann"}) << "nothing doubled";
  EXPECT_EQ(Subgroups(a_.get()), Strings{"B"});
}

TEST_F(GroupsTest, DeeperCyclesAreRefused) {
  ASSERT_TRUE(ABGroupAddGroup(a_.get(), b_.get()));
  ASSERT_TRUE(ABGroupAddGroup(b_.get(), c_.get()));
  // A holds B and B holds C, so this would make the loop A, B, C, A. Looking at direct subgroups
  // alone would miss it, because C has none yet.
  EXPECT_FALSE(ABGroupAddGroup(c_.get(), a_.get()));
  EXPECT_TRUE(ABGroupAddGroup(a_.get(), c_.get())) << "a diamond is no cycle";
  // B took C before A did, so B comes first although A is older in the book.
  EXPECT_EQ(Parents(c_.get()), (Strings{"B", "A"}));
}

// Bob joins A before Ann although Ann entered the book first, and C joins before B, so a list
// sorted by the book's order would fail here.
TEST_F(GroupsTest, ListsKeepTheOrderOfAdding) {
  ABGroupAddMember(a_.get(), bob_.get());
  ABGroupAddMember(a_.get(), ann_.get());
  ABGroupAddMember(b_.get(), ann_.get());
  ABGroupAddGroup(a_.get(), c_.get());
  ABGroupAddGroup(a_.get(), b_.get());
  EXPECT_EQ(Members(a_.get()), (Strings{"Bob", "Ann"}));
  EXPECT_EQ(Subgroups(a_.get()), (Strings{"C", "B"}));
  EXPECT_EQ(Parents(b_.get()), Strings{"A"});
  EXPECT_EQ(Parents(ann_.get()), (Strings{"A", "B"}));
  // Taking out the first entry must leave the rest in place, and the link must vanish from both
  // ends: A's subgroups and C's parents.
  EXPECT_TRUE(ABGroupRemoveMember(a_.get(), bob_.get()));
  EXPECT_TRUE(ABGroupRemoveGroup(a_.get(), c_.get()));
  EXPECT_EQ(Members(a_.get()), Strings{"Ann"});
  EXPECT_EQ(Subgroups(a_.get()), Strings{"B"});
  EXPECT_EQ(Parents(c_.get()), Strings{});
}

TEST_F(GroupsTest, RemovalTakesRecordsOutOfGroups) {
  ABGroupAddMember(a_.get(), ann_.get());
  ABGroupAddMember(b_.get(), ann_.get());
  ABGroupAddMember(b_.get(), bob_.get());
  ABGroupAddGroup(a_.get(), b_.get());
  ABGroupAddGroup(b_.get(), c_.get());
  // Saved first, so that the removals below have to delete memberships the file already holds, not
  // just those in memory.
  ASSERT_TRUE(ABSave(book_.get()));

  // Ann is in two groups, and one removal must take her out of both while Bob stays in B.
  ASSERT_TRUE(ABRemoveRecord(book_.get(), ann_.get()));
  EXPECT_EQ(Members(a_.get()), Strings{});
  EXPECT_EQ(Members(b_.get()), Strings{"Bob"});
  EXPECT_EQ(Parents(ann_.get()), Strings{});

  // B is at once a subgroup of A, the parent of C and the group of Bob, so its removal has to cut
  // links in all three directions.
  ASSERT_TRUE(ABRemoveRecord(book_.get(), b_.get()));
  EXPECT_EQ(Subgroups(a_.get()), Strings{});
  EXPECT_EQ(Parents(c_.get()), Strings{});
  EXPECT_EQ(Parents(bob_.get()), Strings{});
  EXPECT_EQ(Subgroups(b_.get()), Strings{});
  EXPECT_FALSE(ABGroupAddMember(b_.get(), bob_.get())) << "a removed group holds nobody";
  ASSERT_TRUE(ABSave(book_.get()));

  // A second book reads the file, which shows that the memberships are gone there and not just
  // from the first book's memory.
  Holder<ABAddressBookRef> reopened = OpenBook();
  Holder<CFArrayRef> groups(ABCopyArrayOfAllGroups(reopened.get()));
  ASSERT_EQ(Names(groups.get()), (Strings{"A", "C"}));
  for (CFIndex i = 0; i < 2; ++i) {
    auto group =
        static_cast<ABGroupRef>(const_cast<void*>(CFArrayGetValueAtIndex(groups.get(), i)));
    EXPECT_EQ(Members(group), Strings{});
    EXPECT_EQ(Subgroups(group), Strings{});
  }
}

// A membership added and not saved before its group (or member) was removed came back when
// the record was added again and saved: the file held a member the book did not.
TEST_F(GroupsTest, RemovalDropsUnsavedMembershipsOfARecordAddedAgain) {
  // Puts the groups in the file while they are still empty, so each membership made next is an
  // unsaved one.
  ASSERT_TRUE(ABSave(book_.get()));
  ABGroupAddMember(a_.get(), ann_.get());
  ABGroupAddGroup(b_.get(), c_.get());
  // C is now both a subgroup of B and a group with a member, so removing it must drop pending
  // links on either side.
  ABGroupAddMember(c_.get(), bob_.get());
  ASSERT_TRUE(ABRemoveRecord(book_.get(), a_.get()));
  ASSERT_TRUE(ABRemoveRecord(book_.get(), c_.get()));
  ASSERT_TRUE(ABAddRecord(book_.get(), a_.get()));
  ASSERT_TRUE(ABAddRecord(book_.get(), c_.get()));
  // Before its first save too: a record the file never held.
  Holder<ABGroupRef> d = NewGroup("D", book_.get());
  ABGroupAddMember(d.get(), bob_.get());
  ASSERT_TRUE(ABRemoveRecord(book_.get(), d.get()));
  ASSERT_TRUE(ABAddRecord(book_.get(), d.get()));
  ASSERT_TRUE(ABSave(book_.get()));
  for (ABGroupRef group : {a_.get(), c_.get(), d.get()}) EXPECT_EQ(Members(group), Strings{});
  // B itself was never removed; it must still lose C, and not regain it when C is added again.
  EXPECT_EQ(Subgroups(b_.get()), Strings{});

  Holder<ABAddressBookRef> reopened = OpenBook();
  Holder<CFArrayRef> groups(ABCopyArrayOfAllGroups(reopened.get()));
  // A record added again goes to the end: A, B, C loses A and C, which leaves B, then A, C and D
  // follow in the order they were added.
  ASSERT_EQ(Names(groups.get()), (Strings{"B", "A", "C", "D"}));
  for (CFIndex i = 0; i < 4; ++i) {
    auto group =
        static_cast<ABGroupRef>(const_cast<void*>(CFArrayGetValueAtIndex(groups.get(), i)));
    EXPECT_EQ(Members(group), Strings{}) << Names(groups.get())[static_cast<size_t>(i)];
    EXPECT_EQ(Subgroups(group), Strings{}) << Names(groups.get())[static_cast<size_t>(i)];
  }
}

// Bob's removal after the save stays in the first book's memory, so the reopened book must still
// list him, and ahead of Ann as he was added.
TEST_F(GroupsTest, MembershipsSurviveAReopen) {
  ABGroupAddMember(a_.get(), bob_.get());
  ABGroupAddMember(a_.get(), ann_.get());
  ABGroupAddGroup(a_.get(), c_.get());
  ABGroupAddGroup(c_.get(), b_.get());
  ASSERT_TRUE(ABSave(book_.get()));
  ABGroupRemoveMember(a_.get(), bob_.get());  // not saved
  Holder<ABAddressBookRef> reopened = OpenBook();
  Holder<CFArrayRef> groups(ABCopyArrayOfAllGroups(reopened.get()));
  // The result is borrowed from the array and is good while `groups` lives.
  auto group = [&](CFIndex i) {
    return static_cast<ABGroupRef>(const_cast<void*>(CFArrayGetValueAtIndex(groups.get(), i)));
  };
  EXPECT_EQ(Members(group(0)), (Strings{"Bob", "Ann"}));
  // The groups come back in the order A, B, C, so index 1 is B and index 2 is C: A holds C, and C
  // holds B.
  EXPECT_EQ(Subgroups(group(0)), Strings{"C"});
  EXPECT_EQ(Subgroups(group(2)), Strings{"B"});
  EXPECT_EQ(Parents(group(1)), Strings{"C"});
}

}  // namespace
}  // namespace store_test
