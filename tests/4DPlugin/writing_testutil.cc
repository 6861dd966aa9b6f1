/*
 * Lets tests put values on a person and read them back, either through the plug-in's commands or
 * directly through the store. The direct route turns a reference into a record with ResolveRecord,
 * then copies or sets a property on it. What it reads comes back as UTF-8 pairs and maps, so tests
 * compare plain strings and hold no store objects. The command route wraps the arguments in host
 * variables and hands them to Run. Mixing the two lets a test prepare a state that does not depend
 * on the command it is checking.
 */
#include "tests/4DPlugin/writing_testutil.h"

#include <stdlib.h>

#include <sstream>

#include "4DPlugin/frame/references.h"
#include "store/store_testing.h"

namespace abtest {

// Borrows its argument and never releases it, so callers still release what they copied. The
// markers for null and for other types let a failed comparison show what was there instead of
// crashing.
std::string Utf8(CFTypeRef string) {
  if (string == nullptr) return "<null>";
  if (CFGetTypeID(string) != CFStringGetTypeID()) return "<not a string>";
  CFStringRef s = static_cast<CFStringRef>(string);
  CFIndex used = 0;
  CFIndex length = CFStringGetLength(s);
  // The first pass has no buffer and only counts the bytes; the second fills a string of exactly
  // that size. One e-acute has length 1 but needs 2 bytes, so the length alone would be too small.
  CFStringGetBytes(s, CFRangeMake(0, length), kCFStringEncodingUTF8, 0, false, nullptr, 0, &used);
  std::string out(static_cast<size_t>(used), '\0');
  CFStringGetBytes(s, CFRangeMake(0, length), kCFStringEncodingUTF8, 0, false,
                   reinterpret_cast<UInt8*>(out.data()), used, &used);
  return out;
}

std::string Key(CFStringRef key) { return Utf8(key); }

// The text ends at its first NUL byte, and bytes that are not valid UTF-8 give null. The callers
// below release the result unchecked, so they must be given valid UTF-8.
CFStringRef NewString(const std::string& utf8) {
  return CFStringCreateWithCString(kCFAllocatorDefault, utf8.c_str(), kCFStringEncodingUTF8);
}

ABRecordRef WritingTest::Record(int32_t ref) { return ResolveRecord(ref); }

// A list without entries counts as a value here, while EntriesOf returns the same empty result for
// that and for no list at all.
bool WritingTest::HasValue(int32_t person, CFStringRef property) {
  CFTypeRef value = ABRecordCopyValue(Record(person), property);
  if (value == nullptr) return false;
  CFRelease(value);
  return true;
}

// The cast is unchecked, so the property must be a multi-valued one. Each copied label and value
// is owned here and released once its text is taken; the null checks are needed because CFRelease
// does not accept null.
Entries WritingTest::EntriesOf(int32_t person, CFStringRef property) {
  Entries entries;
  auto multiValue = static_cast<ABMultiValueRef>(ABRecordCopyValue(Record(person), property));
  if (multiValue == nullptr) return entries;
  unsigned int count = ABMultiValueCount(multiValue);
  for (unsigned int i = 0; i < count; ++i) {
    CFStringRef label = ABMultiValueCopyLabelAtIndex(multiValue, i);
    CFTypeRef value = ABMultiValueCopyValueAtIndex(multiValue, i);
    entries.emplace_back(Utf8(label), Utf8(value));
    if (label != nullptr) CFRelease(label);
    if (value != nullptr) CFRelease(value);
  }
  CFRelease(multiValue);
  return entries;
}

Addresses WritingTest::AddressesOf(int32_t person) {
  Addresses addresses;
  auto multiValue =
      static_cast<ABMultiValueRef>(ABRecordCopyValue(Record(person), kABAddressProperty));
  if (multiValue == nullptr) return addresses;
  unsigned int count = ABMultiValueCount(multiValue);
  for (unsigned int i = 0; i < count; ++i) {
    CFStringRef label = ABMultiValueCopyLabelAtIndex(multiValue, i);
    CFTypeRef value = ABMultiValueCopyValueAtIndex(multiValue, i);
    Fields fields;
    // An entry that is not a dictionary is kept under the key "<entry>", so a wrong type shows up
    // in the comparison rather than being dropped.
    if (value != nullptr && CFGetTypeID(value) == CFDictionaryGetTypeID()) {
      auto dictionary = static_cast<CFDictionaryRef>(value);
      CFIndex n = CFDictionaryGetCount(dictionary);
      std::vector<const void*> keys(static_cast<size_t>(n));
      std::vector<const void*> values(static_cast<size_t>(n));
      // Fills two parallel arrays, where keys[k] belongs to values[k]. The pointers are borrowed
      // from the dictionary and must not be released. The map then sorts by key text, so the
      // dictionary's own order does not matter.
      CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
      for (CFIndex k = 0; k < n; ++k) fields[Utf8(keys[k])] = Utf8(values[k]);
    } else {
      fields["<entry>"] = Utf8(value);
    }
    addresses.emplace_back(Utf8(label), fields);
    if (label != nullptr) CFRelease(label);
    if (value != nullptr) CFRelease(value);
  }
  CFRelease(multiValue);
  return addresses;
}

// Replaces the whole property instead of adding to it. An empty list of entries still sets a list,
// one with nothing in it.
void WritingTest::GiveEntries(int32_t person, CFStringRef property, const Entries& entries) {
  ABMutableMultiValueRef multiValue = ABMultiValueCreateMutable();
  for (const Entry& entry : entries) {
    CFStringRef label = NewString(entry.first);
    CFStringRef value = NewString(entry.second);
    EXPECT_TRUE(ABMultiValueAdd(multiValue, value, label, nullptr));
    CFRelease(label);
    CFRelease(value);
  }
  EXPECT_TRUE(ABRecordSetValue(Record(person), property, multiValue));
  CFRelease(multiValue);
}

void WritingTest::GiveAddresses(
    int32_t person,
    const std::vector<std::pair<std::string, std::map<CFStringRef, std::string>>>& addresses) {
  ABMutableMultiValueRef multiValue = ABMultiValueCreateMutable();
  for (const auto& [labelText, fields] : addresses) {
    // The CFType callbacks make the dictionary retain its values, which is why each string can be
    // released right after it is set. Only the fields given are put in; the others stay absent,
    // not empty.
    CFMutableDictionaryRef address = CFDictionaryCreateMutable(
        kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    for (const auto& [key, text] : fields) {
      CFStringRef value = NewString(text);
      CFDictionarySetValue(address, key, value);
      CFRelease(value);
    }
    CFStringRef label = NewString(labelText);
    EXPECT_TRUE(ABMultiValueAdd(multiValue, address, label, nullptr));
    CFRelease(label);
    CFRelease(address);
  }
  EXPECT_TRUE(ABRecordSetValue(Record(person), kABAddressProperty, multiValue));
  CFRelease(multiValue);
}

// Lists are written in stored order, so two snapshots also differ when entries were only
// reordered.
std::string WritingTest::Snapshot(int32_t person) {
  std::ostringstream out;
  const CFStringRef singles[] = {kABLastNameProperty, kABFirstNameProperty, kABOrganizationProperty,
                                 kABJobTitleProperty, kABHomePageProperty,  kABNoteProperty};
  for (CFStringRef property : singles) {
    CFTypeRef value = ABRecordCopyValue(Record(person), property);
    out << Utf8(property) << "=" << Utf8(value) << "\n";
    if (value != nullptr) CFRelease(value);
  }
  const CFStringRef multis[] = {kABEmailProperty,        kABPhoneProperty,
                                kABAIMInstantProperty,   kABMSNInstantProperty,
                                kABICQInstantProperty,   kABYahooInstantProperty,
                                kABJabberInstantProperty};
  for (CFStringRef property : multis) {
    // Tells an absent list (" none") from an empty one (":"), which the loop below would print
    // alike.
    out << Utf8(property) << (HasValue(person, property) ? ":" : " none") << "\n";
    for (const Entry& e : EntriesOf(person, property)) {
      out << "  " << e.first << "=" << e.second << "\n";
    }
  }
  out << "addresses" << (HasValue(person, kABAddressProperty) ? ":" : " none") << "\n";
  for (const Address& a : AddressesOf(person)) {
    out << "  " << a.first << "\n";
    for (const auto& [key, value] : a.second) out << "    " << key << "=" << value << "\n";
  }
  return out.str();
}

host::CallOutcome WritingTest::SetPair(const std::string& command, int32_t person,
                                       const std::string& home, const std::string& work) {
  Variable ref = Variable::Longint(person);
  Variable homeValue = Variable::String(home);
  Variable workValue = Variable::String(work);
  return Run(command, {&ref, &homeValue, &workValue});
}

// The array's position decides the phone: the first element reads back under code 18 and the fifth
// under code 22. It is taken by value, so anything the command writes to it stays in this copy.
host::CallOutcome WritingTest::SetPhones(int32_t person, Variable phones) {
  Variable ref = Variable::Longint(person);
  return Run("KOV_AB_SetPhones", {&ref, &phones});
}

host::CallOutcome WritingTest::SetAddresses(int32_t person, Variable home, Variable work) {
  Variable ref = Variable::Longint(person);
  return Run("KOV_AB_SetAddresses", {&ref, &home, &work});
}

// The code travels as a 16-bit Integer here, whereas RemoveByCode sends it as a Longint.
host::CallOutcome WritingTest::WriteByCode(const std::string& command, int32_t person, int16_t code,
                                           const std::string& value) {
  Variable ref = Variable::Longint(person);
  Variable propertyCode = Variable::Integer(code);
  Variable text = Variable::String(value);
  return Run(command, {&ref, &propertyCode, &text});
}

host::CallOutcome WritingTest::RemoveByCode(int32_t person, int32_t code) {
  return RunWithLongs("KOV_AB_RemoveValue", {person, code});
}

// The first run is not judged, as it may create objects that rightly stay. If it takes the count
// from 10 to 13, the second must end at 13 again; 14 fails, and so does 12. A step that keeps a
// new person on each run therefore cannot be used here.
void WritingTest::ExpectNoLeak(const std::function<void()>& step) {
  step();
  int64_t before = store::LiveObjectCount();
  step();
  EXPECT_EQ(store::LiveObjectCount(), before) << "store objects left behind by one run";
}

void WritingTest::UseApplicationEncoding(const char* name) {
  env_.SetVariable("APPLICATION_TEXT_ENCODING", name);
}

// From 6 to 17 an even code is the home entry and the next odd one the work entry. Yahoo comes
// before ICQ, so 14 is the ICQ home entry. From 18 on, each code has a phone label of its own.
std::vector<EntryCode> EntryCodes() {
  return {
      {6, kABEmailProperty, kHome},          {7, kABEmailProperty, kWork},
      {8, kABAIMInstantProperty, kHome},     {9, kABAIMInstantProperty, kWork},
      {10, kABMSNInstantProperty, kHome},    {11, kABMSNInstantProperty, kWork},
      {12, kABYahooInstantProperty, kHome},  {13, kABYahooInstantProperty, kWork},
      {14, kABICQInstantProperty, kHome},    {15, kABICQInstantProperty, kWork},
      {16, kABJabberInstantProperty, kHome}, {17, kABJabberInstantProperty, kWork},
      {18, kABPhoneProperty, kHome},         {19, kABPhoneProperty, kWork},
      {20, kABPhoneProperty, kMobile},       {21, kABPhoneProperty, kMain},
      {22, kABPhoneProperty, kHomeFax},      {23, kABPhoneProperty, kWorkFax},
      {24, kABPhoneProperty, kPager},
  };
}

// Compares the text, not the pointers. Work gives home, home gives work, and any other label, such
// as the pager, gives home.
const char* OtherThan(const char* tag) { return std::string(tag) == kHome ? kWork : kHome; }

// Codes 0 to 5 go through the command, so code 3 holds "single-3"; the rest is set directly in the
// store. The outcomes of the commands are not checked here.
int32_t WritingTest::PersonWithEverything() {
  int32_t person = NewPerson();
  for (int16_t code = 0; code <= 5; ++code) {
    WriteByCode("KOV_AB_SetValue", person, code, "single-" + std::to_string(code));
  }
  for (const CFStringRef property :
       {kABEmailProperty, kABAIMInstantProperty, kABMSNInstantProperty, kABYahooInstantProperty,
        kABICQInstantProperty, kABJabberInstantProperty}) {
    GiveEntries(person, property, {{kHome, "home-entry"}, {kWork, "work-entry"}});
  }
  // Work stands before home, unlike the order of the codes. Code 18 must find "h" by its label; a
  // lookup by position would return "w".
  GiveEntries(person, kABPhoneProperty,
              {{kWork, "w"},
               {kHome, "h"},
               {kMobile, "m"},
               {kMain, "n"},
               {kHomeFax, "hf"},
               {kWorkFax, "wf"},
               {kPager, "p"}});
  // Each address has a single field, the street at home and the city at work, so the other address
  // fields start out absent.
  GiveAddresses(person, {{kHome, {{kABAddressStreetKey, "1 Main St"}}},
                         {kWork, {{kABAddressCityKey, "Shelbyville"}}}});
  return person;
}

}  // namespace abtest
