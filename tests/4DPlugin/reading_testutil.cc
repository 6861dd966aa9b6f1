/*
 * Helpers for tests that read, search and check records. Some drive the plug-in's commands with
 * host variables; others resolve a reference to the store's object and set or read its properties
 * directly, which allows content the commands might not produce. The table of search targets links
 * the two: it says which property, label and field a code stands for, and
 * AddedPersonWithEveryEntry fills a person from it. Objects made here are released once the store
 * holds them.
 */
#include "tests/4DPlugin/reading_testutil.h"

#include <stdlib.h>

#include "4DPlugin/frame/references.h"

namespace abtest {

// The caller owns the result and must release it. Bytes that are not valid UTF-8 give null.
CFStringRef CreateUtf8String(const std::string& utf8) {
  return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(utf8.data()),
                                 static_cast<CFIndex>(utf8.size()), kCFStringEncodingUTF8, false);
}

// Converts in two passes: the first has no buffer and only counts the bytes, the second fills a
// string of that size. One e acute has length 1 but needs 2 bytes. With no loss byte the
// conversion stops at a character it cannot express, such as a lone surrogate, so the result may
// be cut short.
std::string Utf8Of(CFStringRef string) {
  if (string == nullptr) return "";
  CFIndex length = CFStringGetLength(string);
  CFIndex used = 0;
  CFStringGetBytes(string, CFRangeMake(0, length), kCFStringEncodingUTF8, 0, false, nullptr, 0,
                   &used);
  std::string out(static_cast<size_t>(used), '\0');
  CFStringGetBytes(string, CFRangeMake(0, length), kCFStringEncodingUTF8, 0, false,
                   reinterpret_cast<UInt8*>(out.data()), used, &used);
  out.resize(static_cast<size_t>(used));
  return out;
}

// The table keeps the addresses of the store's constants, so their values are read on use and not
// during static initialisation. A null key marks a plain string entry, any other key a field of an
// address. Rows of one property must stay together, as AddedPersonWithEveryEntry groups
// neighbours. Phone codes 18 and 19 are home and work here, while reading a value takes 18 as
// work.
const std::vector<SearchTarget> kSearchTargets = {
    {6, &kABEmailProperty, "_$!<Home>!$_", nullptr},
    {7, &kABEmailProperty, "_$!<Work>!$_", nullptr},
    {8, &kABAIMInstantProperty, "_$!<Home>!$_", nullptr},
    {9, &kABAIMInstantProperty, "_$!<Work>!$_", nullptr},
    {10, &kABMSNInstantProperty, "_$!<Home>!$_", nullptr},
    {11, &kABMSNInstantProperty, "_$!<Work>!$_", nullptr},
    {12, &kABYahooInstantProperty, "_$!<Home>!$_", nullptr},
    {13, &kABYahooInstantProperty, "_$!<Work>!$_", nullptr},
    {14, &kABICQInstantProperty, "_$!<Home>!$_", nullptr},
    {15, &kABICQInstantProperty, "_$!<Work>!$_", nullptr},
    {16, &kABJabberInstantProperty, "_$!<Home>!$_", nullptr},
    {17, &kABJabberInstantProperty, "_$!<Work>!$_", nullptr},
    {18, &kABPhoneProperty, "_$!<Home>!$_", nullptr},
    {19, &kABPhoneProperty, "_$!<Work>!$_", nullptr},
    {20, &kABPhoneProperty, "_$!<Mobile>!$_", nullptr},
    {21, &kABPhoneProperty, "_$!<Main>!$_", nullptr},
    {22, &kABPhoneProperty, "_$!<HomeFAX>!$_", nullptr},
    {23, &kABPhoneProperty, "_$!<WorkFAX>!$_", nullptr},
    {24, &kABPhoneProperty, "_$!<Pager>!$_", nullptr},
    {25, &kABAddressProperty, "_$!<Home>!$_", &kABAddressStreetKey},
    {26, &kABAddressProperty, "_$!<Home>!$_", &kABAddressCityKey},
    {27, &kABAddressProperty, "_$!<Home>!$_", &kABAddressStateKey},
    {28, &kABAddressProperty, "_$!<Home>!$_", &kABAddressZIPKey},
    {29, &kABAddressProperty, "_$!<Home>!$_", &kABAddressCountryKey},
    {30, &kABAddressProperty, "_$!<Work>!$_", &kABAddressStreetKey},
    {31, &kABAddressProperty, "_$!<Work>!$_", &kABAddressCityKey},
    {32, &kABAddressProperty, "_$!<Work>!$_", &kABAddressStateKey},
    {33, &kABAddressProperty, "_$!<Work>!$_", &kABAddressZIPKey},
    {34, &kABAddressProperty, "_$!<Work>!$_", &kABAddressCountryKey},
};

// Each code gets its own text, v6 or v34 for example, so a hit shows which entry was matched.
std::string EntryValueFor(int16_t code) { return "v" + std::to_string(code); }

// The setting lasts until the next test's SetUp clears the environment.
void ReadingTest::SetApplicationEncoding(const char* name) {
  env_.SetVariable("APPLICATION_TEXT_ENCODING", name);
}

std::vector<std::string> ReadingTest::SetString(const std::string& command, int32_t record,
                                                const std::string& bytes) {
  Variable ref = Variable::Longint(record);
  Variable value = Variable::String(bytes);
  return Run(command, {&ref, &value}).alerts;
}

// The note is passed as a text variable, where SetString passes a string variable.
std::vector<std::string> ReadingTest::SetNote(int32_t record, const std::string& bytes) {
  Variable ref = Variable::Longint(record);
  Variable value = Variable::Text(bytes);
  return Run("KOV_AB_SetNote", {&ref, &value}).alerts;
}

int32_t ReadingTest::Search(int16_t criteria, const std::string& value, int16_t compare) {
  Variable book = Variable::Longint(Book());
  Variable criteriaCode = Variable::Integer(criteria);
  Variable text = Variable::String(value);
  Variable compareCode = Variable::Integer(compare);
  host::CallOutcome outcome = Run("KOV_AB_Search", {&book, &criteriaCode, &text, &compareCode});
  EXPECT_TRUE(outcome.alerts.empty());
  EXPECT_TRUE(outcome.result.has_value());
  return outcome.result.value_or(0);
}

int32_t ReadingTest::SelectAllPeople() {
  Variable book = Variable::Longint(Book());
  return RunForResult("KOV_AB_SelectAllPeople", {&book});
}

int32_t ReadingTest::RowCount(int32_t result) {
  Variable ref = Variable::Longint(result);
  return RunForResult("KOV_AB_GetRowCount", {&ref});
}

// The value comes back through the last argument, so a function result would be an error here.
std::string ReadingTest::RowValue(int32_t result, int32_t row, int16_t code) {
  Variable ref = Variable::Longint(result);
  Variable rowIndex = Variable::Longint(row);
  Variable propertyCode = Variable::Integer(code);
  Variable out = Variable::String("unchanged");
  host::CallOutcome outcome = Run("KOV_AB_GetValue", {&ref, &rowIndex, &propertyCode, &out});
  EXPECT_TRUE(outcome.alerts.empty());
  EXPECT_FALSE(outcome.result.has_value());
  return out.bytes();
}

std::vector<std::string> ReadingTest::FirstNamesOf(int32_t result) {
  std::vector<std::string> names;
  int32_t count = RowCount(result);
  // Rows count from 0, and code 1 reads the first name.
  for (int32_t row = 0; row < count; ++row) names.push_back(RowValue(result, row, 1));
  return names;
}

// The object is borrowed and the callers here do not release it. A bad reference fails the test
// but still returns null, and the caller carries on with it.
ABRecordRef ReadingTest::RecordOf(int32_t record) {
  ABRecordRef object = ResolveRecord(record);
  EXPECT_NE(object, nullptr) << "reference " << record << " names no record";
  return object;
}

// Replaces the whole property with these entries in the given order; calling it twice for one
// property keeps only the second list.
void ReadingTest::SetEntries(int32_t record, CFStringRef property,
                             const std::vector<LabelledValue>& entries) {
  ABMutableMultiValueRef multi = ABMultiValueCreateMutable();
  for (const LabelledValue& entry : entries) {
    CFStringRef label = CreateUtf8String(entry.label);
    CFStringRef value = CreateUtf8String(entry.value);
    EXPECT_TRUE(ABMultiValueAdd(multi, value, label, nullptr));
    CFRelease(value);
    CFRelease(label);
  }
  EXPECT_TRUE(ABRecordSetValue(RecordOf(record), property, multi));
  CFRelease(multi);
}

// Appends to the addresses already there instead of replacing them, so a home and a work address
// can be added by separate calls.
void ReadingTest::AddAddress(int32_t record, CFStringRef label,
                             const std::vector<AddressField>& fields) {
  ABRecordRef object = RecordOf(record);
  auto old = static_cast<ABMultiValueRef>(ABRecordCopyValue(object, kABAddressProperty));
  // The stored value is copied because it cannot be changed in place; a person without addresses
  // starts from an empty list.
  ABMutableMultiValueRef multi =
      old != nullptr ? ABMultiValueCreateMutableCopy(old) : ABMultiValueCreateMutable();
  if (old != nullptr) CFRelease(old);
  // With these callbacks the dictionary retains what it is given, so each value can be released
  // right after it is set.
  CFMutableDictionaryRef address = CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  for (const AddressField& field : fields) {
    CFStringRef value = CreateUtf8String(field.second);
    CFDictionarySetValue(address, field.first, value);
    CFRelease(value);
  }
  EXPECT_TRUE(ABMultiValueAdd(multi, address, label, nullptr));
  EXPECT_TRUE(ABRecordSetValue(object, kABAddressProperty, multi));
  CFRelease(address);
  CFRelease(multi);
}

// Takes raw UTF-16 units, so a test can store text that has no UTF-8 form, such as a lone
// surrogate.
void ReadingTest::SetUtf16Value(int32_t record, CFStringRef property,
                                const std::u16string& characters) {
  CFStringRef value = CFStringCreateWithCharacters(
      kCFAllocatorDefault, reinterpret_cast<const UniChar*>(characters.data()),
      static_cast<CFIndex>(characters.size()));
  EXPECT_TRUE(ABRecordSetValue(RecordOf(record), property, value));
  CFRelease(value);
}

// Gives no value both when the property is absent and when it holds something other than a string,
// so the type is checked before the cast.
std::optional<std::string> ReadingTest::StoredText(int32_t record, CFStringRef property) {
  CFTypeRef value = ABRecordCopyValue(RecordOf(record), property);
  if (value == nullptr) return std::nullopt;
  std::optional<std::string> text;
  if (CFGetTypeID(value) == CFStringGetTypeID()) text = Utf8Of(static_cast<CFStringRef>(value));
  CFRelease(value);
  return text;
}

int32_t ReadingTest::AddedPersonWithEveryEntry() {
  int32_t person = AddedPerson("Full", "Person");
  // Multi-string properties, in the order of the targets.
  std::vector<std::pair<CFStringRef, std::vector<LabelledValue>>> multis;
  std::vector<AddressField> home;
  std::vector<AddressField> work;
  for (const SearchTarget& target : kSearchTargets) {
    // Address fields are collected by label first, because the five fields of one address must go
    // into a single dictionary.
    if (target.key != nullptr) {
      (std::string(target.label) == "_$!<Home>!$_" ? home : work)
          .push_back({*target.key, EntryValueFor(target.code)});
      continue;
    }
    // A new group starts when the property changes from one row to the next: codes 6 and 7 share
    // the e-mail group, and 8 opens the next. If a property's rows were split, its second group
    // would overwrite the first in SetEntries.
    if (multis.empty() || multis.back().first != *target.property) {
      multis.push_back({*target.property, {}});
    }
    multis.back().second.push_back({target.label, EntryValueFor(target.code)});
  }
  for (const auto& multi : multis) SetEntries(person, multi.first, multi.second);
  AddAddress(person, kABAddressHomeLabel, home);
  AddAddress(person, kABAddressWorkLabel, work);
  return person;
}

// Builds the group directly through the store and names it before adding it to the book.
int32_t ReadingTest::AddedGroup(const std::string& name) {
  ABGroupRef group = ABGroupCreate();
  CFStringRef myName = CreateUtf8String(name);
  EXPECT_TRUE(ABRecordSetValue(group, kABGroupNameProperty, myName));
  CFRelease(myName);
  EXPECT_TRUE(ABAddRecord(ResolveBook(Book()), group));
  // The group is not released here, as its ownership passes to the new reference.
  return RefFromOwned(group, RefKind::kRecord);
}

}  // namespace abtest
