/*
 * Checks arrays, dictionaries and byte data by what callers can observe: retain counts, pointer
 * identity, counts and lookups. A holder made by the fixture keeps one reference, so a count above
 * 1 shows how many more references a collection has taken, and a return to 1 shows that it gave
 * them back. Collections made with the type call-backs are set against ones made with null
 * call-backs, which neither retain nor compare by value. Collections kept in raw pointers are
 * released by hand, and the last counts are read after that.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/store/cf/cf_test_fixture.h"

namespace store_test {
namespace {

class CfCollectionsTest : public CfTest {};
using ArrayHolder = store::Holder<CFArrayRef>;
using DictionaryHolder = store::Holder<CFDictionaryRef>;

TEST_F(CfCollectionsTest, ArrayWithTypeCallBacksRetainsItsValues) {
  StringHolder a = Utf8("a"), b = Utf8("b");
  const void* values[] = {a.get(), b.get()};
  {
    ArrayHolder array(CFArrayCreate(nullptr, values, 2, &kCFTypeArrayCallBacks));
    // One reference belongs to the holder a, the other to the array.
    EXPECT_EQ(CFGetRetainCount(a.get()), 2);
    // The array takes a reference per slot, not per distinct object, so adding a a second time
    // raises its count to 3.
    CFArrayAppendValue(const_cast<CFMutableArrayRef>(array.get()), a.get());
    EXPECT_EQ(CFGetRetainCount(a.get()), 3);
    EXPECT_EQ(CFArrayGetCount(array.get()), 3);
    EXPECT_EQ(CFArrayGetValueAtIndex(array.get(), 1), b.get());
    // With three values the valid indexes are 0 to 2. An index past the end or below zero gives
    // null.
    EXPECT_EQ(CFArrayGetValueAtIndex(array.get(), 3), nullptr);
    EXPECT_EQ(CFArrayGetValueAtIndex(array.get(), -1), nullptr);
    // Found by value, through CFEqual.
    StringHolder other_b = Utf8("b");
    EXPECT_TRUE(CFArrayContainsValue(array.get(), CFRangeMake(0, 3), other_b.get()));
    // A range is a start and a length: (0, 1) covers index 0, which holds a, so b at index 1 is
    // not seen.
    EXPECT_FALSE(CFArrayContainsValue(array.get(), CFRangeMake(0, 1), other_b.get()));
    // Index 2 does hold a, but the range (2, 5) runs on to index 6. A range that does not fit is
    // refused whole, not cut to the part that exists.
    EXPECT_FALSE(CFArrayContainsValue(array.get(), CFRangeMake(2, 5), a.get()));
  }
  // The inner scope has ended and the array with it. It gives back both references to a (3 to 1)
  // and its one to b (2 to 1).
  EXPECT_EQ(CFGetRetainCount(a.get()), 1);
  EXPECT_EQ(CFGetRetainCount(b.get()), 1);
}

TEST_F(CfCollectionsTest, ArrayWithoutCallBacksHoldsValuesAsTheyAre) {
  StringHolder a = Utf8("a");
  // The address of a bare int, so a retain, a release or a CFEqual through it would read memory
  // that holds no object.
  static int plain_value = 7;
  CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, nullptr);
  CFArrayAppendValue(array, a.get());
  CFArrayAppendValue(array, &plain_value);  // not an object: never touched
  EXPECT_EQ(CFGetRetainCount(a.get()), 1);
  StringHolder same = Utf8("a");
  // Equal text in another object is not found: without call-backs the pointers themselves are
  // compared.
  EXPECT_FALSE(CFArrayContainsValue(array, CFRangeMake(0, 2), same.get()));
  EXPECT_TRUE(CFArrayContainsValue(array, CFRangeMake(0, 2), a.get()));
  CFRelease(array);
  // The array took no reference, so releasing it must not drop one either. A stray release would
  // free a string that its holder still owns.
  EXPECT_EQ(CFGetRetainCount(a.get()), 1);
}

TEST_F(CfCollectionsTest, DictionaryWithoutCallBacksMatchesByIdentity) {
  StringHolder key = Utf8("Street"), equal_key = Utf8("Street"), value = Utf8("1 Main St");
  CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, nullptr, nullptr);
  CFDictionaryAddValue(d, key.get(), value.get());
  EXPECT_EQ(CFGetRetainCount(key.get()), 1);
  EXPECT_EQ(CFGetRetainCount(value.get()), 1);
  EXPECT_EQ(CFDictionaryGetValue(d, key.get()), value.get());
  // The text is the same but the object is not, so the lookup misses. Contrast the test with type
  // call-backs below, where an equal key is enough.
  EXPECT_EQ(CFDictionaryGetValue(d, equal_key.get()), nullptr);
  EXPECT_FALSE(CFDictionaryContainsKey(d, equal_key.get()));
  // A copy keeps the call-backs: still by identity, still not retaining.
  CFMutableDictionaryRef copy = CFDictionaryCreateMutableCopy(nullptr, 0, d);
  EXPECT_EQ(CFDictionaryGetValue(copy, key.get()), value.get());
  EXPECT_EQ(CFDictionaryGetValue(copy, equal_key.get()), nullptr);
  EXPECT_EQ(CFGetRetainCount(value.get()), 1);
  CFRelease(copy);
  CFRelease(d);
  // Neither dictionary retained the value, so the count is the same after both are gone.
  EXPECT_EQ(CFGetRetainCount(value.get()), 1);
}

TEST_F(CfCollectionsTest, DictionaryWithTypeCallBacksMatchesByValueAndRetains) {
  StringHolder key = Utf8("City"), equal_key = Utf8("City"), first = Utf8("Paris"),
               second = Utf8("Lyon");
  CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                       &kCFTypeDictionaryValueCallBacks);
  CFDictionaryAddValue(d, key.get(), first.get());
  EXPECT_EQ(CFGetRetainCount(key.get()), 2);
  EXPECT_EQ(CFGetRetainCount(first.get()), 2);
  EXPECT_EQ(CFDictionaryGetValue(d, equal_key.get()), first.get());
  // Add does nothing when the key is there; Set replaces the value.
  CFDictionaryAddValue(d, equal_key.get(), second.get());
  EXPECT_EQ(CFDictionaryGetValue(d, key.get()), first.get());
  // The Add that was ignored must not leave a reference behind on the value it turned down.
  EXPECT_EQ(CFGetRetainCount(second.get()), 1);
  CFDictionarySetValue(d, equal_key.get(), second.get());
  // The equal key finds the existing entry, so the value is swapped in place and no second entry
  // appears.
  EXPECT_EQ(CFDictionaryGetCount(d), 1);
  EXPECT_EQ(CFDictionaryGetValue(d, key.get()), second.get());
  // The swap moves one reference: first drops from 2 to 1 and second rises from 1 to 2.
  EXPECT_EQ(CFGetRetainCount(first.get()), 1);
  EXPECT_EQ(CFGetRetainCount(second.get()), 2);
  // Setting the value already held keeps it alive.
  CFDictionarySetValue(d, key.get(), second.get());
  EXPECT_EQ(CFGetRetainCount(second.get()), 2);

  CFMutableDictionaryRef copy = CFDictionaryCreateMutableCopy(nullptr, 0, d);
  // Held now by its holder, by d and by the copy, which inherits the retaining call-backs.
  EXPECT_EQ(CFGetRetainCount(second.get()), 3);
  EXPECT_TRUE(CFEqual(copy, d));
  CFDictionaryRemoveValue(copy, equal_key.get());
  EXPECT_EQ(CFDictionaryGetCount(copy), 0);
  // Removal gives back the copy's reference and leaves d's entry alone, hence 2 and not 1.
  EXPECT_EQ(CFGetRetainCount(second.get()), 2);
  EXPECT_FALSE(CFEqual(copy, d));
  CFRelease(copy);
  CFRelease(d);
  EXPECT_EQ(CFGetRetainCount(key.get()), 1);
  EXPECT_EQ(CFGetRetainCount(second.get()), 1);
}

TEST_F(CfCollectionsTest, DictionaryKeepsTheOrderOfAdding) {
  CFMutableDictionaryRef d = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                       &kCFTypeDictionaryValueCallBacks);
  const char* names[] = {"Street", "City", "State", "ZIP", "Country"};
  for (const char* name : names) {
    // Both holders end with each turn of the loop. The strings live on through the references
    // taken by the dictionary, so this test needs the type call-backs.
    StringHolder k = Utf8(name), v = Utf8(std::string(name) + "!");
    CFDictionarySetValue(d, k.get(), v.get());
  }
  const void* keys[5];
  const void* values[5];
  // The call is given no array size, so both arrays must have room for every entry, here 5. The
  // pointers are borrowed and must be used before d is released.
  CFDictionaryGetKeysAndValues(d, keys, values);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(ToUtf8(static_cast<CFStringRef>(keys[i])), names[i]);
    EXPECT_EQ(ToUtf8(static_cast<CFStringRef>(values[i])), std::string(names[i]) + "!");
  }
  // Either output may be left out by passing null.
  CFDictionaryGetKeysAndValues(d, nullptr, values);
  CFRelease(d);
}

TEST_F(CfCollectionsTest, Data) {
  // The zero in the middle shows that the length counts, not a terminator.
  const UInt8 bytes[] = {1, 2, 3, 0, 5};
  store::Holder<CFDataRef> data(CFDataCreate(nullptr, bytes, 5));
  EXPECT_EQ(CFDataGetLength(data.get()), 5);
  EXPECT_EQ(CFDataGetBytePtr(data.get())[3], 0);
  // A capacity of 0 sets no limit, so the data can grow from empty to 5 bytes.
  CFMutableDataRef grow = CFDataCreateMutable(nullptr, 0);
  CFDataAppendBytes(grow, bytes, 2);
  CFDataAppendBytes(grow, bytes + 2, 3);
  EXPECT_TRUE(CFEqual(grow, data.get()));
  EXPECT_EQ(CFHash(grow), CFHash(data.get()));
  UInt8 out[3] = {9, 9, 9};
  CFDataGetBytes(grow, CFRangeMake(1, 3), out);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[2], 0);
  // 9 does not occur in the data, so finding it again proves that nothing was written. The range
  // (4, 2) asks for bytes 4 and 5; byte 4 exists, but no part is copied.
  out[0] = 9;
  CFDataGetBytes(grow, CFRangeMake(4, 2), out);  // outside: nothing copied
  EXPECT_EQ(out[0], 9);
  CFRelease(grow);
  // Null bytes with a length of 10 give an empty object, not null and not 10 unread bytes.
  store::Holder<CFDataRef> empty(CFDataCreate(nullptr, nullptr, 10));
  EXPECT_EQ(CFDataGetLength(empty.get()), 0);
  EXPECT_EQ(CFDataGetBytePtr(empty.get()), nullptr);
}

TEST_F(CfCollectionsTest, NullAndWrongKindArguments) {
  // An object that is no array, dictionary or data. The casts below pass it off as each of these.
  store::Holder<CFTypeRef> foreign(new ForeignObject);
  auto array = static_cast<CFMutableArrayRef>(const_cast<void*>(foreign.get()));
  auto dict = static_cast<CFMutableDictionaryRef>(const_cast<void*>(foreign.get()));
  auto data = static_cast<CFMutableDataRef>(const_cast<void*>(foreign.get()));
  for (bool use_null : {true, false}) {
    CFMutableArrayRef a = use_null ? nullptr : array;
    CFMutableDictionaryRef d = use_null ? nullptr : dict;
    CFMutableDataRef b = use_null ? nullptr : data;
    EXPECT_EQ(CFArrayGetCount(a), 0);
    EXPECT_EQ(CFArrayGetValueAtIndex(a, 0), nullptr);
    // Calls with no expectation of their own have to return without harm. The retain count at the
    // end of the loop body shows that none of them kept the object.
    CFArrayAppendValue(a, foreign.get());
    EXPECT_FALSE(CFArrayContainsValue(a, CFRangeMake(0, 0), nullptr));
    EXPECT_EQ(CFDictionaryGetCount(d), 0);
    EXPECT_EQ(CFDictionaryGetValue(d, foreign.get()), nullptr);
    EXPECT_FALSE(CFDictionaryContainsKey(d, foreign.get()));
    CFDictionaryAddValue(d, foreign.get(), foreign.get());
    CFDictionarySetValue(d, foreign.get(), foreign.get());
    CFDictionaryRemoveValue(d, foreign.get());
    CFDictionaryGetKeysAndValues(d, nullptr, nullptr);
    EXPECT_EQ(CFDictionaryCreateMutableCopy(nullptr, 0, d), nullptr);
    EXPECT_EQ(CFDataGetLength(b), 0);
    EXPECT_EQ(CFDataGetBytePtr(b), nullptr);
    CFDataAppendBytes(b, reinterpret_cast<const UInt8*>("x"), 1);
    EXPECT_EQ(CFGetRetainCount(foreign.get()), 1);
  }
  CFRetain(nullptr);
  CFRelease(nullptr);
  // Null equals nothing, not even null.
  EXPECT_FALSE(CFEqual(nullptr, nullptr));
  EXPECT_EQ(CFHash(nullptr), 0u);
}

}  // namespace
}  // namespace store_test
