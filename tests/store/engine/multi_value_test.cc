// Multi-values: entries, identifiers, labels and the limits of their indexes.
#include "store/book_tools.h"
#include "store/cf/cf_types.h"
#include "tests/store/engine/book_testutil.h"

namespace store_test {
namespace {

// Exercises the labelled lists that hold a person's phones and e-mail addresses, first alone and
// then stored in a record. The tests build a list, copy or change it, and follow entries by
// identifier rather than by index, since an index shifts when entries are inserted or removed. The
// later tests put lists into a person, read them back and update one person from another. The base
// fixture supplies the book and checks that no object made in a test stays alive, so each copied
// value goes into a holder.
class MultiValueTest : public BookTest {};

// Takes ownership of the copied identifier and returns its text, so that identifiers of different
// lists can be compared as plain strings after the lists have changed.
std::string IdAt(ABMultiValueRef multi, CFIndex index) {
  Holder<CFStringRef> id(ABMultiValueCopyIdentifierAtIndex(multi, index));
  return TextOf(id.get());
}

TEST_F(MultiValueTest, EntriesInOrderWithOptionalLabels) {
  Holder<ABMutableMultiValueRef> multi(ABMultiValueCreateMutable());
  Holder<CFStringRef> first_id;
  CFStringRef out = nullptr;
  ASSERT_TRUE(ABMultiValueAdd(multi.get(), Text("a@x").get(), kABEmailHomeLabel, &out));
  // The identifier handed out through the last argument belongs to the caller; unless the holder
  // takes it over, it is still alive when the fixture counts objects.
  first_id.reset(out);
  ASSERT_TRUE(ABMultiValueAdd(multi.get(), Text("b@x").get(), nullptr, nullptr));
  // Inserting at 0 moves the others up: a@x goes from 0 to 1 and b@x from 1 to 2.
  ASSERT_TRUE(ABMultiValueInsert(multi.get(), Text("c@x").get(), kABEmailWorkLabel, 0, nullptr));
  EXPECT_EQ(ABMultiValueCount(multi.get()), 3u);
  Holder<CFTypeRef> v0(ABMultiValueCopyValueAtIndex(multi.get(), 0));
  Holder<CFTypeRef> v1(ABMultiValueCopyValueAtIndex(multi.get(), 1));
  EXPECT_EQ(TextOf(v0.get()), "c@x");
  EXPECT_EQ(TextOf(v1.get()), "a@x");
  Holder<CFStringRef> no_label(ABMultiValueCopyLabelAtIndex(multi.get(), 2));
  EXPECT_EQ(no_label.get(), nullptr);
  // The identifier was handed out when a@x stood at 0, and it still finds the entry at its new
  // place, 1.
  EXPECT_EQ(ABMultiValueIndexForIdentifier(multi.get(), first_id.get()), 1);
  EXPECT_EQ(ABMultiValuePropertyType(multi.get()), kABMultiStringProperty);

  // Out of range: null or false, never a crash.
  for (CFIndex bad : {CFIndex{-1}, CFIndex{3}, CFIndex{1000}}) {
    EXPECT_EQ(ABMultiValueCopyValueAtIndex(multi.get(), bad), nullptr);
    EXPECT_EQ(ABMultiValueCopyLabelAtIndex(multi.get(), bad), nullptr);
    EXPECT_EQ(ABMultiValueCopyIdentifierAtIndex(multi.get(), bad), nullptr);
    EXPECT_FALSE(ABMultiValueRemove(multi.get(), bad));
    EXPECT_FALSE(ABMultiValueReplaceValue(multi.get(), Text("z").get(), bad));
    EXPECT_FALSE(ABMultiValueReplaceLabel(multi.get(), kABHomeLabel, bad));
  }
  // With three entries, 4 lies beyond even the place just after the last one.
  EXPECT_FALSE(ABMultiValueInsert(multi.get(), Text("z").get(), nullptr, 4, nullptr));
  EXPECT_FALSE(ABMultiValueAdd(multi.get(), nullptr, kABHomeLabel, nullptr));
  EXPECT_EQ(ABMultiValueCount(nullptr), 0u);
  EXPECT_EQ(ABMultiValueIndexForIdentifier(multi.get(), Text("nope").get()), kCFNotFound);
}

TEST_F(MultiValueTest, IdentifiersSurviveCopiesRemovalsAndTheRecord) {
  Holder<ABMutableMultiValueRef> multi =
      MultiString({{kABPhoneHomeLabel, "1"}, {kABPhoneWorkLabel, "2"}, {kABPhoneMobileLabel, "3"}});
  std::string id_work = IdAt(multi.get(), 1);
  std::string id_mobile = IdAt(multi.get(), 2);
  EXPECT_NE(id_work, id_mobile);
  Holder<ABMutableMultiValueRef> copy(ABMultiValueCreateMutableCopy(multi.get()));
  EXPECT_EQ(IdAt(copy.get(), 1), id_work);
  // The work entry moves to 0 and the mobile one to 1 in the copy, each with its identifier. The
  // original list keeps its three entries, so the removed home identifier can still be read from
  // it below.
  ASSERT_TRUE(ABMultiValueRemove(copy.get(), 0));
  EXPECT_EQ(IdAt(copy.get(), 0), id_work);
  EXPECT_EQ(IdAt(copy.get(), 1), id_mobile);
  ASSERT_TRUE(ABMultiValueAdd(copy.get(), Text("4").get(), kABPhonePagerLabel, nullptr));
  std::string id_new = IdAt(copy.get(), 2);
  EXPECT_NE(id_new, id_work);
  EXPECT_NE(id_new, id_mobile);
  EXPECT_NE(id_new, IdAt(multi.get(), 0)) << "an identifier once used is not made again";
  ASSERT_TRUE(ABMultiValueReplaceValue(copy.get(), Text("22").get(), 0));
  EXPECT_EQ(IdAt(copy.get(), 0), id_work) << "replacing keeps the identifier";

  Holder<ABMultiValueRef> primary_set(ABMultiValueCreateMutableCopy(copy.get()));
  Holder<CFStringRef> mobile = Text(id_mobile);
  // The mobile entry stands at 1, so a list that lost its primary and fell back on its first entry
  // would fail the last check of this test.
  EXPECT_TRUE(ABMultiValueSetPrimaryIdentifier(
      const_cast<ABMutableMultiValueRef>(primary_set.get()), mobile.get()));
  // No entry has this identifier, so the call must fail and leave the mobile entry as primary.
  EXPECT_FALSE(ABMultiValueSetPrimaryIdentifier(
      const_cast<ABMutableMultiValueRef>(primary_set.get()), Text("77").get()));

  Holder<ABPersonRef> person(ABPersonCreate());
  ASSERT_TRUE(ABRecordSetValue(person.get(), kABPhoneProperty, primary_set.get()));
  Holder<ABMultiValueRef> stored(
      static_cast<ABMultiValueRef>(ABRecordCopyValue(person.get(), kABPhoneProperty)));
  EXPECT_EQ(IdAt(stored.get(), 0), id_work);
  EXPECT_EQ(IdAt(stored.get(), 1), id_mobile);
  Holder<CFStringRef> primary(ABMultiValueCopyPrimaryIdentifier(stored.get()));
  EXPECT_EQ(TextOf(primary.get()), id_mobile);
}

TEST_F(MultiValueTest, AddTakesAnyValueButTheRecordRefusesAMix) {
  Holder<ABMutableMultiValueRef> multi = MultiString({{kABHomeLabel, "x"}});
  Holder<CFDateRef> date(CFDateCreate(nullptr, 0));
  EXPECT_TRUE(ABMultiValueAdd(multi.get(), date.get(), kABWorkLabel, nullptr));
  // A string beside a date leaves the list without one common type. The list itself accepts that,
  // and the refusal comes when it is set on a record.
  EXPECT_EQ(ABMultiValuePropertyType(multi.get()), kABErrorInProperty);
  Holder<ABPersonRef> person(ABPersonCreate());
  EXPECT_FALSE(ABRecordSetValue(person.get(), kABEmailProperty, multi.get()));
  // An immutable copy takes no change.
  Holder<ABMultiValueRef> frozen(ABMultiValueCreateCopy(multi.get()));
  // The cast only satisfies the compiler; the object itself has to refuse the change, and the
  // count stays at the two entries copied.
  EXPECT_FALSE(ABMultiValueAdd(const_cast<ABMutableMultiValueRef>(frozen.get()), Text("y").get(),
                               nullptr, nullptr));
  EXPECT_EQ(ABMultiValueCount(frozen.get()), 2u);
}

// Updating a person from another (a card read back) renumbered every entry of a list that
// changed, and rewrote a list that differed in identifiers alone.
TEST_F(MultiValueTest, AnUpdateFromAnotherPersonKeepsTheIdentifiersOfEntriesThatStay) {
  Holder<ABAddressBookRef> book = OpenBook();
  Holder<ABPersonRef> person = NewPerson("Ann", "Lee", book.get());
  Holder<ABMutableMultiValueRef> phones =
      MultiString({{kABPhoneHomeLabel, "1"}, {kABPhoneWorkLabel, "2"}, {kABPhoneMobileLabel, "3"}});
  ASSERT_TRUE(ABRecordSetValue(person.get(), kABPhoneProperty, phones.get()));
  ASSERT_TRUE(ABSave(book.get()));
  // Asks the person again at each call, so that a list read after an update is not the one held
  // from before it.
  auto stored_phones = [&] {
    return Holder<ABMultiValueRef>(
        static_cast<ABMultiValueRef>(ABRecordCopyValue(person.get(), kABPhoneProperty)));
  };
  Holder<ABMultiValueRef> before = stored_phones();
  std::string id_home = IdAt(before.get(), 0), id_work = IdAt(before.get(), 1);
  std::vector<std::string> old_ids = {id_home, id_work, IdAt(before.get(), 2)};

  // From a card: the home number changed, the mobile gone, a main number new.
  Holder<ABPersonRef> from = NewPerson("Ann", "Lee");
  Holder<ABMutableMultiValueRef> wanted =
      MultiString({{kABPhoneHomeLabel, "11"}, {kABPhoneWorkLabel, "2"}, {kABPhoneMainLabel, "4"}});
  // The primary is named by an identifier of this list, which means nothing in the person's own
  // list. The update has to carry it over to the matching work entry there.
  ASSERT_TRUE(ABMultiValueSetPrimaryIdentifier(
      wanted.get(), Holder<CFStringRef>(ABMultiValueCopyIdentifierAtIndex(wanted.get(), 1)).get()));
  ASSERT_TRUE(ABRecordSetValue(from.get(), kABPhoneProperty, wanted.get()));
  ASSERT_TRUE(store::tools::UpdatePersonFrom(person.get(), from.get()));
  Holder<ABMultiValueRef> after = stored_phones();
  ASSERT_EQ(ABMultiValueCount(after.get()), 3u);
  EXPECT_EQ(TextOf(Holder<CFTypeRef>(ABMultiValueCopyValueAtIndex(after.get(), 0)).get()), "11");
  // The number went from 1 to 11 under the same label, so the entry counts as changed, not as new,
  // and keeps its identifier.
  EXPECT_EQ(IdAt(after.get(), 0), id_home);
  EXPECT_EQ(IdAt(after.get(), 1), id_work);
  // The main number is a new entry and may not take over an old identifier, not even that of the
  // mobile entry that has gone.
  for (const std::string& old : old_ids) EXPECT_NE(IdAt(after.get(), 2), old);
  Holder<CFStringRef> primary(ABMultiValueCopyPrimaryIdentifier(after.get()));
  EXPECT_EQ(TextOf(primary.get()), id_work);
  ASSERT_TRUE(ABSave(book.get()));

  // The same entries under the places of another card: nothing to write.
  std::string id_main = IdAt(after.get(), 2);
  Holder<ABPersonRef> again = NewPerson("Ann", "Lee");
  Holder<ABMutableMultiValueRef> same =
      MultiString({{kABPhoneHomeLabel, "11"}, {kABPhoneWorkLabel, "2"}, {kABPhoneMainLabel, "4"}});
  ASSERT_TRUE(ABMultiValueSetPrimaryIdentifier(
      same.get(), Holder<CFStringRef>(ABMultiValueCopyIdentifierAtIndex(same.get(), 1)).get()));
  ASSERT_TRUE(ABRecordSetValue(again.get(), kABPhoneProperty, same.get()));
  ASSERT_TRUE(store::tools::UpdatePersonFrom(person.get(), again.get()));
  // The save above left nothing pending, so an unsaved change here could come only from this
  // second update. Labels, values and the primary entry agree; identifiers that differ between the
  // two cards do not count as a change.
  EXPECT_FALSE(ABHasUnsavedChanges(book.get()));
  EXPECT_EQ(IdAt(stored_phones().get(), 2), id_main);
}

}  // namespace
}  // namespace store_test
