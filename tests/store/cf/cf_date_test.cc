/*
 * Checks conversions between calendar fields and absolute time, counted in seconds from 2001-01-01
 * 00:00 GMT, together with time zones, date objects and the clock. Most tests turn fields into an
 * instant and back again, in GMT when the zone is null or in a zone obtained by setting TZ in the
 * test environment. Expected instants are worked out by hand or compared with one another, so an
 * error made equally in both directions would still show. The later tests feed in fields out of
 * range, infinities, NaN, unknown zone names and objects of another kind, and expect a defined
 * result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tests/store/cf/cf_test_fixture.h"
#include "tests/store/file/test_env.h"

namespace store_test {
namespace {

using ZoneHolder = store::Holder<CFTimeZoneRef>;

// Runs each test in a test environment: TZ, the machine's zone and the clock as the test
// sets them.
class CfDateTest : public CfTest {
 protected:
  // TZ has to be set before the copy, because the copy is what reads it. The holder owns the zone
  // returned.
  ZoneHolder SystemZoneWithTz(const char* tz) {
    env_.SetVariable("TZ", tz);
    return ZoneHolder(CFTimeZoneCopySystem());
  }

  TestEnv env_;

 private:
  // Must stay declared after env_, whose address it takes: members are built in order and
  // destroyed in reverse, so env_ outlives it.
  ScopedEnv scoped_env_{&env_};
};

// Takes plain ints so that cases are easy to write. The casts keep 8 bits, so month, day, hour and
// minute must lie within -128 to 127 to arrive unchanged.
CFGregorianDate Date(SInt32 year, int month, int day, int hour = 0, int minute = 0,
                     double second = 0) {
  return CFGregorianDate{year,
                         static_cast<SInt8>(month),
                         static_cast<SInt8>(day),
                         static_cast<SInt8>(hour),
                         static_cast<SInt8>(minute),
                         second};
}

// The seconds get a tolerance because an instant is one double: the further it lies from 2001, the
// fewer bits are left for the fraction. The other fields must match exactly.
void ExpectFields(const CFGregorianDate& d, SInt32 year, int month, int day, int hour = 0,
                  int minute = 0, double second = 0) {
  EXPECT_EQ(d.year, year);
  EXPECT_EQ(d.month, month);
  EXPECT_EQ(d.day, day);
  EXPECT_EQ(d.hour, hour);
  EXPECT_EQ(d.minute, minute);
  EXPECT_NEAR(d.second, second, 1e-6);
}

TEST_F(CfDateTest, KnownInstantsInGmt) {
  // The instants can be checked by hand: 1970 begins 11323 days before 2001, and 11323 * 86400 =
  // 978307200. 01:01:01.5 is 3600 + 60 + 1.5 = 3661.5 seconds. From 2000-02-29 to the end of that
  // leap year there are 366 - 59 = 307 days.
  struct Case {
    CFGregorianDate date;
    double at;
  } cases[] = {
      {Date(2001, 1, 1), 0},
      {Date(1970, 1, 1), -978307200.0},
      {Date(2001, 1, 2, 1, 1, 1.5), 86400 + 3661.5},
      // Proleptic Gregorian: 730485 days from 0001-01-01 to 2001-01-01.
      {Date(1, 1, 1), -730485.0 * 86400},
      {Date(2000, 2, 29), -307.0 * 86400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date.year);
    EXPECT_DOUBLE_EQ(CFGregorianDateGetAbsoluteTime(c.date, nullptr), c.at);
    const CFGregorianDate back = CFAbsoluteTimeGetGregorianDate(c.at, nullptr);
    ExpectFields(back, c.date.year, c.date.month, c.date.day, c.date.hour, c.date.minute,
                 c.date.second);
  }
  // No Julian switch in 1582: the days of October 5 to 14 exist, one day apart each.
  const double oct4 = CFGregorianDateGetAbsoluteTime(Date(1582, 10, 4), nullptr);
  const double oct15 = CFGregorianDateGetAbsoluteTime(Date(1582, 10, 15), nullptr);
  // Plain subtraction of the day numbers, 15 - 4. A calendar that switched in 1582 would give one
  // day.
  EXPECT_DOUBLE_EQ(oct15 - oct4, 11 * 86400.0);
  ExpectFields(CFAbsoluteTimeGetGregorianDate(oct4 + 86400 * 5, nullptr), 1582, 10, 9);
}

// Uses local times that exist once in these zones. Paris skips 02:00 to 03:00 on 2024-03-31, so
// 01:30 and 03:30 stand on either side; a skipped time could not read back as itself.
TEST_F(CfDateTest, RoundTripsInZonesEastAndWest) {
  const char* zones[] = {"Europe/Paris", ":America/Los_Angeles", "Asia/Tokyo", "Australia/Sydney",
                         "GMT",          "Asia/Kolkata"};
  // The fractions .25 and .5 are exact in binary. Near year 9999 neighbouring instants lie about
  // 0.00003 seconds apart, more than ExpectFields tolerates, so a fraction such as .9 would fail
  // there.
  const CFGregorianDate dates[] = {Date(1970, 12, 24),        Date(2024, 3, 31, 1, 30),
                                   Date(2024, 3, 31, 3, 30),  Date(2024, 3, 10, 3, 30),
                                   Date(2024, 10, 27, 1, 30), Date(2024, 11, 3, 0, 59, 59.25),
                                   Date(1900, 1, 1),          Date(1, 6, 15),
                                   Date(-500, 2, 28, 23, 59), Date(9999, 12, 31, 23, 59, 59.5)};
  for (const char* tz : zones) {
    SCOPED_TRACE(tz);
    ZoneHolder zone = SystemZoneWithTz(tz);
    ASSERT_TRUE(zone);
    for (const CFGregorianDate& d : dates) {
      SCOPED_TRACE(d.year * 10000 + d.month * 100 + d.day);
      const double at = CFGregorianDateGetAbsoluteTime(d, zone.get());
      ExpectFields(CFAbsoluteTimeGetGregorianDate(at, zone.get()), d.year, d.month, d.day, d.hour,
                   d.minute, d.second);
    }
  }
}

TEST_F(CfDateTest, MidnightEastOfGmtIsThePreviousDayInGmt) {
  // In the Etc names the sign is turned round: GMT-1 is ahead of GMT.
  ZoneHolder east = SystemZoneWithTz("Etc/GMT-1");  // one hour east
  const double at = CFGregorianDateGetAbsoluteTime(Date(1970, 12, 24), east.get());
  ExpectFields(CFAbsoluteTimeGetGregorianDate(at, nullptr), 1970, 12, 23, 23, 0);
  ExpectFields(CFAbsoluteTimeGetGregorianDate(at, east.get()), 1970, 12, 24);
  ZoneHolder west = SystemZoneWithTz("America/New_York");
  const double ny = CFGregorianDateGetAbsoluteTime(Date(1970, 12, 24, 22, 0), west.get());
  // New York is five hours behind in December: 22:00 + 5 hours is 03:00 on the next day.
  ExpectFields(CFAbsoluteTimeGetGregorianDate(ny, nullptr), 1970, 12, 25, 3, 0);
}

TEST_F(CfDateTest, DaylightSavingChange) {
  ZoneHolder paris = SystemZoneWithTz("Europe/Paris");
  const double before = CFGregorianDateGetAbsoluteTime(Date(2024, 3, 31), paris.get());
  const double after = CFGregorianDateGetAbsoluteTime(Date(2024, 4, 1), paris.get());
  // The clocks skip an hour on that Sunday, so the day lasts 23 hours.
  EXPECT_DOUBLE_EQ(after - before, 23 * 3600.0);
  // The change comes at 02:00 local time, so midnight on the 31st still has the winter offset.
  EXPECT_EQ(CFTimeZoneGetSecondsFromGMT(paris.get(), before), 3600);
  EXPECT_EQ(CFTimeZoneGetSecondsFromGMT(paris.get(), after), 7200);
  // 01:59:59 is still winter time; one second later the clock reads 03:00:00.
  const double last = CFGregorianDateGetAbsoluteTime(Date(2024, 3, 31, 1, 59, 59), paris.get());
  ExpectFields(CFAbsoluteTimeGetGregorianDate(last + 1, paris.get()), 2024, 3, 31, 3, 0);
}

TEST_F(CfDateTest, SystemZoneFollowsTz) {
  // A leading colon is dropped, and a path into the zoneinfo directory is cut to the zone's name.
  // GMT+02:00 means two hours east, the opposite of the Etc names. An empty or unknown name falls
  // back to GMT.
  struct Case {
    const char* tz;
    double offset_in_january;
    const char* name;
  } cases[] = {
      {"Asia/Tokyo", 9 * 3600, "Asia/Tokyo"},
      {":America/New_York", -5 * 3600, "America/New_York"},
      {"/usr/share/zoneinfo/Europe/Berlin", 3600, "Europe/Berlin"},
      {"EST5EDT", -5 * 3600, "EST5EDT"},
      {"GMT+02:00", 2 * 3600, "GMT+02:00"},
      {"", 0, "GMT"},
      {"Not/A_Zone", 0, "GMT"},
  };
  // The offsets in the table are winter ones, so the instant has to lie outside summer time: New
  // York would be at -4 hours in July.
  const double january = CFGregorianDateGetAbsoluteTime(Date(2024, 1, 15), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ZoneHolder zone = SystemZoneWithTz(c.tz);
    ASSERT_TRUE(zone);
    EXPECT_EQ(CFTimeZoneGetSecondsFromGMT(zone.get(), january), c.offset_in_january);
    EXPECT_EQ(ToUtf8(CFTimeZoneGetName(zone.get())), c.name);
  }
}

// Without TZ the system zone is the machine's; a change of either is seen on the next copy.
TEST_F(CfDateTest, SystemZoneWithoutTzIsTheMachines) {
  // TZ wins whenever it is set, even to an empty string; the machine's zone counts when it is
  // unset. The last row repeats the first after names that failed, so a zone kept from an earlier
  // copy would show up.
  struct Case {
    const char* tz;  // null: unset
    const char* machine;
    const char* name;
  } cases[] = {
      {nullptr, "Asia/Tokyo", "Asia/Tokyo"},
      {nullptr, "America/New_York", "America/New_York"},
      {nullptr, "GMT+05:30", "GMT+05:30"},  // a zone known only by its offset
      {"Europe/Berlin", "America/New_York", "Europe/Berlin"},
      {"", "Asia/Tokyo", "GMT"},  // TZ set but empty: GMT, as the C library takes it
      {nullptr, "Not/A_Zone", "GMT"},
      {nullptr, "", "GMT"},  // a machine that names no zone
      {nullptr, "Asia/Tokyo", "Asia/Tokyo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz ? c.tz : "(unset)") + " on " + c.machine);
    if (c.tz != nullptr) {
      env_.SetVariable("TZ", c.tz);
    } else {
      // An earlier row may have left TZ set, and it would hide the machine's zone.
      env_.UnsetVariable("TZ");
    }
    env_.SetHostTimeZone(c.machine);
    ZoneHolder zone(CFTimeZoneCopySystem());
    ASSERT_TRUE(zone);
    EXPECT_EQ(ToUtf8(CFTimeZoneGetName(zone.get())), c.name);
  }
  // The real machine's zone, read through the test Env's default.
  env_.Clear();
  ZoneHolder host(CFTimeZoneCopySystem());
  // The name depends on where the test runs, so this can ask no more than that there is a zone.
  EXPECT_TRUE(host);
}

TEST_F(CfDateTest, FractionOfASecondIsKept) {
  const double at = CFGregorianDateGetAbsoluteTime(Date(2024, 5, 6, 13, 45, 59.9), nullptr);
  const CFGregorianDate d = CFAbsoluteTimeGetGregorianDate(at, nullptr);
  ExpectFields(d, 2024, 5, 6, 13, 45, 59.9);
  // The 4D time of day drops the fraction.
  const int32_t time =
      static_cast<int32_t>(static_cast<double>(d.hour * 3600 + d.minute * 60) + d.second);
  // The cast cuts toward zero: 49500 + 59.9 = 49559.9 becomes 49559.
  EXPECT_EQ(time, 13 * 3600 + 45 * 60 + 59);
  // Negative instants keep their fraction on the right side of the second.
  const CFGregorianDate early = CFAbsoluteTimeGetGregorianDate(-0.25, nullptr);
  // A quarter second before 2001 is 23:59:59 plus 0.75. Cutting toward zero instead of rounding
  // down would leave a second of -0.25.
  ExpectFields(early, 2000, 12, 31, 23, 59, 59.75);
}

TEST_F(CfDateTest, FieldsOutsideTheirRangeRollOver) {
  // Months roll into years first, then days count on from the month. For 2024/127/-128, month 127
  // is 10 years and 7 months, so July 2034; day -128 is 129 days before July 1, which is February
  // 22. Month -1 is November of the year before, so month 0 as January is an exception to the
  // counting, not part of it.
  struct Case {
    CFGregorianDate date;
    SInt32 year;
    int month, day, hour, minute;
  } cases[] = {
      {Date(0, 0, 0), -1, 12, 31, 0, 0},       // the null 4D date
      {Date(2024, 0, 15), 2024, 1, 15, 0, 0},  // month 0 counts as January
      {Date(2024, -1, 15), 2023, 11, 15, 0, 0},
      {Date(2023, 13, 1), 2024, 1, 1, 0, 0},
      {Date(2024, 3, 0), 2024, 2, 29, 0, 0},
      {Date(2023, 3, 0), 2023, 2, 28, 0, 0},
      {Date(2024, 2, 30), 2024, 3, 1, 0, 0},
      {Date(2024, 1, 1, 24, 60), 2024, 1, 2, 1, 0},
      {Date(2024, 1, 1, -1, 0), 2023, 12, 31, 23, 0},
      {Date(2024, -12, 1), 2022, 12, 1, 0, 0},
      {Date(2024, 127, -128), 2034, 2, 22, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.date.year) + "/" + std::to_string(c.date.month) + "/" +
                 std::to_string(c.date.day));
    const double at = CFGregorianDateGetAbsoluteTime(c.date, nullptr);
    ExpectFields(CFAbsoluteTimeGetGregorianDate(at, nullptr), c.year, c.month, c.day, c.hour,
                 c.minute);
  }
}

// Checks the bounds of each field alone, so February 31 would pass, and the year is not looked at.
// A NaN second fails, since its comparisons are false.
bool FieldsInRange(const CFGregorianDate& d) {
  return d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= 31 && d.hour >= 0 &&
         d.hour <= 23 && d.minute >= 0 && d.minute <= 59 && d.second >= 0 && d.second < 60;
}

TEST_F(CfDateTest, ExtremeInputsGiveDefinedResults) {
  ZoneHolder paris = SystemZoneWithTz("Europe/Paris");
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (CFTimeZoneRef zone : {static_cast<CFTimeZoneRef>(nullptr), paris.get()}) {
    // 3.0e12 seconds is some 95,000 years and 1e15 about 32 million, which still fits a 32-bit
    // year; 1e300 does not. NaN and the infinities must also come back with fields in range.
    for (double at : {nan, inf, -inf, 1e300, -1e300, 1e15, -1e15, 3.0e12, -3.0e12}) {
      SCOPED_TRACE(at);
      const CFGregorianDate d = CFAbsoluteTimeGetGregorianDate(at, zone);
      EXPECT_TRUE(FieldsInRange(d));
      // A null zone would answer 0 whatever the instant, so Paris stands in to make the check
      // count.
      EXPECT_TRUE(std::isfinite(CFTimeZoneGetSecondsFromGMT(zone ? zone : paris.get(), at)));
    }
    for (SInt32 year : {INT32_MAX, INT32_MIN, 0, -32768, 32767}) {
      // One value goes into month, day, hour and minute together, so the roll-overs add up at both
      // ends of the 8-bit fields.
      for (int small : {-128, 0, 127}) {
        const double at =
            CFGregorianDateGetAbsoluteTime(Date(year, small, small, small, small, 0), zone);
        EXPECT_TRUE(std::isfinite(at)) << year << " " << small;
      }
    }
  }
  // Far years go round the 400-year cycle and come back whole.
  for (SInt32 year : {100000, -100000, 1000000, -1000000, 200000000, -200000000}) {
    SCOPED_TRACE(year);
    // 200 million years are about 6.3e15 seconds, below 2^53 (about 9.0e15), so whole seconds are
    // still exact in a double.
    const double at = CFGregorianDateGetAbsoluteTime(Date(year, 7, 14, 12, 30, 15), paris.get());
    ExpectFields(CFAbsoluteTimeGetGregorianDate(at, paris.get()), year, 7, 14, 12, 30, 15);
  }
  // Each 4D year, month and day (16 bits cut to the calendar's fields) reads back in range.
  for (int year = -32768; year <= 32767; year += 997) {
    // Steps of 997 give 66 years, and as 997 shares no factor with 400 they fall on varied places
    // in the leap-year cycle. Month 0 and day 0 lead to December 31 of the year before.
    const double at = CFGregorianDateGetAbsoluteTime(Date(year, 0, 0), paris.get());
    EXPECT_TRUE(FieldsInRange(CFAbsoluteTimeGetGregorianDate(at, paris.get()))) << year;
  }
  // A NaN second makes the instant NaN rather than some plausible date.
  EXPECT_TRUE(std::isnan(CFGregorianDateGetAbsoluteTime(Date(2024, 1, 1, 0, 0, nan), nullptr)));
}

TEST_F(CfDateTest, DatesAndClock) {
  store::Holder<CFDateRef> a(CFDateCreate(nullptr, 10.5));
  store::Holder<CFDateRef> b(CFDateCreate(nullptr, 10.5));
  store::Holder<CFDateRef> c(CFDateCreate(nullptr, 11));
  EXPECT_EQ(CFDateGetAbsoluteTime(a.get()), 10.5);
  EXPECT_TRUE(CFEqual(a.get(), b.get()));
  EXPECT_EQ(CFHash(a.get()), CFHash(b.get()));
  EXPECT_FALSE(CFEqual(a.get(), c.get()));
  // Null reads as 0, which is also the first instant of 2001, so the result alone cannot tell the
  // two apart.
  EXPECT_EQ(CFDateGetAbsoluteTime(nullptr), 0);
  EXPECT_EQ(CFGetTypeID(a.get()), CFDateGetTypeID());
  // The clock counts from 2001: some time after 2020 now.
  EXPECT_GT(CFAbsoluteTimeGetCurrent(), 19 * 365.0 * 86400);
  // Has to follow the check above: from here the clock stands at 1234.5, some twenty minutes into
  // 2001, and that check would fail.
  env_.SetNow(1234.5);
  EXPECT_EQ(CFAbsoluteTimeGetCurrent(), 1234.5) << "the clock is the Env's";
}

TEST_F(CfDateTest, NamedZones) {
  StringHolder name = Utf8("Europe/Moscow");
  ZoneHolder moscow(CFTimeZoneCreateWithName(nullptr, name.get(), false));
  ASSERT_TRUE(moscow);
  // Instant 0 falls in January 2001, when Moscow was three hours ahead.
  EXPECT_EQ(CFTimeZoneGetSecondsFromGMT(moscow.get(), 0), 3 * 3600);
  EXPECT_EQ(CFGetTypeID(moscow.get()), CFTimeZoneGetTypeID());
  StringHolder bad = Utf8("Nowhere/Special");
  // Asking for an unknown zone by name gives null, unlike the system zone, which falls back to
  // GMT.
  EXPECT_EQ(CFTimeZoneCreateWithName(nullptr, bad.get(), true), nullptr);
  EXPECT_EQ(CFTimeZoneCreateWithName(nullptr, nullptr, true), nullptr);
  // A null zone counts as offset 0, yet it has no name: the next line expects null, not "GMT".
  EXPECT_EQ(CFTimeZoneGetSecondsFromGMT(nullptr, 0), 0);
  EXPECT_EQ(CFTimeZoneGetName(nullptr), nullptr);
  // A zone of another kind is taken as GMT.
  store::Holder<CFTypeRef> foreign(new ForeignObject);
  const double at =
      CFGregorianDateGetAbsoluteTime(Date(2024, 1, 1), static_cast<CFTimeZoneRef>(foreign.get()));
  EXPECT_EQ(at, CFGregorianDateGetAbsoluteTime(Date(2024, 1, 1), nullptr));
}

}  // namespace
}  // namespace store_test
