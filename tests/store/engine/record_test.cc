// Records: typed properties, refusals, copies, identifiers and dates.
#include <regex>

#include "store/cf/cf_types.h"
#include "store/engine/private_properties.h"
#include "tests/store/engine/book_testutil.h"

namespace store_test {
namespace {

// Gives these tests their own suite name on top of BookTest and adds no state. Each test body
// makes the records it needs, changes them through the record calls and reads the result back
// through those same calls, so what a caller can observe is checked and not how a record is
// stored.
class RecordTest : public BookTest {};

enum class Kind { kPerson, kGroup };

// One row of the table below. The property is held by address and read through the pointer when
// the row runs, and value is a selector for MakeValue, not the value itself.
struct SetCase {
  const char* what;
  Kind kind;
  const CFStringRef* property;
  int value;  // 0 string, 1 date, 2 number, 3 multi-string, 4 mixed multi, 5 empty multi, 6 null
  bool accepted;
};

// Returns a reference the caller owns, or null for a selector without a case, such as 6. The
// multi-value cases call release() so that the local Holder gives up its reference instead of
// dropping it on return; the caller must put the result in a Holder of its own.
CFTypeRef MakeValue(int value) {
  switch (value) {
    case 0:
      return CFStringCreateWithCString(nullptr, "x", kCFStringEncodingMacRoman);
    case 1:
      return CFDateCreate(nullptr, 1000.5);
    case 2: {
      int one = 1;
      return CFNumberCreate(nullptr, kCFNumberIntType, &one);
    }
    case 3: {
      Holder<ABMutableMultiValueRef> multi = MultiString({{kABPhoneHomeLabel, "1"}});
      return multi.release();
    }
    // A string entry followed by a date entry leaves the list without one common element type. The
    // table expects a phone property to refuse such a list even though its first entry alone would
    // be fine.
    case 4: {
      Holder<ABMutableMultiValueRef> multi = MultiString({{kABPhoneHomeLabel, "1"}});
      Holder<CFDateRef> date(CFDateCreate(nullptr, 1));
      ABMultiValueAdd(multi.get(), date.get(), kABPhoneWorkLabel, nullptr);
      return multi.release();
    }
    case 5:
      // With no entries there is no element type to compare, and the table expects a multi-string
      // property to accept the list.
      return ABMultiValueCreateMutable();
    default:
      return nullptr;
  }
}

TEST_F(RecordTest, SetValueAcceptsOnlyThePropertysKindAndType) {
  const SetCase cases[] = {
      {"string name", Kind::kPerson, &kABFirstNameProperty, 0, true},
      {"date as name", Kind::kPerson, &kABFirstNameProperty, 1, false},
      {"multi as name", Kind::kPerson, &kABFirstNameProperty, 3, false},
      {"null value", Kind::kPerson, &kABFirstNameProperty, 6, false},
      {"birthday date", Kind::kPerson, &kABBirthdayProperty, 1, true},
      {"birthday string", Kind::kPerson, &kABBirthdayProperty, 0, false},
      {"flags number", Kind::kPerson, &kABPersonFlags, 2, true},
      {"flags string", Kind::kPerson, &kABPersonFlags, 0, false},
      {"phones multi", Kind::kPerson, &kABPhoneProperty, 3, true},
      {"phones empty multi", Kind::kPerson, &kABPhoneProperty, 5, true},
      {"phones mixed multi", Kind::kPerson, &kABPhoneProperty, 4, false},
      {"phones single string", Kind::kPerson, &kABPhoneProperty, 0, false},
      {"addresses of strings", Kind::kPerson, &kABAddressProperty, 3, false},
      {"uid", Kind::kPerson, &kABUIDProperty, 0, false},
      {"creation date", Kind::kPerson, &kABCreationDateProperty, 1, false},
      {"modification date", Kind::kGroup, &kABModificationDateProperty, 1, false},
      {"group name on person", Kind::kPerson, &kABGroupNameProperty, 0, false},
      {"group name", Kind::kGroup, &kABGroupNameProperty, 0, true},
      {"first name on group", Kind::kGroup, &kABFirstNameProperty, 0, false},
      {"vCard extras", Kind::kPerson, &store::kVCardExtrasProperty, 0, true},
      {"vCard extras on group", Kind::kGroup, &store::kVCardExtrasProperty, 0, true},
      {"vCard extras as date", Kind::kGroup, &store::kVCardExtrasProperty, 1, false},
  };
  // Each row gets a fresh record, so a value found after a refused set could only have come from
  // that set. For "date as name", MakeValue(1) gives a date, the set must return false, and the
  // first name must still read as null.
  for (const SetCase& c : cases) {
    // The cast gives both arms of the conditional a common type, since the two create functions
    // return different reference types.
    Holder<ABRecordRef> record(c.kind == Kind::kPerson ? static_cast<ABRecordRef>(ABPersonCreate())
                                                       : ABGroupCreate());
    Holder<CFTypeRef> value(MakeValue(c.value));
    EXPECT_EQ(ABRecordSetValue(record.get(), *c.property, value.get()), c.accepted) << c.what;
    Holder<CFTypeRef> back(ABRecordCopyValue(record.get(), *c.property));
    if (c.accepted) {
      // CFEqual compares contents. Pointer equality would be the wrong test, because a record may
      // hand back a copy of what was set.
      EXPECT_TRUE(CFEqual(back.get(), value.get())) << c.what;
    } else if (*c.property != kABUIDProperty && *c.property != kABCreationDateProperty &&
               *c.property != kABModificationDateProperty) {
      // The identifier and the two dates are left out of this check because a record has them from
      // its creation, so they read as non-null although the set was refused.
      EXPECT_EQ(back.get(), nullptr) << c.what;
    }
  }
}

// A true result means the property may be removed from this kind of record, not that a value was
// there: the second removal of the first name returns true as well. False is kept for read-only
// properties, properties of the other record kind and a null record.
TEST_F(RecordTest, RemoveValueRefusesReadOnlyAndForeignProperties) {
  Holder<ABPersonRef> person = NewPerson("Ann", "Lee");
  Holder<ABGroupRef> group = NewGroup("Friends");
  EXPECT_TRUE(ABRecordRemoveValue(person.get(), kABFirstNameProperty));
  EXPECT_EQ(ValueText(person.get(), kABFirstNameProperty), "<null>");
  EXPECT_TRUE(ABRecordRemoveValue(person.get(), kABFirstNameProperty)) << "nothing set: true";
  // Removing one property must leave its neighbours alone.
  EXPECT_EQ(ValueText(person.get(), kABLastNameProperty), "Lee");
  EXPECT_FALSE(ABRecordRemoveValue(person.get(), kABUIDProperty));
  EXPECT_FALSE(ABRecordRemoveValue(person.get(), kABCreationDateProperty));
  EXPECT_FALSE(ABRecordRemoveValue(person.get(), kABGroupNameProperty));
  EXPECT_FALSE(ABRecordRemoveValue(group.get(), kABLastNameProperty));
  EXPECT_FALSE(ABRecordRemoveValue(nullptr, kABLastNameProperty));
  EXPECT_TRUE(ABRecordRemoveValue(group.get(), kABGroupNameProperty));
}

TEST_F(RecordTest, NullAndForeignObjectsAreRefused) {
  // A valid CFString that is no record, so the calls have to check the object's type and not just
  // test for null. Encoding 0 is kCFStringEncodingMacRoman.
  Holder<CFStringRef> not_a_record(CFStringCreateWithCString(nullptr, "x", 0));
  EXPECT_FALSE(ABRecordSetValue(not_a_record.get(), kABFirstNameProperty, not_a_record.get()));
  EXPECT_EQ(ABRecordCopyValue(not_a_record.get(), kABFirstNameProperty), nullptr);
  EXPECT_EQ(ABRecordCopyUniqueId(nullptr), nullptr);
  EXPECT_EQ(ABRecordCopyRecordType(not_a_record.get()), nullptr);
  // From here the record is a real person, so a refusal can only be due to the property argument.
  Holder<ABPersonRef> person = NewPerson("Ann", "");
  EXPECT_FALSE(ABRecordSetValue(person.get(), nullptr, not_a_record.get()));
  EXPECT_FALSE(ABRecordSetValue(person.get(), Text("").get(), not_a_record.get()));
}

// A name that is no built-in property can still be set on a person, but just with a string: the
// date is refused, and so is the same name on a group.
TEST_F(RecordTest, CustomPersonPropertiesHoldStrings) {
  Holder<ABPersonRef> person(ABPersonCreate());
  Str property = Text("com.example.Shoe");
  // The Str made by Text is a temporary that lives to the end of the full expression, so the
  // reference from get() stays valid for the whole call.
  EXPECT_TRUE(ABRecordSetValue(person.get(), property.get(), Text("42").get()));
  EXPECT_EQ(ValueText(person.get(), property.get()), "42");
  Holder<CFDateRef> date(CFDateCreate(nullptr, 5));
  EXPECT_FALSE(ABRecordSetValue(person.get(), property.get(), date.get()));
  Holder<ABGroupRef> group(ABGroupCreate());
  EXPECT_FALSE(ABRecordSetValue(group.get(), property.get(), Text("42").get()));
  // Having been set on a person does not make the name a known property: its type is still
  // reported as an error.
  EXPECT_EQ(ABTypeOfProperty(nullptr, kABPersonRecordType, property.get()), kABErrorInProperty);
  EXPECT_EQ(ABTypeOfProperty(nullptr, kABPersonRecordType, kABAddressProperty),
            kABMultiDictionaryProperty);
  // The address property has a type for persons only, so the record type takes part in the lookup.
  EXPECT_EQ(ABTypeOfProperty(nullptr, kABGroupRecordType, kABAddressProperty), kABErrorInProperty);
}

TEST_F(RecordTest, PropertiesMatchByTextAsWellAsIdentity) {
  Holder<ABPersonRef> person(ABPersonCreate());
  Str same_text = Text(TextOf(kABLastNameProperty));
  // Guards the test's premise. Were this the same object as the constant, the set below would
  // succeed on pointer identity and prove nothing about comparing text.
  ASSERT_NE(same_text.get(), kABLastNameProperty);
  EXPECT_TRUE(ABRecordSetValue(person.get(), same_text.get(), Text("Lee").get()));
  EXPECT_EQ(ValueText(person.get(), kABLastNameProperty), "Lee");
}

TEST_F(RecordTest, IdentifiersTypesAndDates) {
  Holder<ABPersonRef> person(ABPersonCreate());
  Holder<ABGroupRef> group(ABGroupCreate());
  Holder<CFStringRef> person_id(ABRecordCopyUniqueId(person.get()));
  Holder<CFStringRef> group_id(ABRecordCopyUniqueId(group.get()));
  // regex_match must consume the whole text, so nothing may stand before the upper-case
  // hexadecimal groups or after the type suffix.
  const std::regex uuid(
      "[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}:(ABPerson|ABGroup)");
  EXPECT_TRUE(std::regex_match(TextOf(person_id.get()), uuid)) << TextOf(person_id.get());
  EXPECT_TRUE(TextOf(person_id.get()).ends_with(":ABPerson"));
  EXPECT_TRUE(TextOf(group_id.get()).ends_with(":ABGroup"));
  EXPECT_EQ(ValueText(person.get(), kABUIDProperty), TextOf(person_id.get()));
  Holder<CFStringRef> type(ABRecordCopyRecordType(group.get()));
  EXPECT_TRUE(CFEqual(type.get(), kABGroupRecordType));

  Holder<CFDateRef> created(
      static_cast<CFDateRef>(ABRecordCopyValue(person.get(), kABCreationDateProperty)));
  Holder<CFDateRef> modified(
      static_cast<CFDateRef>(ABRecordCopyValue(person.get(), kABModificationDateProperty)));
  // Stops the test here if either date is missing, since the calls below would read the time from
  // a null reference.
  ASSERT_TRUE(created && modified);
  double now = CFAbsoluteTimeGetCurrent();
  EXPECT_NEAR(CFDateGetAbsoluteTime(created.get()), now, 5);
  // Two milliseconds are enough for the clock to move on, so the strict comparison below can hold.
  // A date cut to whole seconds would most often come out equal and fail it.
  usleep(2000);
  ABRecordSetValue(person.get(), kABNoteProperty, Text("n").get());
  Holder<CFDateRef> later(
      static_cast<CFDateRef>(ABRecordCopyValue(person.get(), kABModificationDateProperty)));
  EXPECT_GT(CFDateGetAbsoluteTime(later.get()), CFDateGetAbsoluteTime(modified.get()))
      << "a change moves the modification date, with fractions of a second";
  // Changing the note must not touch the creation date, so the two times are compared exactly and
  // not within a tolerance.
  Holder<CFDateRef> same_created(
      static_cast<CFDateRef>(ABRecordCopyValue(person.get(), kABCreationDateProperty)));
  EXPECT_EQ(CFDateGetAbsoluteTime(same_created.get()), CFDateGetAbsoluteTime(created.get()));
}

// A record once kept the caller's multi-value, so a later change by the caller changed it.
TEST_F(RecordTest, RecordKeepsItsOwnCopyOfWhatIsSet) {
  Holder<ABPersonRef> person(ABPersonCreate());
  Holder<ABMutableMultiValueRef> phones = MultiString({{kABPhoneHomeLabel, "111"}});
  ASSERT_TRUE(ABRecordSetValue(person.get(), kABPhoneProperty, phones.get()));
  // Two changes for two kinds of sharing: had the record kept the caller's list, the count below
  // would be 2 and the first value "999" instead of 1 and "111".
  ABMultiValueAdd(phones.get(), Text("222").get(), kABPhoneWorkLabel, nullptr);
  ABMultiValueReplaceValue(phones.get(), Text("999").get(), 0);

  Holder<ABMultiValueRef> copy(
      static_cast<ABMultiValueRef>(ABRecordCopyValue(person.get(), kABPhoneProperty)));
  ASSERT_EQ(ABMultiValueCount(copy.get()), 1u);
  Holder<CFTypeRef> value(ABMultiValueCopyValueAtIndex(copy.get(), 0));
  EXPECT_EQ(TextOf(value.get()), "111");
  // A change to the copy is not a change to the record either.
  ABMultiValueRemove(const_cast<ABMutableMultiValueRef>(copy.get()), 0);
  // Fetched anew, because the list in copy was the one just changed. A count of 0 would mean that
  // the record had handed out its own list.
  Holder<ABMultiValueRef> again(
      static_cast<ABMultiValueRef>(ABRecordCopyValue(person.get(), kABPhoneProperty)));
  EXPECT_EQ(ABMultiValueCount(again.get()), 1u);
}

// Addresses arrive as dictionaries without call-backs whose fields the caller may drop.
TEST_F(RecordTest, AddressFieldsAreCopiedByValue) {
  Holder<ABPersonRef> person(ABPersonCreate());
  {
    // Holds the references to the strings the dictionary points at. Declared first, it is
    // destroyed last, so the strings outlive the dictionary and the list within this block.
    std::vector<Str> fields;
    Holder<CFMutableDictionaryRef> home = Address("1 Rue Lepic", "Paris", &fields);
    Holder<ABMutableMultiValueRef> addresses(ABMultiValueCreateMutable());
    ABMultiValueAdd(addresses.get(), home.get(), kABAddressHomeLabel, nullptr);
    ASSERT_TRUE(ABRecordSetValue(person.get(), kABAddressProperty, addresses.get()));
    // Puts another of the held strings under the city key after the set. The record must still
    // answer "Paris", so it has to have copied the fields by then.
    CFDictionarySetValue(home.get(), kABAddressCityKey, fields[0].get());
  }  // the dictionary and its field strings are gone here
  Holder<ABMultiValueRef> addresses(
      static_cast<ABMultiValueRef>(ABRecordCopyValue(person.get(), kABAddressProperty)));
  ASSERT_EQ(ABMultiValueCount(addresses.get()), 1u);
  Holder<CFDictionaryRef> home(
      static_cast<CFDictionaryRef>(ABMultiValueCopyValueAtIndex(addresses.get(), 0)));
  EXPECT_EQ(TextOf(CFDictionaryGetValue(home.get(), kABAddressCityKey)), "Paris");
  EXPECT_EQ(TextOf(CFDictionaryGetValue(home.get(), kABAddressStreetKey)), "1 Rue Lepic");
  // The copy is the caller's to change.
  Holder<CFMutableDictionaryRef> changed(CFDictionaryCreateMutableCopy(nullptr, 0, home.get()));
  CFDictionarySetValue(changed.get(), kABAddressStateKey, Text("IDF").get());
  // Street and city came back from the record and the state is the third key, which gives 3.
  EXPECT_EQ(CFDictionaryGetCount(changed.get()), 3);
  Holder<CFStringRef> label(ABMultiValueCopyLabelAtIndex(addresses.get(), 0));
  EXPECT_TRUE(CFEqual(label.get(), kABAddressHomeLabel));
}

TEST_F(RecordTest, StringsKeepTheirMacRomanForm) {
  Holder<ABPersonRef> person(ABPersonCreate());
  Holder<CFStringRef> roman(
      CFStringCreateWithCString(nullptr, "Caf\x8E", kCFStringEncodingMacRoman));
  ABRecordSetValue(person.get(), kABLastNameProperty, roman.get());
  Holder<CFStringRef> back(
      static_cast<CFStringRef>(ABRecordCopyValue(person.get(), kABLastNameProperty)));
  // This call returns a pointer only when the string can offer its characters directly in that
  // encoding, so it shows how the string is stored and not just what it says. The pointer belongs
  // to back and is good only as long as back is held.
  const char* bytes = CFStringGetCStringPtr(back.get(), kCFStringEncodingMacRoman);
  ASSERT_NE(bytes, nullptr);
  EXPECT_STREQ(bytes, "Caf\x8E");
  EXPECT_EQ(TextOf(back.get()), "Café");
  // Mac OS Roman has no Cyrillic letters, so this name has to survive in some other form.
  ABRecordSetValue(person.get(), kABFirstNameProperty, Text("Дмитрий").get());
  EXPECT_EQ(ValueText(person.get(), kABFirstNameProperty), "Дмитрий");
  // ASCII made from UTF-8 is no Mac OS Roman string: not offered, stored or copied as one.
  ABRecordSetValue(person.get(), kABNoteProperty, Text("plain").get());
  Holder<CFStringRef> ascii(
      static_cast<CFStringRef>(ABRecordCopyValue(person.get(), kABNoteProperty)));
  EXPECT_EQ(CFStringGetCStringPtr(ascii.get(), kCFStringEncodingMacRoman), nullptr);
  Holder<CFStringRef> copy(CFStringCreateCopy(nullptr, ascii.get()));
  EXPECT_EQ(CFStringGetCStringPtr(copy.get(), kCFStringEncodingMacRoman), nullptr);
  EXPECT_TRUE(CFEqual(copy.get(), CFSTR("plain")));
  char buffer[16];
  // Unlike the pointer call, this one converts into the buffer, so it succeeds for a string that
  // is not offered as Mac OS Roman.
  ASSERT_TRUE(CFStringGetCString(copy.get(), buffer, sizeof buffer, kCFStringEncodingMacRoman));
  EXPECT_STREQ(buffer, "plain");
}

}  // namespace
}  // namespace store_test
