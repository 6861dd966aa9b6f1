// Search elements over a small book with accented and non-Latin names.
#include <algorithm>
#include <set>

#include "store/cf_types.h"
#include "tests/store/book_testutil.h"

namespace store_test {
namespace {

using Strings = std::vector<std::string>;

// Fixture that opens a fresh set of persons and one group for each test and searches them through
// Find. Nothing is saved during set-up, so the searches run over records that exist only in the
// open book until a test calls ABSave.
class SearchTest : public BookTest {
 protected:
  // The persons are added in handle order, so people_[i] holds handle p(i+1): people_[2] is p3.
  // The tests pick persons by these positions, so a new one belongs at the end.
  void SetUp() override {
    BookTest::SetUp();
    book_ = OpenBook();
    // First names are the people's handles in the expectations.
    Add("p1", "Zoë");
    Add("p2", "ZOË");
    Add("p3", "Straße");
    Add("p4", "STRASSE");
    Add("p5", "Ζωή");  // Greek
    Add("p6", "Дмитриев");
    Add("p7", "Łukasz");
    Add("p8", "");  // no last name
    // This reference points into the vector, so it is taken after the last Add; another push_back
    // could move the elements and leave it dangling.
    Holder<ABPersonRef>& p1 = people_[0];
    ABRecordSetValue(p1.get(), kABEmailProperty,
                     MultiString({{kABEmailHomeLabel, "zoe@home.example"},
                                  {kABEmailWorkLabel, "zoe@work.example"}})
                         .get());
    // p2 has p1's home address, but under the work label, and its second label differs from the
    // home label in case. A search that ignored labels, or compared them without case, would find
    // p2 where only p1 is expected.
    ABRecordSetValue(people_[1].get(), kABEmailProperty,
                     MultiString({{kABEmailWorkLabel, "zoe@home.example"},
                                  {Text("_$!<home>!$_").get(), "other@home.example"}})
                         .get());
    std::vector<Str> fields;
    Holder<ABMutableMultiValueRef> addresses(ABMultiValueCreateMutable());
    ABMultiValueAdd(addresses.get(), Address("Rue A", "Genève", &fields).get(), kABAddressWorkLabel,
                    nullptr);
    // p3 and p4 get the same city, p3 under work and p4 under home, so only the label can tell
    // them apart.
    ABRecordSetValue(people_[2].get(), kABAddressProperty, addresses.get());
    Holder<ABMutableMultiValueRef> home(ABMultiValueCreateMutable());
    ABMultiValueAdd(home.get(), Address("Rue B", "Genève", &fields).get(), kABAddressHomeLabel,
                    nullptr);
    ABRecordSetValue(people_[3].get(), kABAddressProperty, home.get());
    // The group's name contains p1's last name, so a search that mixed groups with persons would
    // show up.
    group_ = NewGroup("Zoë's friends", book_.get());
  }
  // The handles are members and would otherwise live until the fixture is destroyed, which is
  // after the base class has torn down. Records go first, then their book.
  void TearDown() override {
    people_.clear();
    group_.reset();
    book_.reset();
    BookTest::TearDown();
  }
  void Add(const std::string& handle, const std::string& last) {
    people_.push_back(NewPerson(handle, last, book_.get()));
  }
  // Runs one search two ways, over the whole book and record by record, and returns the first
  // names the book search found. A null label or key leaves that part of the search open.
  Strings Find(CFStringRef property, CFStringRef label, CFStringRef key, const std::string& value,
               ABSearchComparison comparison) {
    Holder<ABSearchElementRef> element(
        ABPersonCreateSearchElement(property, label, key, Text(value).get(), comparison));
    Holder<CFArrayRef> found(ABCopyArrayOfMatchingRecords(book_.get(), element.get()));
    Strings names = FirstNames(found.get());
    // The book search and the one-record test agree.
    Strings one_by_one;
    // Only persons in people_ are tested here, and the two lists are compared in order. A test
    // that removes a person from the book must therefore erase it from people_ as well.
    for (const Holder<ABPersonRef>& person : people_) {
      if (ABSearchElementMatchesRecord(element.get(), person.get())) {
        one_by_one.push_back(ValueText(person.get(), kABFirstNameProperty));
      }
    }
    // A mismatch is recorded without stopping, so the caller still compares the book's result with
    // its own expectation.
    EXPECT_EQ(names, one_by_one) << value << " comparison " << comparison;
    return names;
  }
  Strings Last(const std::string& value, ABSearchComparison comparison) {
    return Find(kABLastNameProperty, nullptr, nullptr, value, comparison);
  }

  Holder<ABAddressBookRef> book_;
  std::vector<Holder<ABPersonRef>> people_;
  Holder<ABGroupRef> group_;
};

TEST_F(SearchTest, ComparisonsOnLastNames) {
  struct Case {
    const char* value;
    ABSearchComparison comparison;
    Strings expected;
  };
  // Order follows character codes, not an alphabet: Ł (U+0141) lies above Z (U+005A), so p7 counts
  // as greater than "Z", as do the Greek and Cyrillic names. p8 is in neither ordering result,
  // since a missing value has no order, yet it is in the negated text results. Case-sensitive "SS"
  // is found only in p4, while the folded search finds p3 too. The date and bit comparisons match
  // nobody on text, not even the negated interval.
  const Case cases[] = {
      {"Zoë", kABEqual, {"p1"}},
      {"zoë", kABEqual, {}},
      {"zoë", kABEqualCaseInsensitive, {"p1", "p2"}},
      {"Zoe", kABEqualCaseInsensitive, {}},                // folding is no accent stripping
      {"strasse", kABEqualCaseInsensitive, {"p3", "p4"}},  // ß folds to ss
      {"ζωή", kABEqualCaseInsensitive, {"p5"}},
      {"ΖΩΉ", kABEqualCaseInsensitive, {"p5"}},
      {"дмитр", kABPrefixMatchCaseInsensitive, {"p6"}},
      {"Дмитр", kABPrefixMatch, {"p6"}},
      {"дмитр", kABPrefixMatch, {}},
      {"итрие", kABContainsSubStringCaseInsensitive, {"p6"}},
      {"Ë", kABContainsSubStringCaseInsensitive, {"p1", "p2"}},
      {"Ë", kABContainsSubString, {"p2"}},
      {"SS", kABContainsSubStringCaseInsensitive, {"p3", "p4"}},
      {"łUK", kABPrefixMatchCaseInsensitive, {"p7"}},
      {"asz", kABSuffixMatch, {"p7"}},
      {"ASZ", kABSuffixMatchCaseInsensitive, {"p7"}},
      {"", kABContainsSubStringCaseInsensitive, {"p1", "p2", "p3", "p4", "p5", "p6", "p7"}},
      {"Zoë", kABNotEqual, {"p2", "p3", "p4", "p5", "p6", "p7", "p8"}},
      {"zoë", kABNotEqualCaseInsensitive, {"p3", "p4", "p5", "p6", "p7", "p8"}},
      {"ss", kABDoesNotContainSubStringCaseInsensitive, {"p1", "p2", "p5", "p6", "p7", "p8"}},
      {"SS", kABDoesNotContainSubString, {"p1", "p2", "p3", "p5", "p6", "p7", "p8"}},
      {"T", kABLessThan, {"p3", "p4"}},
      {"Z", kABGreaterThanOrEqual, {"p1", "p2", "p5", "p6", "p7"}},
      {"Zoë", kABWithinIntervalAroundToday, {}},
      {"Zoë", kABNotWithinIntervalFromTodayYearless, {}},
      {"Zoë", kABBitsInBitFieldMatch, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Last(c.value, c.comparison), c.expected) << c.value << " " << c.comparison;
  }
}

// NotEqual selects exactly the persons Equal does not, those without the value included.
TEST_F(SearchTest, NotEqualIsTheExactComplement) {
  for (const char* value : {"Zoë", "ZOË", "nobody", "", "Straße"}) {
    for (auto [positive, negative] :
         {std::pair{kABEqual, kABNotEqual},
          std::pair{kABEqualCaseInsensitive, kABNotEqualCaseInsensitive}}) {
      Strings yes = Last(value, positive);
      Strings no = Last(value, negative);
      // Joining the two results without removing duplicates checks both directions: a person in
      // neither list would be missing, and one in both would appear twice. For "Zoë", p1 comes
      // from the first list and the other seven from the second.
      Strings all = yes;
      all.insert(all.end(), no.begin(), no.end());
      std::sort(all.begin(), all.end());
      EXPECT_EQ(all, (Strings{"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8"})) << value;
    }
  }
}

TEST_F(SearchTest, LabelsAndKeysNarrowTheSearch) {
  EXPECT_EQ(Find(kABEmailProperty, kABEmailHomeLabel, nullptr, "zoe@home.example", kABEqual),
            Strings{"p1"})
      << "p2 has that address as work, and a label differing in case";
  EXPECT_EQ(
      Find(kABEmailProperty, kABEmailWorkLabel, nullptr, "zoe", kABPrefixMatchCaseInsensitive),
      (Strings{"p1", "p2"}));
  // Without a label every entry counts, so p2 is found through the entry whose label the home
  // search passed over.
  EXPECT_EQ(Find(kABEmailProperty, nullptr, nullptr, "other@home.example", kABEqual),
            Strings{"p2"});
  EXPECT_EQ(Find(kABAddressProperty, kABAddressHomeLabel, kABAddressCityKey, "genève",
                 kABEqualCaseInsensitive),
            Strings{"p4"});
  EXPECT_EQ(Find(kABAddressProperty, kABAddressWorkLabel, kABAddressCityKey, "GENÈVE",
                 kABEqualCaseInsensitive),
            Strings{"p3"});
  EXPECT_EQ(Find(kABAddressProperty, kABAddressWorkLabel, kABAddressZIPKey, "",
                 kABContainsSubStringCaseInsensitive),
            Strings{});
  // The test does not choose identifiers, so it reads p6's from the record and searches for that.
  Holder<CFStringRef> uid(ABRecordCopyUniqueId(people_[5].get()));
  EXPECT_EQ(Find(kABUIDProperty, nullptr, nullptr, TextOf(uid.get()), kABEqual), Strings{"p6"});
}

TEST_F(SearchTest, PersonsAndGroupsAreSearchedApart) {
  Holder<ABSearchElementRef> groups(
      ABGroupCreateSearchElement(kABGroupNameProperty, nullptr, nullptr, Text("zoë").get(),
                                 kABContainsSubStringCaseInsensitive));
  Holder<CFArrayRef> found(ABCopyArrayOfMatchingRecords(book_.get(), groups.get()));
  // Stops the test here on a wrong count, because the next line reads element 0.
  ASSERT_EQ(CFArrayGetCount(found.get()), 1);
  // Compares pointers: the search must return the very record object the test holds, not another
  // one for the same group.
  EXPECT_EQ(CFArrayGetValueAtIndex(found.get(), 0), group_.get());
  EXPECT_FALSE(ABSearchElementMatchesRecord(groups.get(), people_[0].get()));

  // "Not equal to x" would hold for every person too if the element's record kind were ignored,
  // which makes it the stricter check.
  Holder<ABSearchElementRef> not_group(ABGroupCreateSearchElement(
      kABGroupNameProperty, nullptr, nullptr, Text("x").get(), kABNotEqual));
  Holder<CFArrayRef> others(ABCopyArrayOfMatchingRecords(book_.get(), not_group.get()));
  EXPECT_EQ(CFArrayGetCount(others.get()), 1) << "only groups, never persons";

  Holder<ABSearchElementRef> persons(ABPersonCreateSearchElement(
      kABLastNameProperty, nullptr, nullptr, Text("x").get(), kABNotEqual));
  EXPECT_FALSE(ABSearchElementMatchesRecord(persons.get(), group_.get()));
  Holder<CFArrayRef> everyone(ABCopyArrayOfMatchingRecords(book_.get(), persons.get()));
  EXPECT_EQ(CFArrayGetCount(everyone.get()), 8);
}

TEST_F(SearchTest, ElementsThatCannotMatch) {
  // A null value makes the element match nothing, even with NotEqual, which would otherwise select
  // everyone.
  Holder<ABSearchElementRef> no_value(
      ABPersonCreateSearchElement(kABLastNameProperty, nullptr, nullptr, nullptr, kABNotEqual));
  Holder<CFArrayRef> none(ABCopyArrayOfMatchingRecords(book_.get(), no_value.get()));
  ASSERT_TRUE(none) << "an empty array, not null";
  EXPECT_EQ(CFArrayGetCount(none.get()), 0);
  EXPECT_FALSE(ABSearchElementMatchesRecord(no_value.get(), people_[0].get()));
  // A group property in a person element also matches nobody; it is not treated as a value that
  // each person lacks.
  Holder<ABSearchElementRef> group_property(ABPersonCreateSearchElement(
      kABGroupNameProperty, nullptr, nullptr, Text("x").get(), kABNotEqual));
  Holder<CFArrayRef> none2(ABCopyArrayOfMatchingRecords(book_.get(), group_property.get()));
  EXPECT_EQ(CFArrayGetCount(none2.get()), 0);
  Holder<CFArrayRef> null_element(ABCopyArrayOfMatchingRecords(book_.get(), nullptr));
  EXPECT_EQ(CFArrayGetCount(null_element.get()), 0);
  EXPECT_FALSE(ABSearchElementMatchesRecord(nullptr, people_[0].get()));
}

// The index built for one search must see changes made before the next.
TEST_F(SearchTest, SearchesSeeChangesAfterAnIndexWasBuilt) {
  EXPECT_EQ(Last("zoë", kABEqualCaseInsensitive), (Strings{"p1", "p2"}));
  // p7 changes from "Łukasz" to a spelling that folds to the searched text, so stale index data
  // would leave it out.
  ABRecordSetValue(people_[6].get(), kABLastNameProperty, Text("zoË").get());
  EXPECT_EQ(Last("zoë", kABEqualCaseInsensitive), (Strings{"p1", "p2", "p7"}));
  ABRemoveRecord(book_.get(), people_[0].get());
  // Keeps people_ in step with the book for Find's record-by-record pass. Positions shift by one:
  // people_[0] is now p2.
  people_.erase(people_.begin());
  EXPECT_EQ(Last("ZO", kABPrefixMatchCaseInsensitive), (Strings{"p2", "p7"}));
  Add("p9", "Zoo");
  EXPECT_EQ(Last("zo", kABContainsSubStringCaseInsensitive), (Strings{"p2", "p7", "p9"}));
  // Repeats the last search after a save, which must neither lose the pending changes nor bring p1
  // back.
  ASSERT_TRUE(ABSave(book_.get()));
  EXPECT_EQ(Last("zo", kABContainsSubStringCaseInsensitive), (Strings{"p2", "p7", "p9"}));
}

}  // namespace
}  // namespace store_test
