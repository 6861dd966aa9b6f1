// CFDate, the Gregorian calendar conversions and time zones, on ICU.
#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "store/base/env.h"
#include "store/cf/cf_types.h"

namespace {

using store::kUnixEpochToAbsolute;
// The Gregorian calendar repeats every 400 years, which are 146097 days.
constexpr int64_t kCycleYears = 400;
constexpr double kCycleSeconds = 146097.0 * 86400.0;
// Within these bounds (some 95,000 years either side) ICU's milliseconds are exact
// integers in a double; beyond them whole cycles are taken off first and put back after.
// Zone rules are the same there (the last rule, or the first offset), so nothing changes.
constexpr double kSafeSeconds = 3.0e12;
constexpr int64_t kSafeYear = 90000;

const icu::TimeZone& ZoneOf(CFTimeZoneRef zone) {
  const CFTimeZoneObject* z = store::As<CFTimeZoneObject>(zone);
  if (z != nullptr && z->icu_zone_ != nullptr) return *static_cast<icu::TimeZone*>(z->icu_zone_);
  return *icu::TimeZone::getGMT();
}

// One lenient, proleptic Gregorian calendar, set to the zone of each call.
icu::GregorianCalendar* CalendarIn(const icu::TimeZone& zone) {
  static icu::GregorianCalendar* calendar = [] {
    UErrorCode status = U_ZERO_ERROR;
    auto* c = new icu::GregorianCalendar(*icu::TimeZone::getGMT(), status);
    if (U_FAILURE(status)) {
      delete c;
      return static_cast<icu::GregorianCalendar*>(nullptr);
    }
    c->setGregorianChange(U_DATE_MIN, status);
    c->setLenient(true);
    return c;
  }();
  if (calendar != nullptr) calendar->setTimeZone(zone);
  return calendar;
}

int32_t ClampToInt32(double v) {
  if (!(v > INT32_MIN)) return INT32_MIN;
  if (v >= INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(v);
}

// Takes whole 400-year cycles off `at` when it lies beyond the safe bounds.
double ReduceTime(double at, double* cycles) {
  *cycles = 0;
  if (std::isnan(at)) return 0;
  if (std::isinf(at))
    at = at > 0 ? std::numeric_limits<double>::max() : -std::numeric_limits<double>::max();
  if (at < kSafeSeconds && at > -kSafeSeconds) return at;
  const double base = at > 0 ? kSafeSeconds - kCycleSeconds : -kSafeSeconds;
  double r = std::fmod(at - base, kCycleSeconds);
  if (r < 0) r += kCycleSeconds;
  const double reduced = base + r;
  *cycles = std::round((at - reduced) / kCycleSeconds);
  return reduced;
}

CFTimeZoneObject* MakeZone(icu::TimeZone* adopted) {
  auto* z = new CFTimeZoneObject;
  z->icu_zone_ = adopted;
  icu::UnicodeString id;
  adopted->getID(id);
  id.toUTF8String(z->name_);
  return z;
}

bool IsUnknown(const icu::TimeZone& zone) { return zone == icu::TimeZone::getUnknown(); }

// The zone a TZ value names: an Olson name (a leading ':' and a zoneinfo path are allowed)
// or an id ICU knows ("EST5EDT", "GMT+02:00"); GMT for anything else.
icu::TimeZone* ZoneForTzValue(std::string value) {
  if (!value.empty() && value[0] == ':') value.erase(0, 1);
  const size_t zoneinfo = value.find("zoneinfo/");
  if (!value.empty() && value[0] == '/' && zoneinfo != std::string::npos) {
    value.erase(0, zoneinfo + 9);
  }
  if (!value.empty()) {
    icu::TimeZone* z = icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(value));
    if (z != nullptr && !IsUnknown(*z)) return z;
    delete z;
  }
  return icu::TimeZone::getGMT()->clone();
}

// The system zone made last, and what it was made from, so that a change of TZ, or of the
// machine's zone a test Env gives, is seen on the next copy.
struct SystemZone {
  bool tz_set = false;
  std::string source;  // TZ's value when set, else the machine's zone id
  std::unique_ptr<icu::TimeZone> zone;
};

SystemZone& System() {
  static auto* system = new SystemZone;  // never destroyed: read until the process ends
  return *system;
}

}  // namespace

bool CFDateObject::Equals(const store::Object& other) const {
  return other.type() == kType && static_cast<const CFDateObject&>(other).at_ == at_;
}

CFHashCode CFDateObject::Hash() const {
  double d = at_ == 0 ? 0.0 : at_;
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return std::hash<uint64_t>()(bits);
}

CFTimeZoneObject::~CFTimeZoneObject() { delete static_cast<icu::TimeZone*>(icu_zone_); }

extern "C" {

CFTypeID CFDateGetTypeID(void) { return static_cast<CFTypeID>(store::TypeId::kDate); }
CFTypeID CFTimeZoneGetTypeID(void) { return static_cast<CFTypeID>(store::TypeId::kTimeZone); }

CFDateRef CFDateCreate(CFAllocatorRef, CFAbsoluteTime at) { return new CFDateObject(at); }

CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef date) {
  const CFDateObject* d = store::As<CFDateObject>(date);
  return d ? d->at_ : 0;
}

CFAbsoluteTime CFAbsoluteTimeGetCurrent(void) { return store::CurrentEnv()->Now(); }

CFAbsoluteTime CFGregorianDateGetAbsoluteTime(CFGregorianDate date, CFTimeZoneRef zone) {
  icu::GregorianCalendar* calendar = CalendarIn(ZoneOf(zone));
  if (calendar == nullptr) return 0;
  int64_t year = date.year;
  int64_t cycles = 0;
  if (year > kSafeYear) {
    cycles = (year - kSafeYear) / kCycleYears + 1;
  } else if (year < -kSafeYear) {
    cycles = -((-kSafeYear - year) / kCycleYears + 1);
  }
  year -= cycles * kCycleYears;
  // Whole seconds go to the calendar, so that the zone's offset is the one of that second;
  // the fraction is added to the result as it is.
  double whole = 0;
  double fraction = 0;
  if (std::isfinite(date.second) && std::fabs(date.second) < 1e9) {
    whole = std::floor(date.second);
    fraction = date.second - whole;
  } else {
    fraction = date.second;  // NaN or a huge count: carried through as the platform does
  }
  calendar->clear();
  calendar->set(UCAL_EXTENDED_YEAR, static_cast<int32_t>(year));
  // Month 0 counts as January, as the platform counts it; other months roll over.
  calendar->set(UCAL_MONTH, date.month == 0 ? 0 : date.month - 1);
  calendar->set(UCAL_DATE, date.day);
  calendar->set(UCAL_HOUR_OF_DAY, date.hour);
  calendar->set(UCAL_MINUTE, date.minute);
  calendar->set(UCAL_SECOND, static_cast<int32_t>(whole));
  calendar->set(UCAL_MILLISECOND, 0);
  UErrorCode status = U_ZERO_ERROR;
  const UDate millis = calendar->getTime(status);
  if (U_FAILURE(status)) return 0;
  return (millis / 1000.0 - kUnixEpochToAbsolute) + static_cast<double>(cycles) * kCycleSeconds +
         fraction;
}

CFGregorianDate CFAbsoluteTimeGetGregorianDate(CFAbsoluteTime at, CFTimeZoneRef zone) {
  CFGregorianDate out = {2001, 1, 1, 0, 0, 0.0};
  icu::GregorianCalendar* calendar = CalendarIn(ZoneOf(zone));
  if (calendar == nullptr) return out;
  double cycles = 0;
  at = ReduceTime(at, &cycles);
  const double whole = std::floor(at);
  const double fraction = at - whole;
  UErrorCode status = U_ZERO_ERROR;
  calendar->setTime((whole + kUnixEpochToAbsolute) * 1000.0, status);
  const int32_t year = calendar->get(UCAL_EXTENDED_YEAR, status);
  const int32_t month = calendar->get(UCAL_MONTH, status);
  const int32_t day = calendar->get(UCAL_DATE, status);
  const int32_t hour = calendar->get(UCAL_HOUR_OF_DAY, status);
  const int32_t minute = calendar->get(UCAL_MINUTE, status);
  const int32_t second = calendar->get(UCAL_SECOND, status);
  if (U_FAILURE(status)) return out;
  out.year = ClampToInt32(static_cast<double>(year) + cycles * static_cast<double>(kCycleYears));
  out.month = static_cast<SInt8>(month + 1);
  out.day = static_cast<SInt8>(day);
  out.hour = static_cast<SInt8>(hour);
  out.minute = static_cast<SInt8>(minute);
  out.second = second + fraction;
  return out;
}

CFTimeZoneRef CFTimeZoneCopySystem(void) {
  store::Env* env = store::CurrentEnv();
  const std::optional<std::string> tz = env->GetVariable("TZ");
  const bool tz_set = tz.has_value();
  std::string source = tz_set ? *tz : env->HostTimeZoneId();
  SystemZone& system = System();
  if (system.zone == nullptr || tz_set != system.tz_set || source != system.source) {
    icu::TimeZone* zone = nullptr;
    if (tz_set) {
      zone = ZoneForTzValue(source);
    } else if (!source.empty()) {
      zone = icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(source));
    }
    if (zone == nullptr || IsUnknown(*zone)) {
      delete zone;
      zone = icu::TimeZone::getGMT()->clone();
    }
    system.tz_set = tz_set;
    system.source = std::move(source);
    system.zone.reset(zone);
  }
  return MakeZone(system.zone->clone());
}

CFTimeZoneRef CFTimeZoneCreateWithName(CFAllocatorRef, CFStringRef name, Boolean try_abbreviation) {
  const CFStringObject* s = store::As<CFStringObject>(name);
  if (s == nullptr) return nullptr;
  const std::string id = s->ToUtf8();
  if (id.empty()) return nullptr;
  icu::TimeZone* zone = icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(id));
  if (zone == nullptr || IsUnknown(*zone)) {
    delete zone;
    return nullptr;
  }
  return MakeZone(zone);
}

CFTimeInterval CFTimeZoneGetSecondsFromGMT(CFTimeZoneRef zone, CFAbsoluteTime at) {
  const CFTimeZoneObject* z = store::As<CFTimeZoneObject>(zone);
  if (z == nullptr || z->icu_zone_ == nullptr) return 0;
  double cycles = 0;
  at = ReduceTime(at, &cycles);
  int32_t raw = 0;
  int32_t dst = 0;
  UErrorCode status = U_ZERO_ERROR;
  static_cast<icu::TimeZone*>(z->icu_zone_)
      ->getOffset((std::floor(at) + kUnixEpochToAbsolute) * 1000.0, false, raw, dst, status);
  return U_SUCCESS(status) ? (raw + dst) / 1000.0 : 0;
}

CFStringRef CFTimeZoneGetName(CFTimeZoneRef zone) {
  const CFTimeZoneObject* z = store::As<CFTimeZoneObject>(zone);
  if (z == nullptr) return nullptr;
  // Zone names are few; an interned constant lives as long as anyone may hold it.
  return CFStringMakeConstantString(z->name_.c_str());
}

}  // extern "C"
