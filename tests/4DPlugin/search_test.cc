// The person search, the list of all people and the row count of a result.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store/store_testing.h"
#include "tests/4DPlugin/reading_testutil.h"

namespace abtest {
namespace {

using Names = std::vector<std::string>;

class SearchTest : public ReadingTest {
 protected:
  // Persons with accented and non-Latin last names, in this order. Bytes are Mac OS Roman
  // (0x9F u-diaeresis, 0x91 e-diaeresis); the two non-Latin names are set as UTF-8.
  void AddSmallBook() {
    AddedPerson("Ann", "Smith");
    AddedPerson("Bob", "SMITH");
    AddedPerson("Cy", "Smithson");
    AddedPerson("Dora", "M\x9Fller");
    AddedPerson("Eve", "Muller");
    AddedPerson("Fay", "Zo\x91");
    SetApplicationEncoding("UTF-8");
    AddedPerson("Gus", "\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2");  // Ivanov
    AddedPerson("Hal", "\xE5\xB1\xB1\xE7\x94\xB0");                          // Yamada
    env_.UnsetVariable("APPLICATION_TEXT_ENCODING");
  }
};

struct ComparisonCase {
  int16_t criteria;
  const char* value;  // Mac OS Roman
  int16_t compare;
  Names found;  // first names, in the order the persons were added
};

TEST_F(SearchTest, EveryComparisonOnASmallBook) {
  AddSmallBook();
  const ComparisonCase cases[] = {
      {0, "smith", 0, {"Ann", "Bob"}},  // equal, ignoring case
      {0, "Smith", 1, {"Ann"}},         // equal, exactly
      {0, "smith", 1, {}},
      {0, "MITH", 2, {"Ann", "Bob", "Cy"}},  // contains, ignoring case
      {0, "smi", 3, {"Ann", "Bob", "Cy"}},   // begins with, ignoring case
      {0, "mith", 3, {}},
      {0, "Smith", 4, {"Bob", "Cy", "Dora", "Eve", "Fay", "Gus", "Hal"}},  // not equal
      {0, "M\x86LLER", 0, {"Dora"}},  // upper-case U-diaeresis folds to its lower case
      {0, "m\x9Fller", 1, {}},
      {0, "\x9F", 2, {"Dora"}},  // the accent counts: Muller does not contain it
      {0, "ZO\xE8", 0, {"Fay"}},
      {0, "zo", 3, {"Fay"}},
      {1, "ann", 0, {"Ann"}},
      {1, "Ann", 4, {"Bob", "Cy", "Dora", "Eve", "Fay", "Gus", "Hal"}},
      {2, "anything", 0, {}},
  };
  for (const ComparisonCase& c : cases) {
    SCOPED_TRACE(std::string("criteria ") + std::to_string(c.criteria) + " '" + c.value +
                 "' compare " + std::to_string(c.compare));
    EXPECT_EQ(FirstNamesOf(Search(c.criteria, c.value, c.compare)), c.found);
  }
}

TEST_F(SearchTest, NonLatinNamesAreFoundAndReadAsQuestionMarks) {
  AddSmallBook();
  int32_t result = Search(0, "Smith", 4);
  ASSERT_EQ(RowCount(result), 7);
  EXPECT_EQ(RowValue(result, 5, 0), "??????");
  EXPECT_EQ(RowValue(result, 6, 0), "??");
}

TEST_F(SearchTest, SearchTextIsMacRomanWhateverTheApplicationEncoding) {
  AddSmallBook();
  SetApplicationEncoding("MacCyrillic");  // where 0x9F would be Cyrillic Ya
  EXPECT_EQ(FirstNamesOf(Search(0, "\x9F", 2)), Names{"Dora"});
}

// Each criteria code from 6 to 34 searches its own property, label and field, and no other:
// a person holds a different value at every one of them.
TEST_F(SearchTest, EachCriteriaCodeSearchesItsOwnEntryOrField) {
  int32_t full = AddedPersonWithEveryEntry();
  AddedPerson("Other", "Person");
  ASSERT_NE(full, 0);
  for (const SearchTarget& target : kSearchTargets) {
    SCOPED_TRACE("criteria " + std::to_string(target.code));
    EXPECT_EQ(FirstNamesOf(Search(target.code, EntryValueFor(target.code), 1)), Names{"Full"});
    int16_t neighbour = target.code == 34 ? 6 : target.code + 1;
    EXPECT_EQ(FirstNamesOf(Search(target.code, EntryValueFor(neighbour), 1)), Names{});
  }
}

// Searching takes 18 as the home phone and 19 as the work phone; reading swaps them.
TEST_F(SearchTest, PhoneCodesAreSwappedBetweenSearchingAndReading) {
  int32_t person = AddedPerson("Pam", "Phone");
  SetEntries(person, kABPhoneProperty, {{"_$!<Home>!$_", "111"}, {"_$!<Work>!$_", "222"}});
  EXPECT_EQ(FirstNamesOf(Search(18, "111", 1)), Names{"Pam"});
  EXPECT_EQ(FirstNamesOf(Search(18, "222", 1)), Names{});
  EXPECT_EQ(FirstNamesOf(Search(19, "222", 1)), Names{"Pam"});
  EXPECT_EQ(FirstNamesOf(Search(19, "111", 1)), Names{});
  int32_t result = Search(18, "111", 1);
  EXPECT_EQ(RowValue(result, 0, 18), "222");
  EXPECT_EQ(RowValue(result, 0, 19), "111");
}

TEST_F(SearchTest, HomeZipDoesNotFindAWorkAddress) {
  int32_t home = AddedPerson("Hana", "Home");
  int32_t work = AddedPerson("Walt", "Work");
  AddAddress(home, kABAddressHomeLabel, {{kABAddressZIPKey, "75001"}});
  AddAddress(work, kABAddressWorkLabel, {{kABAddressZIPKey, "75001"}});
  EXPECT_EQ(FirstNamesOf(Search(28, "75001", 1)), Names{"Hana"});
  EXPECT_EQ(FirstNamesOf(Search(33, "75001", 1)), Names{"Walt"});
}

TEST_F(SearchTest, UniqueIdentifierFindsExactlyThatPerson) {
  AddedPerson("Ann", "Lee");
  int32_t bob = AddedPerson("Bob", "Lee");
  std::string uid = ValueOf(bob, 35);
  ASSERT_FALSE(uid.empty());
  EXPECT_EQ(FirstNamesOf(Search(35, uid, 1)), Names{"Bob"});
}

struct OutOfRangeCase {
  int16_t criteria;
  int16_t compare;
};

// A code outside its range searches nothing: no element is made or released, no array is
// handed out, and the result is 0.
TEST_F(SearchTest, CodesOutOfRangeSearchNothingAndReturnZero) {
  AddedPerson("Ann", "Smith");
  Search(0, "Smith", 0);  // the book is open and its records loaded
  const OutOfRangeCase cases[] = {{-1, 0}, {36, 0}, {37, 0}, {40, 0}, {32767, 0}, {-32768, 0},
                                  {0, -1}, {0, 5},  {0, 6},  {0, 14}, {0, 32767}, {36, 5}};
  for (const OutOfRangeCase& c : cases) {
    SCOPED_TRACE("criteria " + std::to_string(c.criteria) + " compare " +
                 std::to_string(c.compare));
    int64_t before = store::LiveObjectCount();
    EXPECT_EQ(Search(c.criteria, "Smith", c.compare), 0);
    EXPECT_EQ(store::LiveObjectCount(), before);
  }
}

TEST_F(SearchTest, NoMatchGivesAValidEmptyResult) {
  AddedPerson("Ann", "Smith");
  int32_t result = Search(0, "Nobody", 0);
  EXPECT_NE(result, 0);
  EXPECT_EQ(RowCount(result), 0);
  EXPECT_EQ(RowValue(result, 0, 1), "");
}

TEST_F(SearchTest, TwoIdenticalSearchesGiveTwoResultsThatBothStayValid) {
  AddedPerson("Ann", "Smith");
  AddedPerson("Bob", "Smith");
  int32_t first = Search(0, "smith", 0);
  int32_t second = Search(0, "smith", 0);
  EXPECT_NE(first, second);
  EXPECT_EQ(FirstNamesOf(first), (Names{"Ann", "Bob"}));
  EXPECT_EQ(FirstNamesOf(second), (Names{"Ann", "Bob"}));
}

TEST_F(SearchTest, SelectAllPeopleListsPersonsOnlyAsTheyWereAtTheCall) {
  AddedPerson("Ann", "Smith");
  AddedPerson("Bob", "Jones");
  AddedGroup("Friends");
  int32_t before = SelectAllPeople();
  AddedPerson("Cy", "Brown");
  EXPECT_EQ(FirstNamesOf(before), (Names{"Ann", "Bob"}));
  EXPECT_EQ(FirstNamesOf(SelectAllPeople()), (Names{"Ann", "Bob", "Cy"}));
  EXPECT_EQ(FirstNamesOf(Search(0, "Brown", 1)), Names{"Cy"});
}

TEST_F(SearchTest, ResultsSurviveSavingTheBook) {
  AddedPerson("Ann", "Smith");
  int32_t result = Search(0, "Smith", 1);
  Save();
  EXPECT_EQ(FirstNamesOf(result), Names{"Ann"});
}

TEST_F(SearchTest, BadReferencesGiveNoRows) {
  int32_t person = AddedPerson("Ann", "Smith");
  const int32_t badBooks[] = {0, -1, 987654, person, SelectAllPeople()};
  for (int32_t ref : badBooks) {
    SCOPED_TRACE("book reference " + std::to_string(ref));
    Variable book = Variable::Longint(ref);
    Variable criteria = Variable::Integer(0);
    Variable text = Variable::String("Smith");
    Variable compare = Variable::Integer(1);
    host::CallOutcome search = Run("KOV_AB_Search", {&book, &criteria, &text, &compare});
    EXPECT_TRUE(search.alerts.empty());
    ASSERT_TRUE(search.result.has_value());
    EXPECT_EQ(RowCount(*search.result), 0);
    host::CallOutcome all = RunWithLongs("KOV_AB_SelectAllPeople", {ref});
    ASSERT_TRUE(all.result.has_value());
    EXPECT_EQ(RowCount(*all.result), 0);
  }
  for (int32_t ref : {0, -1, 987654, person, Book()}) {
    EXPECT_EQ(RowCount(ref), 0) << "result reference " << ref;
  }
}

TEST_F(SearchTest, EachCommandKeepsOnlyTheArrayItHandsOut) {
  AddedPerson("Ann", "Smith");
  AddedPerson("Bob", "Smith");
  Search(0, "Smith", 1);  // the book is open and its records loaded
  SelectAllPeople();

  int64_t before = store::LiveObjectCount();
  int32_t result = Search(0, "Smith", 1);
  EXPECT_EQ(store::LiveObjectCount(), before + 1) << "search with matches";

  before = store::LiveObjectCount();
  Search(0, "Nobody", 1);
  EXPECT_EQ(store::LiveObjectCount(), before + 1) << "search without matches";

  before = store::LiveObjectCount();
  SelectAllPeople();
  EXPECT_EQ(store::LiveObjectCount(), before + 1) << "all people";

  before = store::LiveObjectCount();
  EXPECT_EQ(RowCount(result), 2);
  EXPECT_EQ(store::LiveObjectCount(), before) << "row count";
}

}  // namespace
}  // namespace abtest
