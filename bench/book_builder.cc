/*
 * Turns generated persons into records of the shared address book through its C interface. A
 * BookBuilder creates all groups first and keeps them, Add builds one person field by field and
 * then joins it to its groups, and Save writes the book. A value or membership the book refuses is
 * counted in refused_ and the work goes on, so the count has to be read along with the result of
 * Add. Objects from Create calls are released here, while the shared book is only borrowed.
 */
#include "bench/book_builder.h"

#include <cstdint>
#include <vector>

namespace bench {
namespace {

// Days from 2001-01-01 to the civil date (proleptic Gregorian).
int64_t DaysSince2001(int year, int month, int day) {
  // January and February count as the end of the year before, which puts the leap day last. For
  // 2001-01-01 the year becomes 2000, era 5, yoe 0, doy 306; 5 * 146097 + 306 - 719468 is 11323,
  // so the result is 0.
  year -= month <= 2;
  // Rounds down for negative years too, where plain division would round toward zero; yoe is thus
  // 0 to 399.
  int64_t era = (year >= 0 ? year : year - 399) / 400;
  int64_t yoe = year - era * 400;
  // Months from March on start at (153 * m + 2) / 5: March 0, April 31, May 61.
  int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days_since_1970 = era * 146097 + doe - 719468;
  return days_since_1970 - 11323;  // 2001-01-01 is day 11323 since 1970
}

// Any label but kWork gives the home constant, so kMobile would too. The result is a constant that
// the caller does not release.
CFStringRef HomeOrWork(Label label, CFStringRef home, CFStringRef work) {
  return label == Label::kWork ? work : home;
}

CFStringRef PhoneLabel(Label label) {
  switch (label) {
    case Label::kHome:
      return kABPhoneHomeLabel;
    case Label::kWork:
      return kABPhoneWorkLabel;
    case Label::kMobile:
      return kABPhoneMobileLabel;
  }
  return kABPhoneHomeLabel;
}

}  // namespace

// The caller owns the string and releases it. The length comes from size(), so a zero byte does
// not end the text; bytes that are not valid UTF-8 give null.
CFStringRef MakeString(const std::string& utf8) {
  return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(utf8.data()),
                                 static_cast<CFIndex>(utf8.size()), kCFStringEncodingUTF8, false);
}

std::string ToMacRoman(const std::string& utf8) {
  CFStringRef s = MakeString(utf8);
  if (s == nullptr) return std::string();
  CFIndex used = 0;
  CFIndex length = CFStringGetLength(s);
  // The first call has no buffer and only counts the bytes, the second fills a string of that
  // size. A character that Mac Roman lacks becomes '?', while "Zoë" shrinks from 4 bytes to 3.
  CFStringGetBytes(s, CFRangeMake(0, length), kCFStringEncodingMacRoman, '?', false, nullptr, 0,
                   &used);
  std::string out(static_cast<size_t>(used), '\0');
  CFStringGetBytes(s, CFRangeMake(0, length), kCFStringEncodingMacRoman, '?', false,
                   reinterpret_cast<UInt8*>(out.data()), used, &used);
  out.resize(static_cast<size_t>(used));
  CFRelease(s);
  return out;
}

BookBuilder::BookBuilder() : book_(ABGetSharedAddressBook()) {
  for (int g = 0; g < kGroupCount; ++g) {
    // The reference from ABGroupCreate is kept until the destructor, because Add needs the groups
    // for every person.
    groups_[g] = ABGroupCreate();
    CFStringRef name = MakeString(GroupName(g));
    if (!ABRecordSetValue(groups_[g], kABGroupNameProperty, name)) ++refused_;
    CFRelease(name);
    if (!ABAddRecord(book_, groups_[g])) ++refused_;
  }
}

BookBuilder::~BookBuilder() {
  for (ABGroupRef group : groups_) {
    if (group != nullptr) CFRelease(group);
  }
}

// The result tells only whether the book took the person. One with a refused phone number is still
// added, and refused_ grows by one.
bool BookBuilder::Add(const Person& p) {
  ABPersonRef person = ABPersonCreate();
  if (person == nullptr) return false;
  auto set_text = [&](CFStringRef property, const std::string& value) {
    // An empty text leaves the property unset instead of storing an empty string.
    if (value.empty()) return;
    CFStringRef s = MakeString(value);
    if (!ABRecordSetValue(person, property, s)) ++refused_;
    CFRelease(s);
  };
  set_text(kABFirstNameProperty, p.first);
  set_text(kABLastNameProperty, p.last);
  set_text(kABOrganizationProperty, p.organization);
  set_text(kABJobTitleProperty, p.job_title);
  set_text(kABHomePageProperty, p.home_page);
  set_text(kABNoteProperty, p.note);

  // Puts all entries into one multi-value in list order, so several with the same label are kept.
  // With no entries the property stays unset.
  auto set_multi = [&](CFStringRef property,
                       const std::vector<std::pair<CFStringRef, std::string>>& entries) {
    if (entries.empty()) return;
    ABMutableMultiValueRef multi = ABMultiValueCreateMutable();
    for (const auto& [label, value] : entries) {
      CFStringRef s = MakeString(value);
      if (!ABMultiValueAdd(multi, s, label, nullptr)) ++refused_;
      CFRelease(s);
    }
    if (!ABRecordSetValue(person, property, multi)) ++refused_;
    CFRelease(multi);
  };
  std::vector<std::pair<CFStringRef, std::string>> entries;
  for (const LabelledText& e : p.emails) {
    entries.emplace_back(HomeOrWork(e.label, kABEmailHomeLabel, kABEmailWorkLabel), e.value);
  }
  set_multi(kABEmailProperty, entries);
  entries.clear();
  for (const LabelledText& t : p.phones) entries.emplace_back(PhoneLabel(t.label), t.value);
  set_multi(kABPhoneProperty, entries);

  struct Service {
    Messenger service;
    CFStringRef property, home, work;
  };
  const Service kServices[] = {
      {Messenger::kAIM, kABAIMInstantProperty, kABAIMHomeLabel, kABAIMWorkLabel},
      {Messenger::kMSN, kABMSNInstantProperty, kABMSNHomeLabel, kABMSNWorkLabel},
      {Messenger::kICQ, kABICQInstantProperty, kABICQHomeLabel, kABICQWorkLabel},
      {Messenger::kYahoo, kABYahooInstantProperty, kABYahooHomeLabel, kABYahooWorkLabel},
      {Messenger::kJabber, kABJabberInstantProperty, kABJabberHomeLabel, kABJabberWorkLabel}};
  // Goes by service and not by handle, since setting a property replaces its value: two AIM
  // handles must end up in one multi-value.
  for (const Service& service : kServices) {
    entries.clear();
    for (const Handle& h : p.handles) {
      if (h.service == service.service) {
        entries.emplace_back(HomeOrWork(h.label, service.home, service.work), h.value);
      }
    }
    set_multi(service.property, entries);
  }

  // Addresses cannot go through set_multi, because their values are dictionaries and not strings.
  if (!p.addresses.empty()) {
    ABMutableMultiValueRef multi = ABMultiValueCreateMutable();
    for (const PostalAddress& a : p.addresses) {
      CFMutableDictionaryRef entry = CFDictionaryCreateMutable(
          kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
      const std::pair<CFStringRef, const std::string*> fields[] = {
          {kABAddressStreetKey, &a.street},
          {kABAddressCityKey, &a.city},
          {kABAddressStateKey, &a.state},
          {kABAddressZIPKey, &a.zip},
          {kABAddressCountryKey, &a.country}};
      for (const auto& [key, value] : fields) {
        // Only filled parts become keys, so an address with just a city and a country gets two.
        // The dictionary's callbacks retain the string, which is why it can be released right
        // after.
        if (value->empty()) continue;
        CFStringRef s = MakeString(*value);
        CFDictionarySetValue(entry, key, s);
        CFRelease(s);
      }
      CFStringRef label = HomeOrWork(a.label, kABAddressHomeLabel, kABAddressWorkLabel);
      if (!ABMultiValueAdd(multi, entry, label, nullptr)) ++refused_;
      CFRelease(entry);
    }
    if (!ABRecordSetValue(person, kABAddressProperty, multi)) ++refused_;
    CFRelease(multi);
  }

  // Year 0 means no birthday. The time counts seconds from 2001-01-01 00:00 GMT, so 2001-01-02 is
  // day 1 and gives 86400 + 43200 = 129600.
  if (p.birth_year != 0) {
    // Noon GMT, so that the day is the same in every time zone of the readers.
    CFAbsoluteTime at =
        static_cast<double>(DaysSince2001(p.birth_year, p.birth_month, p.birth_day)) * 86400.0 +
        43200.0;
    CFDateRef date = CFDateCreate(kCFAllocatorDefault, at);
    if (!ABRecordSetValue(person, kABBirthdayProperty, date)) ++refused_;
    CFRelease(date);
  }
  if (!p.photo.empty()) {
    CFDataRef data =
        CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(p.photo.data()),
                     static_cast<CFIndex>(p.photo.size()));
    if (!ABPersonSetImageData(person, data)) ++refused_;
    CFRelease(data);
  }
  bool added = ABAddRecord(book_, person);
  if (added) {
    // The numbers are indexes into groups_ and must be below kGroupCount. Groups are joined only
    // after the book has taken the person, so a refused one belongs to none.
    for (int g : p.groups) {
      if (!ABGroupAddMember(groups_[g], person)) ++refused_;
    }
  }
  CFRelease(person);
  return added;
}

// Neither Add nor the destructor saves, so the caller has to call this after the last Add and
// check the result.
bool BookBuilder::Save() { return ABSave(book_); }

}  // namespace bench
