// Search elements over a small book with accented and non-Latin names.
#include <algorithm>
#include <random>
#include <set>

#include "store/cf/cf_types.h"
#include "tests/store/engine/book_testutil.h"

namespace store_test {
namespace {

using Strings = std::vector<std::string>;

// Holds an open book of eight persons and one group. The tests mostly go through Find or Last,
// which run each search twice, once over the book and once person by person over people_, and
// compare the answers. For that, people_ must list the same persons in the same order as the book,
// so a test that adds or removes a person has to change both.
class SearchTest : public BookTest {
 protected:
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
    // A reference into the vector is valid only until the vector grows, so no call to Add may come
    // between this line and its last use.
    Holder<ABPersonRef>& p1 = people_[0];
    ABRecordSetValue(p1.get(), kABEmailProperty,
                     MultiString({{kABEmailHomeLabel, "zoe@home.example"},
                                  {kABEmailWorkLabel, "zoe@work.example"}})
                         .get());
    // p2 has p1's home address under the work label, so a search for that address as home must
    // look at the label to tell the two apart.
    ABRecordSetValue(people_[1].get(), kABEmailProperty,
                     MultiString({{kABEmailWorkLabel, "zoe@home.example"},
                                  {Text("_$!<home>!$_").get(), "other@home.example"}})
                         .get());
    // Owns the strings of both addresses. It is declared before the lists and so outlives them
    // while the records take their values.
    std::vector<Str> fields;
    Holder<ABMutableMultiValueRef> addresses(ABMultiValueCreateMutable());
    ABMultiValueAdd(addresses.get(), Address("Rue A", "Genève", &fields).get(), kABAddressWorkLabel,
                    nullptr);
    // p3 and p4 live in the same city, one under the work label and one under the home label, so a
    // search by city has to combine label and key.
    ABRecordSetValue(people_[2].get(), kABAddressProperty, addresses.get());
    Holder<ABMutableMultiValueRef> home(ABMultiValueCreateMutable());
    ABMultiValueAdd(home.get(), Address("Rue B", "Genève", &fields).get(), kABAddressHomeLabel,
                    nullptr);
    ABRecordSetValue(people_[3].get(), kABAddressProperty, home.get());
    // The group's name contains a person's last name, so a search that mixed persons and groups
    // would show it.
    group_ = NewGroup("Zoë's friends", book_.get());
  }
  // Lets go of the persons and the group first, then the book, and only then runs the base class's
  // part, the reverse of SetUp. Left to the destructors, these members would still be alive while
  // BookTest::TearDown runs.
  void TearDown() override {
    people_.clear();
    group_.reset();
    book_.reset();
    BookTest::TearDown();
  }
  // Takes the fixture's persons out of the book, for a test with persons of its own.
  void StartOver() {
    // The removal needs the references in people_, so the vector is cleared only afterwards. The
    // group stays in the book.
    for (const Holder<ABPersonRef>& person : people_) ABRemoveRecord(book_.get(), person.get());
    people_.clear();
  }
  // Appends to the book and to people_ together, which keeps the two in the same order for Find.
  // The handle becomes the first name, and the last name is what the searches look at.
  void Add(const std::string& handle, const std::string& last) {
    people_.push_back(NewPerson(handle, last, book_.get()));
  }
  // Returns the first names of the persons found, in the order of the result array. A disagreement
  // with the one-by-one pass is reported with EXPECT, since a fatal assertion cannot be used in a
  // function that returns a value.
  Strings Find(CFStringRef property, CFStringRef label, CFStringRef key, const std::string& value,
               ABSearchComparison comparison) {
    Holder<ABSearchElementRef> element(
        ABPersonCreateSearchElement(property, label, key, Text(value).get(), comparison));
    Holder<CFArrayRef> found(ABCopyArrayOfMatchingRecords(book_.get(), element.get()));
    Strings names = FirstNames(found.get());
    // The book search and the one-record test agree.
    Strings one_by_one;
    for (const Holder<ABPersonRef>& person : people_) {
      if (ABSearchElementMatchesRecord(element.get(), person.get())) {
        one_by_one.push_back(ValueText(person.get(), kABFirstNameProperty));
      }
    }
    // Compares sequences, not sets: a result with the right persons in another order fails too.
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

// The ordering rows show no dictionary order: "Łukasz" counts as greater than "Z", along with the
// Greek and Cyrillic names. p8, who has no last name, is in neither ordering result but is in the
// results of the negative string comparisons.
TEST_F(SearchTest, ComparisonsOnLastNames) {
  struct Case {
    const char* value;
    ABSearchComparison comparison;
    Strings expected;
  };
  // The last three rows use comparisons for dates and bit fields. On a string they select nobody,
  // and that includes the negative one, which does not fall back to matching everyone as
  // kABNotEqual would.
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
  // "nobody" equals no last name, so there the negative search alone has to return all eight
  // persons.
  for (const char* value : {"Zoë", "ZOË", "nobody", "", "Straße"}) {
    for (auto [positive, negative] :
         {std::pair{kABEqual, kABNotEqual},
          std::pair{kABEqualCaseInsensitive, kABNotEqualCaseInsensitive}}) {
      Strings yes = Last(value, positive);
      Strings no = Last(value, negative);
      // Joining the two results and sorting them checks both halves at once: a person in both
      // would appear twice, and one in neither would be absent. For "Zoë" with kABEqual, p1 comes
      // from the first list and p2 to p8 from the second.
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
  // Without a label every entry is looked at, so the address under p2's unusual label is found.
  EXPECT_EQ(Find(kABEmailProperty, nullptr, nullptr, "other@home.example", kABEqual),
            Strings{"p2"});
  EXPECT_EQ(Find(kABAddressProperty, kABAddressHomeLabel, kABAddressCityKey, "genève",
                 kABEqualCaseInsensitive),
            Strings{"p4"});
  EXPECT_EQ(Find(kABAddressProperty, kABAddressWorkLabel, kABAddressCityKey, "GENÈVE",
                 kABEqualCaseInsensitive),
            Strings{"p3"});
  // p3's work address was made from a street and a city. A key the address lacks is no match.
  EXPECT_EQ(Find(kABAddressProperty, kABAddressWorkLabel, kABAddressZIPKey, "",
                 kABContainsSubStringCaseInsensitive),
            Strings{});
  // Index 5 is p6. The identifier can be searched like a stored property although it cannot be
  // set.
  Holder<CFStringRef> uid(ABRecordCopyUniqueId(people_[5].get()));
  EXPECT_EQ(Find(kABUIDProperty, nullptr, nullptr, TextOf(uid.get()), kABEqual), Strings{"p6"});
}

TEST_F(SearchTest, PersonsAndGroupsAreSearchedApart) {
  Holder<ABSearchElementRef> groups(
      ABGroupCreateSearchElement(kABGroupNameProperty, nullptr, nullptr, Text("zoë").get(),
                                 kABContainsSubStringCaseInsensitive));
  Holder<CFArrayRef> found(ABCopyArrayOfMatchingRecords(book_.get(), groups.get()));
  ASSERT_EQ(CFArrayGetCount(found.get()), 1);
  // Pointer equality: the search returns the very record object the test holds, not a copy of it.
  EXPECT_EQ(CFArrayGetValueAtIndex(found.get(), 0), group_.get());
  // p1's last name would fit the text, but an element made for groups does not match a person.
  EXPECT_FALSE(ABSearchElementMatchesRecord(groups.get(), people_[0].get()));

  // A negative comparison is the hard case, since persons have no group name and would all count
  // as not equal if they were considered.
  Holder<ABSearchElementRef> not_group(ABGroupCreateSearchElement(
      kABGroupNameProperty, nullptr, nullptr, Text("x").get(), kABNotEqual));
  Holder<CFArrayRef> others(ABCopyArrayOfMatchingRecords(book_.get(), not_group.get()));
  EXPECT_EQ(CFArrayGetCount(others.get()), 1) << "only groups, never persons";

  Holder<ABSearchElementRef> persons(ABPersonCreateSearchElement(
      kABLastNameProperty, nullptr, nullptr, Text("x").get(), kABNotEqual));
  EXPECT_FALSE(ABSearchElementMatchesRecord(persons.get(), group_.get()));
  Holder<CFArrayRef> everyone(ABCopyArrayOfMatchingRecords(book_.get(), persons.get()));
  // All eight, p8 among them: a missing last name is not equal to "x".
  EXPECT_EQ(CFArrayGetCount(everyone.get()), 8);
}

TEST_F(SearchTest, ElementsThatCannotMatch) {
  // kABNotEqual matches the widest range of records, so finding nobody with it shows that a null
  // value rules out any match.
  Holder<ABSearchElementRef> no_value(
      ABPersonCreateSearchElement(kABLastNameProperty, nullptr, nullptr, nullptr, kABNotEqual));
  Holder<CFArrayRef> none(ABCopyArrayOfMatchingRecords(book_.get(), no_value.get()));
  // The count below must not be asked of a null array, so this check is fatal.
  ASSERT_TRUE(none) << "an empty array, not null";
  EXPECT_EQ(CFArrayGetCount(none.get()), 0);
  EXPECT_FALSE(ABSearchElementMatchesRecord(no_value.get(), people_[0].get()));
  // A group property in a person element is not treated as a value that persons lack, which would
  // make kABNotEqual select everyone.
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
  // Makes the first search before any change, so the later ones run against an index that already
  // exists.
  EXPECT_EQ(Last("zoë", kABEqualCaseInsensitive), (Strings{"p1", "p2"}));
  // Index 6 is p7, so "Łukasz" becomes "zoË", which folds to "zoë" and joins the result.
  ABRecordSetValue(people_[6].get(), kABLastNameProperty, Text("zoË").get());
  EXPECT_EQ(Last("zoë", kABEqualCaseInsensitive), (Strings{"p1", "p2", "p7"}));
  ABRemoveRecord(book_.get(), people_[0].get());
  // Kept in step with the removal from the book, or the one-by-one pass in Find would still report
  // p1. The later persons move down one index.
  people_.erase(people_.begin());
  EXPECT_EQ(Last("ZO", kABPrefixMatchCaseInsensitive), (Strings{"p2", "p7"}));
  Add("p9", "Zoo");
  EXPECT_EQ(Last("zo", kABContainsSubStringCaseInsensitive), (Strings{"p2", "p7", "p9"}));
  // Saving changes no value, so the same search must give the same persons before and after it.
  ASSERT_TRUE(ABSave(book_.get()));
  EXPECT_EQ(Last("zo", kABContainsSubStringCaseInsensitive), (Strings{"p2", "p7", "p9"}));
}

// Folding as ICU's default does it, the same through the index and record by record: ß and
// ẞ fold to ss, final sigma to sigma, İ to i and a combining dot, dotless ı stays itself.
TEST_F(SearchTest, FoldingOfTheIndexMatchesTheOneByOneSearch) {
  StartOver();
  // The position in this array is the number in the handle, so "İzmir" is n6 and "田中" is n10. The
  // results follow book order and not text order, which is why n10 comes after n9.
  const char* names[] = {"Straße", "STRASSE", "GROẞ",  "Σίσυφος",  "ΣΊΣΥΦΟΣ", "σίσυφοσ",
                         "İzmir",  "IZMIR",   "ızmir", "山田太郎", "田中",    "Ğüçlü"};
  for (size_t i = 0; i < std::size(names); ++i) Add("n" + std::to_string(i), names[i]);
  struct Case {
    const char* value;
    ABSearchComparison comparison;
    Strings expected;
  };
  // Both the name and the search text are folded before they are compared. "GROẞ" becomes "gross",
  // so "SS", folded to "ss", finds n2 as well as n0 and n1. "ZMIR" finds all three spellings n6 to
  // n8, as they differ only before the z, while "izmir" equals n7 alone.
  const Case cases[] = {
      {"strasse", kABEqualCaseInsensitive, {"n0", "n1"}},
      {"STRAẞE", kABEqualCaseInsensitive, {"n0", "n1"}},
      {"gross", kABEqualCaseInsensitive, {"n2"}},
      {"SS", kABContainsSubStringCaseInsensitive, {"n0", "n1", "n2"}},
      {"σίσυφοσ", kABEqualCaseInsensitive, {"n3", "n4", "n5"}},  // ς and Σ fold to σ
      {"ΣΙΣ", kABPrefixMatchCaseInsensitive, {}},                // Ί keeps its accent
      {"ΣΊΣ", kABPrefixMatchCaseInsensitive, {"n3", "n4", "n5"}},
      {"ΦΟς", kABContainsSubStringCaseInsensitive, {"n3", "n4", "n5"}},
      {"izmir", kABEqualCaseInsensitive, {"n7"}},  // İ folds to i and U+0307
      {"i\u0307z", kABPrefixMatchCaseInsensitive, {"n6"}},
      {"ızmir", kABEqualCaseInsensitive, {"n8"}},
      {"ZMIR", kABContainsSubStringCaseInsensitive, {"n6", "n7", "n8"}},
      {"田", kABContainsSubStringCaseInsensitive, {"n9", "n10"}},
      {"山田", kABPrefixMatchCaseInsensitive, {"n9"}},
      {"ĞÜÇ", kABPrefixMatchCaseInsensitive, {"n11"}},
      {"田中",
       kABNotEqualCaseInsensitive,
       {"n0", "n1", "n2", "n3", "n4", "n5", "n6", "n7", "n8", "n9", "n11"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Last(c.value, c.comparison), c.expected) << c.value << " " << c.comparison;
  }
}

// A value with a zero character of its own: the index ends its entries with a 0 byte, and
// must neither cut the value there nor let a match run across it.
TEST_F(SearchTest, ValuesWithAZeroCharacter) {
  StartOver();
  // The length is given because a string built from the bare literal would end at the zero
  // character and hold just "ab".
  Add("z1", std::string("ab\0cd", 5));
  Add("z2", "abcd");
  Add("z3", "cd");
  EXPECT_EQ(Last("cd", kABContainsSubStringCaseInsensitive), (Strings{"z1", "z2", "z3"}));
  // In z1 the zero stands between b and c, so only z2 has the two side by side.
  EXPECT_EQ(Last("bc", kABContainsSubStringCaseInsensitive), (Strings{"z2"}));
  EXPECT_EQ(Last("AB", kABPrefixMatchCaseInsensitive), (Strings{"z1", "z2"}));
  // Were z1 cut at its zero, it would equal "ab" and turn up here.
  EXPECT_EQ(Last("ab", kABEqualCaseInsensitive), Strings{});
  EXPECT_EQ(Last(std::string("AB\0CD", 5), kABEqualCaseInsensitive), Strings{"z1"});
  // The zero in the search text counts as a character like any other and has to match the one
  // inside z1.
  EXPECT_EQ(Last(std::string("b\0c", 3), kABContainsSubStringCaseInsensitive), Strings{"z1"});
}

// Random changes to a book whose indexes are built, each followed by searches that must
// give what comparing record by record gives: values set and removed, persons added and
// removed, saves, and saves of another book on the same file read in. Enough changes to
// make the indexes build themselves again, and to make them stop keeping track, with each
// scan of substrings.
class SearchIndexTest : public BookTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The choice of scan is made by a free function and not kept in the fixture, so it has to be put
  // back for the tests that follow. TearDown also runs after a fatal assertion, which a reset at
  // the end of the test body would not.
  void TearDown() override {
    store::UsePortableSearchScanForTesting(false);
    BookTest::TearDown();
  }
};

TEST_P(SearchIndexTest, IndexedSearchesAgreeWithOneByOneMatching) {
  // Chosen before the book is opened, so every search of the run uses the same scan.
  store::UsePortableSearchScanForTesting(GetParam());
  // The values overlap on purpose: several fold to the same text, some are parts or prefixes of
  // others, and "aaaa" and "abab" contain a search text at more than one place, where a person
  // must still be found just once.
  const std::vector<std::string> values = {
      "Straße", "STRASSE", "strasse", "GROẞ",     "Σίσυφος", "ΣΊΣΥΦΟΣ",
      "İzmir",  "ızmir",   "IZMIR",   "山田",     "田中",    "山田太郎",
      "Zoë",    "ZOË",     "zoe",     "",         "aaaa",    "abab",
      "ab",     "Łukasz",  "Smith",   "SMITHSON", "Berber",  std::string("ab\0cd", 5)};
  const std::vector<std::string> needles = {"ss",    "ẞ",  "straße", "σ",   "ς",  "i", "İ", "ı",
                                            "izmir", "山", "田中",   "zoë", "ZO", "",  "a", "aa",
                                            "ab",    "ba", "smith",  "ber", "CD", "Łu"};
  const ABSearchComparison comparisons[] = {
      kABEqualCaseInsensitive, kABPrefixMatchCaseInsensitive, kABContainsSubStringCaseInsensitive,
      kABNotEqualCaseInsensitive, kABDoesNotContainSubStringCaseInsensitive};
  // The seed is fixed and the generator's output is set by the C++ standard, so a failure at a
  // given step comes back on the next run. Adding or removing a single draw changes everything
  // after it.
  std::mt19937 random(20261222);
  // Works for vectors and arrays alike and returns a copy of the element.
  auto pick = [&](const auto& list) { return list[random() % std::size(list)]; };

  Holder<ABAddressBookRef> book = OpenBook();
  Holder<ABAddressBookRef> other = OpenBook();
  // Keeps a reference to each person the test creates, in either book. Declared after the books,
  // it is destroyed before them.
  std::vector<Holder<ABPersonRef>> made;
  // Gives a person one last name and three e-mail values, which may repeat. Two are under the home
  // label, so either can make the person match, and the one under work must be passed over by the
  // searches below.
  auto set_values = [&](ABPersonRef person) {
    ABRecordSetValue(person, kABLastNameProperty, Text(pick(values)).get());
    ABRecordSetValue(person, kABEmailProperty,
                     MultiString({{kABEmailWorkLabel, pick(values)},
                                  {kABEmailHomeLabel, pick(values)},
                                  {kABEmailHomeLabel, pick(values)}})
                         .get());
  };
  for (int i = 0; i < 150; ++i) {
    made.push_back(NewPerson("p" + std::to_string(i), "", book.get()));
    set_values(made.back().get());
  }
  // Writes the persons to the file, so that the second book can find them there.
  ASSERT_TRUE(ABSave(book.get()));

  // Runs six random searches and compares each with a pass over all people. It fetches its own
  // list of people, so it sees what the step before it added, removed or read in.
  auto check = [&](int step) {
    Holder<CFArrayRef> all(ABCopyArrayOfAllPeople(book.get()));
    for (int n = 0; n < 6; ++n) {
      // Odd rounds search e-mail and even ones last names, three of each. The e-mail rounds ask
      // for the home label only.
      const bool email = n % 2 == 1;
      std::string needle = pick(needles);
      ABSearchComparison comparison = pick(comparisons);
      Holder<ABSearchElementRef> element(ABPersonCreateSearchElement(
          email ? kABEmailProperty : kABLastNameProperty, email ? kABEmailHomeLabel : nullptr,
          nullptr, Text(needle).get(), comparison));
      Holder<CFArrayRef> found(ABCopyArrayOfMatchingRecords(book.get(), element.get()));
      std::vector<const void*> expected, got;
      for (CFIndex i = 0; i < CFArrayGetCount(all.get()); ++i) {
        if (ABSearchElementMatchesRecord(element.get(), CFArrayGetValueAtIndex(all.get(), i))) {
          expected.push_back(CFArrayGetValueAtIndex(all.get(), i));
        }
      }
      for (CFIndex i = 0; i < CFArrayGetCount(found.get()); ++i) {
        got.push_back(CFArrayGetValueAtIndex(found.get(), i));
      }
      // Compares record pointers in order, so a duplicate, a gap or a different order fails. A
      // failed ASSERT leaves just this lambda, and the steps after it still run.
      ASSERT_EQ(got, expected) << "step " << step << (email ? " e-mail " : " last name ") << needle
                               << " comparison " << comparison;
    }
  };
  // Searches once before the first change, so the indexes exist when the changes begin. The -1
  // marks this round in a failure message.
  check(-1);
  for (int step = 0; step < 600; ++step) {
    // Fetched again for each step, since the step before may have added or removed persons.
    Holder<CFArrayRef> all(ABCopyArrayOfAllPeople(book.get()));
    auto any_person = [&]() {
      return AsPerson(CFArrayGetValueAtIndex(all.get(), random() % CFArrayGetCount(all.get())));
    };
    if (step == 300) {
      // Many changes between two searches: past what the indexes keep track of.
      for (int k = 0; k < 200; ++k) set_values(any_person());
    }
    // Two of the eight outcomes change a last name alone, which makes that the most frequent
    // change.
    switch (random() % 8) {
      case 0:
      case 1:
        ABRecordSetValue(any_person(), kABLastNameProperty, Text(pick(values)).get());
        break;
      case 2:
        set_values(any_person());
        break;
      case 3:
        // The property may already be gone from an earlier step. Such a removal changes nothing,
        // and the searches must still agree.
        ABRecordRemoveValue(any_person(), random() % 2 ? kABLastNameProperty : kABEmailProperty);
        break;
      case 4:
        // Keeps at least 20 persons in the book. With an empty list any_person would take a
        // remainder by zero.
        if (CFArrayGetCount(all.get()) > 20) ABRemoveRecord(book.get(), any_person());
        break;
      case 5:
        // The new person has a last name but no e-mail yet, so the negative e-mail searches meet
        // records without any value.
        made.push_back(NewPerson("n" + std::to_string(step), pick(values), book.get()));
        break;
      case 6:
        ASSERT_TRUE(ABSave(book.get()));
        break;
      case 7: {
        // Another book changes a record, or adds one, and saves; this book reads it in.
        Holder<CFArrayRef> theirs(ABCopyArrayOfAllPeople(other.get()));
        // The count is tested first, so an empty list leads to the add branch and the remainder
        // below is not taken by zero. Otherwise about two draws in three change a person and the
        // rest add one.
        if (CFArrayGetCount(theirs.get()) > 0 && random() % 3 != 0) {
          set_values(AsPerson(
              CFArrayGetValueAtIndex(theirs.get(), random() % CFArrayGetCount(theirs.get()))));
        } else {
          made.push_back(NewPerson("o" + std::to_string(step), pick(values), other.get()));
        }
        // This book may still have unsaved changes of its own at this point, so the records read
        // in meet an index that is already tracking local changes.
        ASSERT_TRUE(ABSave(other.get()));
        break;
      }
    }
    check(step);
  }
}

// Runs the whole sequence once for each scan, from the same seed. The parameter is passed to
// UsePortableSearchScanForTesting, and the name generator makes a failure say which scan it came
// from.
INSTANTIATE_TEST_SUITE_P(Scans, SearchIndexTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Portable" : "Fastest"; });

}  // namespace
}  // namespace store_test
