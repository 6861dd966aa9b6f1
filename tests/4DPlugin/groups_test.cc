// Groups through FourDPack: creating, naming and adding groups, members and subgroups, the
// lists and the search by name, and the store's rules as the commands show them.
#include <stdlib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store/store_testing.h"
#include "tests/4DPlugin/plugin_testutil.h"

namespace abtest {
namespace {

using Names = std::vector<std::string>;

constexpr int16_t kFirstNameCode = 1;
constexpr int16_t kUidCode = 35;
constexpr int16_t kGroupNameCode = 40;

class GroupsTest : public PluginTest {
 protected:
  // Sets a group's name; returns the alerts.
  std::vector<std::string> SetGroupName(int32_t group, const std::string& name) {
    Variable ref = Variable::Longint(group);
    Variable nameVar = Variable::String(name);
    host::CallOutcome outcome = Run("KOV_AB_SetGroupName", {&ref, &nameVar});
    EXPECT_FALSE(outcome.result.has_value());
    return outcome.alerts;
  }

  // A new group with that name, in no book.
  int32_t NamedGroup(const std::string& name) {
    int32_t group = RunForResult("KOV_AB_CreateGroup");
    EXPECT_NE(group, 0);
    EXPECT_TRUE(SetGroupName(group, name).empty());
    return group;
  }

  // A new group with that name, added to the book.
  int32_t AddedGroup(const std::string& name) {
    int32_t group = NamedGroup(name);
    EXPECT_TRUE(Call("KOV_AB_AddGroup", Book(), group).empty());
    return group;
  }

  // Runs a command of two longint arguments that sets no result; returns its alerts.
  std::vector<std::string> Call(const char* command, int32_t first, int32_t second) {
    host::CallOutcome outcome = RunWithLongs(command, {first, second});
    EXPECT_FALSE(outcome.result.has_value()) << command;
    return outcome.alerts;
  }

  // Runs a list command on one reference; returns the result reference.
  int32_t List(const char* command, int32_t ref) {
    host::CallOutcome outcome = RunWithLongs(command, {ref});
    EXPECT_TRUE(outcome.alerts.empty()) << command;
    EXPECT_TRUE(outcome.result.has_value()) << command;
    return outcome.result.value_or(0);
  }

  int32_t Rows(int32_t result) {
    Variable ref = Variable::Longint(result);
    return RunForResult("KOV_AB_GetRowCount", {&ref});
  }

  // The value of `code` in every row of a result reference, in row order.
  Names RowValues(int32_t result, int16_t code) {
    Names values;
    int32_t count = Rows(result);
    for (int32_t row = 0; row < count; ++row) {
      Variable ref = Variable::Longint(result);
      Variable rowVar = Variable::Longint(row);
      Variable codeVar = Variable::Integer(code);
      Variable out = Variable::String("unchanged");
      Run("KOV_AB_GetValue", {&ref, &rowVar, &codeVar, &out});
      values.push_back(out.bytes());
    }
    return values;
  }

  // The names of the groups a list command gives for `ref`.
  Names GroupNames(const char* command, int32_t ref) {
    return RowValues(List(command, ref), kGroupNameCode);
  }
  // The first names of a group's members.
  Names MemberNames(int32_t group) {
    return RowValues(List("KOV_AB_GetAllGroupMembers", group), kFirstNameCode);
  }
  Names AllGroupNames() { return GroupNames("KOV_AB_GetAllGroups", Book()); }

  // Runs KOV_AB_SearchGroups; returns the result reference.
  int32_t Search(int16_t criteriaCode, const std::string& value, int16_t compareCode) {
    Variable book = Variable::Longint(Book());
    Variable criteria = Variable::Integer(criteriaCode);
    Variable valueVar = Variable::String(value);
    Variable compare = Variable::Integer(compareCode);
    host::CallOutcome outcome = Run("KOV_AB_SearchGroups", {&book, &criteria, &valueVar, &compare});
    EXPECT_TRUE(outcome.alerts.empty());
    EXPECT_TRUE(outcome.result.has_value());
    return outcome.result.value_or(-1);
  }

  // The record reference of a record with the identifier, after a reopen.
  int32_t RecordWithUid(const std::string& uid) {
    Variable book = Variable::Longint(Book());
    Variable uidVar = Variable::String(uid);
    return RunForResult("KOV_AB_GetRecRefFromUID", {&book, &uidVar});
  }
};

TEST_F(GroupsTest, SearchByNameWithEachComparison) {
  AddedGroup("Friends");
  AddedGroup("FRIENDS");
  AddedGroup("friends club");
  AddedGroup("Family");
  AddedGroup("Old Friends");
  AddedGroup("Caf\x8e");  // Mac OS Roman e acute
  struct Case {
    const char* value;
    int16_t compareCode;
    Names expected;
  };
  const Case cases[] = {
      {"friends", 0, {"Friends", "FRIENDS"}},
      {"FRIENDS", 1, {"FRIENDS"}},
      {"friends", 1, {}},
      {"fri", 3, {"Friends", "FRIENDS", "friends club"}},
      {"riends", 3, {}},
      {"RIEND", 2, {"Friends", "FRIENDS", "friends club", "Old Friends"}},
      {"Friends", 4, {"FRIENDS", "friends club", "Family", "Old Friends", "Caf\x8e"}},
      {"CAF\x83", 0, {"Caf\x8e"}},  // E acute folds to e acute
      {"Caf\x8e", 1, {"Caf\x8e"}},
      {"nobody", 0, {}},
      {"", 2, {"Friends", "FRIENDS", "friends club", "Family", "Old Friends", "Caf\x8e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " / " + std::to_string(c.compareCode));
    // Every group search looks at the name, whatever the criteria code says.
    for (int16_t criteriaCode :
         {int16_t{0}, int16_t{1}, int16_t{35}, int16_t{-1}, int16_t{INT16_MAX}}) {
      SCOPED_TRACE(criteriaCode);
      int32_t result = Search(criteriaCode, c.value, c.compareCode);
      ASSERT_NE(result, 0) << "a search that finds nothing still gives an array";
      EXPECT_EQ(RowValues(result, kGroupNameCode), c.expected);
    }
  }
}

// Not equal selects exactly what equal does not, so a group without a name is among them.
TEST_F(GroupsTest, NotEqualAlsoSelectsAGroupWithoutAName) {
  AddedGroup("Named");
  int32_t unnamed = RunForResult("KOV_AB_CreateGroup");
  ASSERT_TRUE(Call("KOV_AB_AddGroup", Book(), unnamed).empty());
  EXPECT_EQ(RowValues(Search(0, "Named", 4), kGroupNameCode), Names{""});
  EXPECT_EQ(RowValues(Search(0, "Named", 0), kGroupNameCode), Names{"Named"});
  EXPECT_EQ(Rows(Search(0, "x", 4)), 2);
}

TEST_F(GroupsTest, SearchWithAnUnknownComparisonGivesZero) {
  AddedGroup("Friends");
  for (int16_t compareCode :
       {int16_t{5}, int16_t{-1}, int16_t{6}, int16_t{INT16_MAX}, int16_t{INT16_MIN}}) {
    SCOPED_TRACE(compareCode);
    int64_t before = store::LiveObjectCount();
    EXPECT_EQ(Search(0, "Friends", compareCode), 0);
    EXPECT_EQ(store::LiveObjectCount(), before) << "made an object it did not need";
  }
}

TEST_F(GroupsTest, GroupIsFoundOnlyOnceAdded) {
  int32_t group = NamedGroup("Chess Club");
  EXPECT_EQ(Rows(Search(0, "chess club", 0)), 0);
  EXPECT_EQ(AllGroupNames(), Names{});
  EXPECT_TRUE(Call("KOV_AB_AddGroup", Book(), group).empty());
  EXPECT_EQ(RowValues(Search(0, "chess club", 0), kGroupNameCode), Names{"Chess Club"});
  EXPECT_EQ(AllGroupNames(), Names{"Chess Club"});
  // A group belongs to one book once.
  EXPECT_EQ(Call("KOV_AB_AddGroup", Book(), group), Names{"Can't add group"});
  EXPECT_EQ(AllGroupNames(), Names{"Chess Club"});
  // Persons are not groups.
  AddedPerson("Ann", "Other");
  EXPECT_EQ(AllGroupNames(), Names{"Chess Club"});
}

TEST_F(GroupsTest, NameIsReadInTheApplicationEncoding) {
  env_.SetVariable("APPLICATION_TEXT_ENCODING", "UTF-8");
  int32_t group = AddedGroup("Caf\xc3\xa9");
  // Read back, and searched, in Mac OS Roman.
  EXPECT_EQ(ValueOf(group, kGroupNameCode), "Caf\x8e");
  EXPECT_EQ(Rows(Search(0, "caf\x8e", 1)), 0);
  EXPECT_EQ(Rows(Search(0, "Caf\x8e", 1)), 1);
  // Bytes that are not UTF-8 make no string: nothing is set and nothing is shown.
  EXPECT_TRUE(SetGroupName(group, "Bad \xff\xfe").empty());
  EXPECT_EQ(ValueOf(group, kGroupNameCode), "Caf\x8e");

  env_.UnsetVariable("APPLICATION_TEXT_ENCODING");
  EXPECT_TRUE(SetGroupName(group, "Ni\x96o").empty());  // Mac OS Roman n tilde
  EXPECT_EQ(ValueOf(group, kGroupNameCode), "Ni\x96o");
}

TEST_F(GroupsTest, NameOnSomethingElseShowsTheAlert) {
  int32_t person = AddedPerson("Not", "AGroup");
  Variable bookVar = Variable::Longint(Book());
  int32_t result = RunForResult("KOV_AB_SelectAllPeople", {&bookVar});
  for (int32_t ref : {person, 0, 999999, Book(), result}) {
    SCOPED_TRACE(ref);
    EXPECT_EQ(SetGroupName(ref, "Name"), Names{"Error: can't set value"});
  }
  EXPECT_EQ(ValueOf(person, kGroupNameCode), "");
}

TEST_F(GroupsTest, MembersInTheOrderOfAddingWithoutDuplicates) {
  int32_t group = AddedGroup("Team");
  int32_t carl = AddedPerson("Carl", "C");
  int32_t ann = AddedPerson("Ann", "A");
  int32_t bob = AddedPerson("Bob", "B");
  for (int32_t person : {carl, ann, bob}) {
    EXPECT_TRUE(Call("KOV_AB_AddGroupMember", group, person).empty());
  }
  // Adding a member again succeeds and changes nothing.
  EXPECT_TRUE(Call("KOV_AB_AddGroupMember", group, ann).empty());
  EXPECT_EQ(MemberNames(group), (Names{"Carl", "Ann", "Bob"}));

  EXPECT_TRUE(Call("KOV_AB_RemoveGroupMember", group, ann).empty());
  EXPECT_EQ(MemberNames(group), (Names{"Carl", "Bob"}));
  EXPECT_EQ(Call("KOV_AB_RemoveGroupMember", group, ann), Names{"Can't remove this member"});
  EXPECT_TRUE(Call("KOV_AB_AddGroupMember", group, ann).empty());
  EXPECT_EQ(MemberNames(group), (Names{"Carl", "Bob", "Ann"}));
}

TEST_F(GroupsTest, MembershipNeedsBothInTheBook) {
  int32_t inBook = AddedGroup("In");
  int32_t loose = NamedGroup("Loose");
  int32_t person = AddedPerson("Dee", "D");
  int32_t loosePerson = NewPerson();
  struct Case {
    const char* what;
    const char* command;
    int32_t first;
    int32_t second;
    const char* alert;
  };
  const Case cases[] = {
      {"group not in the book", "KOV_AB_AddGroupMember", loose, person, "Can't add this member"},
      {"person not in the book", "KOV_AB_AddGroupMember", inBook, loosePerson,
       "Can't add this member"},
      {"a group as member", "KOV_AB_AddGroupMember", inBook, AddedGroup("G"),
       "Can't add this member"},
      {"a person as group", "KOV_AB_AddGroupMember", person, person, "Can't add this member"},
      {"subgroup not in the book", "KOV_AB_AddSubgroup", inBook, loose, "Can't add this subgroup"},
      {"parent not in the book", "KOV_AB_AddSubgroup", loose, inBook, "Can't add this subgroup"},
      {"a person as subgroup", "KOV_AB_AddSubgroup", inBook, person, "Can't add this subgroup"},
      {"remove from a loose group", "KOV_AB_RemoveGroupMember", loose, person,
       "Can't remove this member"},
      {"remove a non-subgroup", "KOV_AB_RemoveSubgroup", inBook, loose,
       "Can't remove this subgroup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Call(c.command, c.first, c.second), Names{c.alert});
  }
  EXPECT_EQ(MemberNames(inBook), Names{});
  EXPECT_EQ(GroupNames("KOV_AB_GetAllSubgroups", inBook), Names{});
}

TEST_F(GroupsTest, SubgroupsAndParents) {
  int32_t all = AddedGroup("All");
  int32_t family = AddedGroup("Family");
  int32_t friends = AddedGroup("Friends");
  int32_t close = AddedGroup("Close");
  int32_t work = AddedGroup("Work");
  EXPECT_TRUE(Call("KOV_AB_AddSubgroup", all, friends).empty());
  EXPECT_TRUE(Call("KOV_AB_AddSubgroup", all, family).empty());
  EXPECT_TRUE(Call("KOV_AB_AddSubgroup", friends, close).empty());
  EXPECT_TRUE(Call("KOV_AB_AddSubgroup", work, close).empty());

  EXPECT_EQ(GroupNames("KOV_AB_GetAllSubgroups", all), (Names{"Friends", "Family"}));
  EXPECT_EQ(GroupNames("KOV_AB_GetParentGroups", friends), Names{"All"});
  EXPECT_EQ(GroupNames("KOV_AB_GetParentGroups", close), (Names{"Friends", "Work"}));
  EXPECT_EQ(GroupNames("KOV_AB_GetParentGroups", all), Names{});
  EXPECT_EQ(GroupNames("KOV_AB_GetAllSubgroups", close), Names{});
  // Members of a subgroup are not members of its parent.
  int32_t eve = AddedPerson("Eve", "E");
  EXPECT_TRUE(Call("KOV_AB_AddGroupMember", close, eve).empty());
  EXPECT_EQ(MemberNames(friends), Names{});

  EXPECT_TRUE(Call("KOV_AB_RemoveSubgroup", work, close).empty());
  EXPECT_EQ(GroupNames("KOV_AB_GetParentGroups", close), Names{"Friends"});
  EXPECT_EQ(GroupNames("KOV_AB_GetAllSubgroups", work), Names{});
}

// A subgroup already there, or one that would make a group hold itself, is refused.
TEST_F(GroupsTest, SubgroupsThatWouldRepeatOrCycleAreRefused) {
  int32_t a = AddedGroup("A");
  int32_t b = AddedGroup("B");
  int32_t c = AddedGroup("C");
  ASSERT_TRUE(Call("KOV_AB_AddSubgroup", a, b).empty());
  ASSERT_TRUE(Call("KOV_AB_AddSubgroup", b, c).empty());
  struct Case {
    const char* what;
    int32_t group;
    int32_t subgroup;
  };
  const Case cases[] = {
      {"itself", a, a},          {"already a subgroup", a, b}, {"its own parent", b, a},
      {"its grandparent", c, a}, {"its parent", c, b},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    EXPECT_EQ(Call("KOV_AB_AddSubgroup", cs.group, cs.subgroup), Names{"Can't add this subgroup"});
  }
  EXPECT_EQ(GroupNames("KOV_AB_GetAllSubgroups", a), Names{"B"});
  EXPECT_EQ(GroupNames("KOV_AB_GetAllSubgroups", c), Names{});
  // A grandchild is not a subgroup to remove.
  EXPECT_EQ(Call("KOV_AB_RemoveSubgroup", a, c), Names{"Can't remove this subgroup"});
  // Once the chain is cut, the former cycle is allowed.
  EXPECT_TRUE(Call("KOV_AB_RemoveSubgroup", b, c).empty());
  EXPECT_TRUE(Call("KOV_AB_AddSubgroup", c, a).empty());
  EXPECT_EQ(GroupNames("KOV_AB_GetParentGroups", a), Names{"C"});
}

TEST_F(GroupsTest, RemovedRecordsLeaveEveryGroup) {
  int32_t one = AddedGroup("One");
  int32_t two = AddedGroup("Two");
  int32_t mid = AddedGroup("Mid");
  int32_t leaf = AddedGroup("Leaf");
  int32_t fay = AddedPerson("Fay", "F");
  int32_t gus = AddedPerson("Gus", "G");
  for (int32_t group : {one, two}) {
    Call("KOV_AB_AddGroupMember", group, fay);
    Call("KOV_AB_AddGroupMember", group, gus);
  }
  Call("KOV_AB_AddSubgroup", one, mid);
  Call("KOV_AB_AddSubgroup", mid, leaf);

  EXPECT_TRUE(Call("KOV_AB_RemoveRecord", Book(), fay).empty());
  EXPECT_EQ(MemberNames(one), Names{"Gus"});
  EXPECT_EQ(MemberNames(two), Names{"Gus"});

  EXPECT_TRUE(Call("KOV_AB_RemoveRecord", Book(), mid).empty());
  EXPECT_EQ(GroupNames("KOV_AB_GetAllSubgroups", one), Names{});
  EXPECT_EQ(GroupNames("KOV_AB_GetParentGroups", leaf), Names{});
  EXPECT_EQ(AllGroupNames(), (Names{"One", "Two", "Leaf"}));
  // The removed group's own lists are empty too; its reference stays usable.
  EXPECT_EQ(GroupNames("KOV_AB_GetAllSubgroups", mid), Names{});
  EXPECT_EQ(GroupNames("KOV_AB_GetParentGroups", mid), Names{});
  EXPECT_EQ(ValueOf(mid, kGroupNameCode), "Mid");

  // And all of it is what the book saves.
  Save();
  std::string oneUid = ValueOf(one, kUidCode);
  ReopenBook();
  int32_t oneAgain = RecordWithUid(oneUid);
  ASSERT_NE(oneAgain, 0);
  EXPECT_EQ(MemberNames(oneAgain), Names{"Gus"});
  EXPECT_EQ(GroupNames("KOV_AB_GetAllSubgroups", oneAgain), Names{});
}

TEST_F(GroupsTest, MembershipsSurviveSaveAndReopen) {
  int32_t all = AddedGroup("All");
  int32_t friends = AddedGroup("Friends");
  int32_t work = AddedGroup("Work");
  int32_t hal = AddedPerson("Hal", "H");
  int32_t ida = AddedPerson("Ida", "I");
  Call("KOV_AB_AddSubgroup", all, work);
  Call("KOV_AB_AddSubgroup", all, friends);
  Call("KOV_AB_AddGroupMember", friends, ida);
  Call("KOV_AB_AddGroupMember", friends, hal);
  Call("KOV_AB_AddGroupMember", work, hal);
  std::string allUid = ValueOf(all, kUidCode);
  std::string friendsUid = ValueOf(friends, kUidCode);
  Save();
  ReopenBook();

  EXPECT_EQ(AllGroupNames(), (Names{"All", "Friends", "Work"}));
  int32_t allAgain = RecordWithUid(allUid);
  int32_t friendsAgain = RecordWithUid(friendsUid);
  ASSERT_NE(allAgain, 0);
  ASSERT_NE(friendsAgain, 0);
  EXPECT_EQ(ValueOf(friendsAgain, kGroupNameCode), "Friends");
  EXPECT_EQ(GroupNames("KOV_AB_GetAllSubgroups", allAgain), (Names{"Work", "Friends"}));
  EXPECT_EQ(GroupNames("KOV_AB_GetParentGroups", friendsAgain), Names{"All"});
  EXPECT_EQ(MemberNames(friendsAgain), (Names{"Ida", "Hal"}));
  EXPECT_EQ(Rows(Search(0, "friends", 0)), 1);

  // A change after the reopen is saved as well.
  EXPECT_TRUE(Call("KOV_AB_RemoveSubgroup", allAgain, friendsAgain).empty());
  Save();
  ReopenBook();
  EXPECT_EQ(GroupNames("KOV_AB_GetAllSubgroups", RecordWithUid(allUid)), Names{"Work"});
}

// References that name no group (0, unknown, negative, or another kind) never crash: the
// commands that change something show their alert, the lists give nothing.
TEST_F(GroupsTest, BadReferencesGiveTheAlertOrNothing) {
  int32_t group = AddedGroup("Real");
  int32_t person = AddedPerson("Jo", "J");
  Call("KOV_AB_AddGroupMember", group, person);
  Variable bookVar = Variable::Longint(Book());
  int32_t result = RunForResult("KOV_AB_SelectAllPeople", {&bookVar});
  const int32_t badRefs[] = {0, 999999, -1, INT32_MIN, result};
  struct Change {
    const char* command;
    const char* alert;
  };
  const Change changes[] = {
      {"KOV_AB_AddGroupMember", "Can't add this member"},
      {"KOV_AB_RemoveGroupMember", "Can't remove this member"},
      {"KOV_AB_AddSubgroup", "Can't add this subgroup"},
      {"KOV_AB_RemoveSubgroup", "Can't remove this subgroup"},
  };
  for (int32_t bad : badRefs) {
    SCOPED_TRACE(bad);
    for (const Change& c : changes) {
      SCOPED_TRACE(c.command);
      EXPECT_EQ(Call(c.command, bad, person), Names{c.alert});
      EXPECT_EQ(Call(c.command, group, bad), Names{c.alert});
    }
    EXPECT_EQ(Call("KOV_AB_AddGroup", bad, NamedGroup("Loose")), Names{"Can't add group"});
    EXPECT_EQ(Call("KOV_AB_AddGroup", Book(), bad), Names{"Can't add group"});
    for (const char* list : {"KOV_AB_GetAllGroupMembers", "KOV_AB_GetAllSubgroups",
                             "KOV_AB_GetParentGroups", "KOV_AB_GetAllGroups"}) {
      SCOPED_TRACE(list);
      EXPECT_EQ(Rows(List(list, bad)), 0);
    }
    Variable book = Variable::Longint(bad);
    Variable criteria = Variable::Integer(0);
    Variable value = Variable::String("Real");
    Variable compare = Variable::Integer(0);
    host::CallOutcome outcome = Run("KOV_AB_SearchGroups", {&book, &criteria, &value, &compare});
    EXPECT_TRUE(outcome.alerts.empty());
    Variable resultVar = Variable::Longint(outcome.result.value_or(0));
    EXPECT_EQ(RunForResult("KOV_AB_GetRowCount", {&resultVar}), 0);
  }
  // The book reference where a group belongs is another kind too.
  EXPECT_EQ(Call("KOV_AB_AddGroupMember", Book(), person), Names{"Can't add this member"});
  EXPECT_EQ(MemberNames(group), Names{"Jo"});
}

// Every command releases what it made; the only objects that stay are the ones a reference
// hands to 4D (a new group, a list), which the references keep for the process.
TEST_F(GroupsTest, NoCommandLeaks) {
  int32_t group = AddedGroup("Leaky");
  int32_t other = AddedGroup("Other");
  int32_t person = AddedPerson("Kim", "K");
  // Warm up: the first membership of a group may set up what the store keeps for it.
  Call("KOV_AB_AddGroupMember", group, person);
  Call("KOV_AB_RemoveGroupMember", group, person);
  Call("KOV_AB_AddSubgroup", group, other);
  Call("KOV_AB_RemoveSubgroup", group, other);
  struct Step {
    const char* what;
    std::function<void()> run;
    int64_t kept;
  };
  const Step steps[] = {
      {"rename", [&] { SetGroupName(group, "Leakier"); }, 0},
      {"refused rename", [&] { SetGroupName(person, "Nope"); }, 0},
      {"unreadable name",
       [&] {
         env_.SetVariable("APPLICATION_TEXT_ENCODING", "UTF-8");
         SetGroupName(group, "\xff");
         env_.UnsetVariable("APPLICATION_TEXT_ENCODING");
       },
       0},
      // Memberships in and out again, refusals on the way.
      {"member",
       [&] {
         Call("KOV_AB_AddGroupMember", group, person);
         Call("KOV_AB_AddGroupMember", group, person);
         Call("KOV_AB_AddGroupMember", group, other);
         Call("KOV_AB_RemoveGroupMember", group, person);
         Call("KOV_AB_RemoveGroupMember", group, person);
       },
       0},
      {"subgroup",
       [&] {
         Call("KOV_AB_AddSubgroup", group, other);
         Call("KOV_AB_AddSubgroup", other, group);
         Call("KOV_AB_AddSubgroup", group, group);
         Call("KOV_AB_RemoveSubgroup", group, other);
         Call("KOV_AB_RemoveSubgroup", group, other);
       },
       0},
      {"search", [&] { Search(0, "leak", 2); }, 1},
      {"search, nothing found", [&] { Search(0, "zzz", 0); }, 1},
      {"search, unknown comparison", [&] { Search(0, "leak", 9); }, 0},
      {"members", [&] { List("KOV_AB_GetAllGroupMembers", group); }, 1},
      {"all groups", [&] { List("KOV_AB_GetAllGroups", Book()); }, 1},
      {"subgroups", [&] { List("KOV_AB_GetAllSubgroups", group); }, 1},
      {"parents", [&] { List("KOV_AB_GetParentGroups", group); }, 1},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    int64_t before = store::LiveObjectCount();
    s.run();
    EXPECT_EQ(store::LiveObjectCount() - before, s.kept);
  }
}

}  // namespace
}  // namespace abtest
