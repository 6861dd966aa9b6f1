// Birthday and record dates: a 4D date stored as a person's birthday, and the birthday,
// creation date and modification date read back as 4D dates (the last with its time of day).
//
// The birthday is converted in the system time zone both ways, taken afresh on each call;
// creation and modification dates are converted with no zone, which the calendar takes as GMT.
#include <cmath>
#include <cstdint>

#include "4DPlugin/commands.h"
#include "4DPlugin/frame/references.h"
#include "kit/plugin_api.h"
#include "store/address_book.h"
#include "store/core_foundation.h"

namespace {

// A 4D date as the calendar takes it: the year widened, the low 8 bits of month and day as
// signed 8-bit values, midnight. Nothing is validated; the calendar takes month 0 as January
// and rolls other impossible fields over (day 0 is the last day of the month before, month 13
// the January after), so the null 4D date is 31 December of the year -1.
CFGregorianDate GregorianFrom4DDate(int16_t day, int16_t month, int16_t year) {
  CFGregorianDate gregorian;
  gregorian.year = static_cast<SInt32>(year);
  gregorian.month = static_cast<SInt8>(static_cast<uint8_t>(month & 0xff));
  gregorian.day = static_cast<SInt8>(static_cast<uint8_t>(day & 0xff));
  gregorian.hour = 0;
  gregorian.minute = 0;
  gregorian.second = 0.0;
  return gregorian;
}

// The 4D date of calendar fields: day and month widened, the low 16 bits of the year.
PA_Date FourDDateFromGregorian(const CFGregorianDate& gregorian) {
  PA_Date date;
  date.fDay = static_cast<int16_t>(gregorian.day);
  date.fMonth = static_cast<int16_t>(gregorian.month);
  date.fYear = static_cast<int16_t>(static_cast<uint16_t>(gregorian.year & 0xffff));
  return date;
}

// Seconds since midnight: hours and minutes in integers, plus the seconds, truncated toward
// zero (a tenth of a second is dropped, never rounded up).
int32_t TimeOfDay(const CFGregorianDate& gregorian) {
  int32_t wholeMinutes = gregorian.hour * 3600 + gregorian.minute * 60;
  double seconds = static_cast<double>(wholeMinutes) + gregorian.second;
  // The calendar gives 0 to 86399.99 for any instant; anything else would not fit a 4D time.
  if (!(seconds > -2147483649.0 && seconds < 2147483648.0)) return 0;
  return static_cast<int32_t>(std::trunc(seconds));
}

// The date value of `property`, owned by the caller, or null when the record has none (or
// holds something that is not a date there).
CFDateRef CopyDateValue(ABRecordRef record, CFStringRef property) {
  CFTypeRef value = ABRecordCopyValue(record, property);
  if (value == nullptr) return nullptr;
  if (CFGetTypeID(value) != CFDateGetTypeID()) {
    CFRelease(value);
    return nullptr;
  }
  return static_cast<CFDateRef>(value);
}

// Reads the date of `property` into a 4D date, in the system zone when `inSystemZone`, else
// in GMT; `timeOfDay` (may be null) receives the seconds since midnight. A record without the
// date gives the null date and time 0.
PA_Date ReadDate(ABRecordRef record, CFStringRef property, bool inSystemZone, int32_t* timeOfDay) {
  PA_Date date{0, 0, 0};
  if (timeOfDay != nullptr) *timeOfDay = 0;
  CFDateRef myDate = CopyDateValue(record, property);
  if (myDate == nullptr) return date;
  // The zone is taken only on this path, and afresh, so that a changed system zone is seen.
  CFTimeZoneRef zone = inSystemZone ? CFTimeZoneCopySystem() : nullptr;
  CFGregorianDate gregorian = CFAbsoluteTimeGetGregorianDate(CFDateGetAbsoluteTime(myDate), zone);
  if (zone != nullptr) CFRelease(zone);
  CFRelease(myDate);
  date = FourDDateFromGregorian(gregorian);
  if (timeOfDay != nullptr) *timeOfDay = TimeOfDay(gregorian);
  return date;
}

}  // namespace

void KOV_AB_SetBirthday(PA_PluginParameters params) {
  int16_t day = 0, month = 0, year = 0;
  ABRecordRef persRef = ResolveRecord(PA_GetLongParameter(params, 1));
  PA_GetDateParameter(params, 2, &day, &month, &year);

  CFTimeZoneRef zone = CFTimeZoneCopySystem();
  CFAbsoluteTime at = CFGregorianDateGetAbsoluteTime(GregorianFrom4DDate(day, month, year), zone);
  CFDateRef myBirthday = CFDateCreate(kCFAllocatorDefault, at);
  if (!ABRecordSetValue(persRef, kABBirthdayProperty, myBirthday)) {
    PA_Alert("Error: couldn't set birthday");
  }
  if (myBirthday != nullptr) CFRelease(myBirthday);
  if (zone != nullptr) CFRelease(zone);
}

void KOV_AB_GetBirthdayDate(PA_PluginParameters params) {
  ABRecordRef persRef = ResolveRecord(PA_GetLongParameter(params, 1));
  PA_Date myBirthday = ReadDate(persRef, kABBirthdayProperty, true, nullptr);
  PA_SetDateParameter(params, 2, myBirthday.fDay, myBirthday.fMonth, myBirthday.fYear);
}

void KOV_AB_GetCreationDate(PA_PluginParameters params) {
  ABRecordRef refRecord = ResolveRecord(PA_GetLongParameter(params, 1));
  PA_Date myCreationDate = ReadDate(refRecord, kABCreationDateProperty, false, nullptr);
  PA_SetDateParameter(params, 2, myCreationDate.fDay, myCreationDate.fMonth, myCreationDate.fYear);
}

void KOV_AB_GetLastSaveDate(PA_PluginParameters params) {
  ABRecordRef refRecord = ResolveRecord(PA_GetLongParameter(params, 1));
  int32_t lastSaveHour = 0;  // seconds since midnight, GMT
  PA_Date lastSaveDate = ReadDate(refRecord, kABModificationDateProperty, false, &lastSaveHour);
  PA_SetDateParameter(params, 2, lastSaveDate.fDay, lastSaveDate.fMonth, lastSaveDate.fYear);
  PA_SetTimeParameter(params, 3, lastSaveHour);
}
