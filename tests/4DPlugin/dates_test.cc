// Birthday and record dates through FourDPack: the two conversions between a 4D date and a
// store date, the system zone of the birthday, GMT for creation and modification dates.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>

#include "4DPlugin/frame/references.h"
#include "store/address_book.h"
#include "store/core_foundation.h"
#include "store/store_testing.h"
#include "tests/4DPlugin/plugin_testutil.h"

namespace abtest {
namespace {

// Seconds since 2001-01-01 00:00:00 GMT of a GMT calendar instant, computed here (not by the
// store) so that the store's calendar is what the tests check.
CFAbsoluteTime GmtInstant(int year, unsigned month, unsigned day, int hour, int minute,
                          double second) {
  using namespace std::chrono;
  sys_days date =
      year_month_day{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
  sys_days epoch = year_month_day{std::chrono::year{2001}, January, std::chrono::day{1}};
  return static_cast<double>((date - epoch).count()) * 86400.0 + hour * 3600.0 + minute * 60.0 +
         second;
}

bool SameDate(PA_Date a, PA_Date b) {
  return a.fDay == b.fDay && a.fMonth == b.fMonth && a.fYear == b.fYear;
}

std::string Show(PA_Date d) {
  return std::to_string(d.fDay) + "/" + std::to_string(d.fMonth) + "/" + std::to_string(d.fYear);
}

class DatesTest : public PluginTest {
 protected:
  // Makes `zone` the system time zone for the next commands.
  void InZone(const char* zone) { env_.SetVariable("TZ", zone); }

  host::CallOutcome SetBirthday(int32_t record, int16_t day, int16_t month, int16_t year) {
    Variable ref = Variable::Longint(record);
    Variable date = Variable::Date(day, month, year);
    return Run("KOV_AB_SetBirthday", {&ref, &date});
  }

  // Reads a date with one of the three readers; the variable starts with a non-null date so
  // that a reader that forgets to write shows.
  PA_Date ReadDate(const char* command, int32_t record) {
    Variable ref = Variable::Longint(record);
    Variable date = Variable::Date(9, 9, 1999);
    host::CallOutcome outcome = Run(command, {&ref, &date});
    EXPECT_TRUE(outcome.alerts.empty()) << command;
    EXPECT_FALSE(outcome.result.has_value()) << command;
    return date.date();
  }

  PA_Date BirthdayOf(int32_t record) { return ReadDate("KOV_AB_GetBirthdayDate", record); }
  PA_Date CreationDateOf(int32_t record) { return ReadDate("KOV_AB_GetCreationDate", record); }

  // The modification date and its time of day.
  std::pair<PA_Date, int32_t> LastSaveOf(int32_t record) {
    Variable ref = Variable::Longint(record);
    Variable date = Variable::Date(9, 9, 1999);
    Variable time = Variable::Time(4242);
    host::CallOutcome outcome = Run("KOV_AB_GetLastSaveDate", {&ref, &date, &time});
    EXPECT_TRUE(outcome.alerts.empty());
    EXPECT_FALSE(outcome.result.has_value());
    return {date.date(), time.time()};
  }

  // Changes the person, so that the store stamps its modification date.
  void Touch(int32_t person) {
    EXPECT_TRUE(RunWithLongs("KOV_AB_SetViewAsCompany", {person}).alerts.empty());
  }
};

// One birthday: set while one zone is the system zone, read back while another is.
struct BirthdayCase {
  const char* setZone;
  const char* readZone;
  PA_Date set;
  PA_Date expected;
};

TEST_F(DatesTest, BirthdayIsMidnightInTheSystemZone) {
  const BirthdayCase cases[] = {
      // Round trips in one zone, east and west of GMT, with and without summer time.
      {"Europe/Paris", "Europe/Paris", {24, 12, 1970}, {24, 12, 1970}},
      {"America/New_York", "America/New_York", {24, 12, 1970}, {24, 12, 1970}},
      {"Asia/Tokyo", "Asia/Tokyo", {24, 12, 1970}, {24, 12, 1970}},
      {"UTC", "UTC", {24, 12, 1970}, {24, 12, 1970}},
      {"Europe/Paris", "Europe/Paris", {1, 7, 2024}, {1, 7, 2024}},
      // The days on which summer time starts and ends.
      {"Europe/Paris", "Europe/Paris", {31, 3, 2024}, {31, 3, 2024}},
      {"Europe/Paris", "Europe/Paris", {27, 10, 2024}, {27, 10, 2024}},
      {"America/New_York", "America/New_York", {10, 3, 2024}, {10, 3, 2024}},
      // Summer time that started at midnight: that day has no midnight, the day stays.
      {"America/Sao_Paulo", "America/Sao_Paulo", {4, 11, 2018}, {4, 11, 2018}},
      // One hour east of GMT: midnight there is 23:00 GMT the day before.
      {"Etc/GMT-1", "UTC", {24, 12, 1970}, {23, 12, 1970}},
      {"Europe/Paris", "UTC", {24, 12, 1970}, {23, 12, 1970}},
      {"Europe/Paris", "UTC", {1, 7, 2024}, {30, 6, 2024}},
      {"Asia/Tokyo", "UTC", {1, 1, 2000}, {31, 12, 1999}},
      // West of GMT: midnight there is later the same day in GMT.
      {"America/New_York", "UTC", {24, 12, 1970}, {24, 12, 1970}},
      {"UTC", "America/New_York", {24, 12, 1970}, {23, 12, 1970}},
      {"UTC", "Asia/Tokyo", {24, 12, 1970}, {24, 12, 1970}},
      {"Europe/Paris", "America/New_York", {1, 7, 2024}, {30, 6, 2024}},
      // Far years, leap days, and the years before the calendar's reform.
      {"UTC", "UTC", {29, 2, 2000}, {29, 2, 2000}},
      {"UTC", "UTC", {1, 1, 1}, {1, 1, 1}},
      {"UTC", "UTC", {15, 10, 1582}, {15, 10, 1582}},
      {"UTC", "UTC", {4, 10, 1582}, {4, 10, 1582}},
      {"UTC", "UTC", {31, 12, 32767}, {31, 12, 32767}},
  };
  int32_t person = AddedPerson("Ann", "Birthday");
  for (const BirthdayCase& c : cases) {
    SCOPED_TRACE(std::string(c.setZone) + " -> " + c.readZone + ", " + Show(c.set));
    InZone(c.setZone);
    EXPECT_TRUE(SetBirthday(person, c.set.fDay, c.set.fMonth, c.set.fYear).alerts.empty());
    InZone(c.readZone);
    PA_Date got = BirthdayOf(person);
    EXPECT_TRUE(SameDate(got, c.expected)) << "got " << Show(got);
  }
}

TEST_F(DatesTest, PersonWithoutBirthdayReadsTheNullDate) {
  int32_t person = AddedPerson("No", "Birthday");
  EXPECT_TRUE(SameDate(BirthdayOf(person), PA_Date{0, 0, 0}));
}

// The stored instant is midnight of that day in the system zone, on the proleptic Gregorian
// calendar (the days before the calendar reform of 1582 counted the same way). Read from the
// record itself: no command shows the instant.
TEST_F(DatesTest, StoredBirthdayIsThatMidnight) {
  struct Instant {
    const char* zone;
    PA_Date set;
    CFAbsoluteTime expected;
  };
  const Instant cases[] = {
      {"UTC", {24, 12, 1970}, GmtInstant(1970, 12, 24, 0, 0, 0)},
      {"UTC", {1, 1, 2001}, 0.0},
      {"Europe/Paris", {24, 12, 1970}, GmtInstant(1970, 12, 23, 23, 0, 0)},
      {"Europe/Paris", {1, 7, 2024}, GmtInstant(2024, 6, 30, 22, 0, 0)},
      {"America/New_York", {10, 3, 2024}, GmtInstant(2024, 3, 10, 5, 0, 0)},
      {"Asia/Tokyo", {1, 1, 2000}, GmtInstant(1999, 12, 31, 15, 0, 0)},
      {"UTC", {4, 10, 1582}, GmtInstant(1582, 10, 4, 0, 0, 0)},
      {"UTC", {1, 1, 1}, GmtInstant(1, 1, 1, 0, 0, 0)},
      {"UTC", {1, 13, 2020}, GmtInstant(2021, 1, 1, 0, 0, 0)},
  };
  int32_t person = AddedPerson("Exact", "Instant");
  for (const Instant& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + ", " + Show(c.set));
    InZone(c.zone);
    SetBirthday(person, c.set.fDay, c.set.fMonth, c.set.fYear);
    CFTypeRef value = ABRecordCopyValue(ResolveRecord(person), kABBirthdayProperty);
    ASSERT_NE(value, nullptr);
    ASSERT_EQ(CFGetTypeID(value), CFDateGetTypeID());
    EXPECT_DOUBLE_EQ(CFDateGetAbsoluteTime(static_cast<CFDateRef>(value)), c.expected);
    CFRelease(value);
  }
}

// Month and day go to the calendar as the low 8 bits of the 4D fields, signed; the year
// whole. Each row's 4D date must store what its equivalent stores.
TEST_F(DatesTest, MonthAndDayAreTakenAsTheirLowEightBits) {
  struct Equivalence {
    PA_Date given;
    PA_Date same;
  };
  const Equivalence cases[] = {
      {{5, 257, 2020}, {5, 1, 2020}},     // month 0x101 is month 1
      {{0x118, 3, 2020}, {24, 3, 2020}},  // day 0x118 is day 24
      {{5, -255, 2020}, {5, 1, 2020}},    // 0xFF01: low byte 1
      {{-232, 3, 2020}, {24, 3, 2020}},   // 0xFF18: low byte 24
      {{200, 1, 2020}, {-56, 1, 2020}},   // 200 is -56 as a signed byte
      {{5, 255, 2020}, {5, -1, 2020}},    // 255 is -1
  };
  InZone("UTC");
  int32_t a = AddedPerson("A", "Bits");
  int32_t b = AddedPerson("B", "Bits");
  for (const Equivalence& c : cases) {
    SCOPED_TRACE(Show(c.given) + " as " + Show(c.same));
    SetBirthday(a, c.given.fDay, c.given.fMonth, c.given.fYear);
    SetBirthday(b, c.same.fDay, c.same.fMonth, c.same.fYear);
    EXPECT_TRUE(SameDate(BirthdayOf(a), BirthdayOf(b)))
        << Show(BirthdayOf(a)) << " vs " << Show(BirthdayOf(b));
  }
}

// Impossible dates go to the calendar unchecked and roll over as the calendar does them.
TEST_F(DatesTest, ImpossibleDatesRollOver) {
  const BirthdayCase cases[] = {
      {"UTC", "UTC", {0, 0, 0}, {31, 12, -1}},  // the null 4D date
      {"UTC", "UTC", {1, 13, 2020}, {1, 1, 2021}},
      {"UTC", "UTC", {40, 1, 2020}, {9, 2, 2020}},
      {"UTC", "UTC", {0, 3, 2020}, {29, 2, 2020}},
      {"UTC", "UTC", {-1, 3, 2021}, {27, 2, 2021}},
      {"UTC", "UTC", {31, 4, 2021}, {1, 5, 2021}},
      {"Europe/Paris", "Europe/Paris", {0, 0, 0}, {31, 12, -1}},
  };
  int32_t person = AddedPerson("Odd", "Dates");
  for (const BirthdayCase& c : cases) {
    SCOPED_TRACE(std::string(c.setZone) + ", " + Show(c.set));
    InZone(c.setZone);
    EXPECT_TRUE(SetBirthday(person, c.set.fDay, c.set.fMonth, c.set.fYear).alerts.empty());
    InZone(c.readZone);
    PA_Date got = BirthdayOf(person);
    EXPECT_TRUE(SameDate(got, c.expected)) << "got " << Show(got);
  }
}

// Any three 16-bit fields are stored and read back without a crash or an undefined value
// (the sanitizer build checks the arithmetic), and the year that comes back is the low
// 16 bits of the calendar's year.
TEST_F(DatesTest, AnySixteenBitFieldsAreSafe) {
  const int16_t values[] = {INT16_MIN, -32767, -256, -129, -128, -1,  0,
                            1,         12,     13,   127,  128,  255, 32767};
  InZone("Asia/Tokyo");
  int32_t person = AddedPerson("Edge", "Fields");
  for (int16_t day : values) {
    for (int16_t month : values) {
      for (int16_t year :
           {int16_t{INT16_MIN}, int16_t{-1}, int16_t{0}, int16_t{1970}, int16_t{INT16_MAX}}) {
        SCOPED_TRACE(Show(PA_Date{day, month, year}));
        ASSERT_TRUE(SetBirthday(person, day, month, year).alerts.empty());
        PA_Date got = BirthdayOf(person);
        // A calendar date: the day and month a calendar gives.
        EXPECT_GE(got.fDay, 1);
        EXPECT_LE(got.fDay, 31);
        EXPECT_GE(got.fMonth, 1);
        EXPECT_LE(got.fMonth, 12);
      }
    }
  }
  // An ordinary day of a far year comes back whole at both ends of the 16-bit range.
  SetBirthday(person, 15, 6, INT16_MAX);
  EXPECT_TRUE(SameDate(BirthdayOf(person), PA_Date{15, 6, INT16_MAX}));
  SetBirthday(person, 15, 6, INT16_MIN);
  EXPECT_TRUE(SameDate(BirthdayOf(person), PA_Date{15, 6, INT16_MIN}));
}

TEST_F(DatesTest, RefusedBirthdayShowsOneAlert) {
  int32_t group = RunForResult("KOV_AB_CreateGroup");
  Variable book = Variable::Longint(Book());
  int32_t result = RunForResult("KOV_AB_SelectAllPeople", {&book});
  struct Refused {
    const char* what;
    int32_t ref;
  };
  const Refused cases[] = {
      {"a group", group},
      {"reference 0", 0},
      {"an unknown reference", 999999},
      {"the book", Book()},
      {"a result reference", result},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.what);
    host::CallOutcome outcome = SetBirthday(c.ref, 24, 12, 1970);
    ASSERT_EQ(outcome.alerts.size(), 1u);
    EXPECT_EQ(outcome.alerts[0], "Error: couldn't set birthday");
    EXPECT_FALSE(outcome.result.has_value());
  }
  // A person that is in no book takes a birthday like any other.
  int32_t loose = NewPerson();
  InZone("UTC");
  EXPECT_TRUE(SetBirthday(loose, 2, 3, 1980).alerts.empty());
  EXPECT_TRUE(SameDate(BirthdayOf(loose), PA_Date{2, 3, 1980}));
}

// References that name no record read as "no such date": the null date, time 0.
TEST_F(DatesTest, BadReferencesReadTheNullDate) {
  Variable book = Variable::Longint(Book());
  int32_t result = RunForResult("KOV_AB_SelectAllPeople", {&book});
  for (int32_t ref : {0, 999999, -5, Book(), result}) {
    SCOPED_TRACE(ref);
    EXPECT_TRUE(SameDate(BirthdayOf(ref), PA_Date{0, 0, 0}));
    EXPECT_TRUE(SameDate(CreationDateOf(ref), PA_Date{0, 0, 0}));
    auto [date, time] = LastSaveOf(ref);
    EXPECT_TRUE(SameDate(date, PA_Date{0, 0, 0}));
    EXPECT_EQ(time, 0);
  }
}

// Record dates: the store stamps them from its clock; the readers give them in GMT,
// whatever the system zone, with the time of day truncated to the second.
TEST_F(DatesTest, RecordDatesAreGmtWithTruncatedTime) {
  struct Stamp {
    const char* zone;
    CFAbsoluteTime at;
    PA_Date date;
    int32_t time;
  };
  const Stamp cases[] = {
      {"UTC", GmtInstant(2024, 3, 10, 13, 45, 59.9), {10, 3, 2024}, 13 * 3600 + 45 * 60 + 59},
      {"Asia/Tokyo", GmtInstant(2024, 3, 10, 13, 45, 59.9), {10, 3, 2024}, 49559},
      // 00:30 in Paris (winter) is 23:30 GMT the day before.
      {"Europe/Paris", GmtInstant(2024, 1, 14, 23, 30, 0), {14, 1, 2024}, 23 * 3600 + 30 * 60},
      {"America/New_York", GmtInstant(2024, 7, 4, 2, 0, 0.999), {4, 7, 2024}, 7200},
      {"UTC", GmtInstant(2001, 1, 1, 0, 0, 0), {1, 1, 2001}, 0},
      {"UTC", GmtInstant(1999, 12, 31, 23, 59, 59.999), {31, 12, 1999}, 86399},
  };
  for (const Stamp& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + Show(c.date));
    InZone(c.zone);
    env_.SetNow(c.at);
    int32_t person = AddedPerson("Stamped", "Person");
    EXPECT_TRUE(SameDate(CreationDateOf(person), c.date)) << Show(CreationDateOf(person));
    auto [date, time] = LastSaveOf(person);
    EXPECT_TRUE(SameDate(date, c.date)) << Show(date);
    EXPECT_EQ(time, c.time);
  }
}

TEST_F(DatesTest, ModificationDateFollowsChangesAndCreationDateStays) {
  InZone("UTC");
  env_.SetNow(GmtInstant(2020, 5, 1, 8, 0, 0));
  int32_t person = AddedPerson("Early", "Bird");
  env_.SetNow(GmtInstant(2021, 6, 2, 9, 30, 15.5));
  Touch(person);
  EXPECT_TRUE(SameDate(CreationDateOf(person), PA_Date{1, 5, 2020}));
  auto [date, time] = LastSaveOf(person);
  EXPECT_TRUE(SameDate(date, PA_Date{2, 6, 2021})) << Show(date);
  EXPECT_EQ(time, 9 * 3600 + 30 * 60 + 15);

  // The dates are kept with the book.
  Save();
  std::string uid = ValueOf(person, 35);
  ReopenBook();
  Variable book = Variable::Longint(Book());
  Variable uidVar = Variable::String(uid);
  int32_t again = RunForResult("KOV_AB_GetRecRefFromUID", {&book, &uidVar});
  ASSERT_NE(again, 0);
  EXPECT_TRUE(SameDate(CreationDateOf(again), PA_Date{1, 5, 2020}));
  EXPECT_EQ(LastSaveOf(again).second, 9 * 3600 + 30 * 60 + 15);
}

TEST_F(DatesTest, BirthdaySurvivesSaveAndReopen) {
  InZone("America/New_York");
  int32_t person = AddedPerson("Kept", "Birthday");
  SetBirthday(person, 24, 12, 1970);
  std::string uid = ValueOf(person, 35);
  Save();
  ReopenBook();
  Variable book = Variable::Longint(Book());
  Variable uidVar = Variable::String(uid);
  int32_t again = RunForResult("KOV_AB_GetRecRefFromUID", {&book, &uidVar});
  ASSERT_NE(again, 0);
  EXPECT_TRUE(SameDate(BirthdayOf(again), PA_Date{24, 12, 1970}));
}

// No date command keeps an object it made: the zone, the date copies and the Gregorian
// conversions are all released (a replaced birthday frees the one it replaces).
TEST_F(DatesTest, NoCommandLeaks) {
  InZone("Europe/Paris");
  int32_t person = AddedPerson("Leak", "Check");
  int32_t group = RunForResult("KOV_AB_CreateGroup");
  SetBirthday(person, 1, 1, 2000);  // the first birthday stays in the record
  BirthdayOf(person);
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  const Step steps[] = {
      {"set a birthday", [&] { SetBirthday(person, 24, 12, 1970); }},
      {"refused birthday", [&] { SetBirthday(group, 24, 12, 1970); }},
      {"read the birthday", [&] { BirthdayOf(person); }},
      {"read no birthday", [&] { BirthdayOf(group); }},
      {"creation date", [&] { CreationDateOf(person); }},
      {"modification date", [&] { LastSaveOf(person); }},
      {"bad reference", [&] { LastSaveOf(0); }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    int64_t before = store::LiveObjectCount();
    s.run();
    EXPECT_EQ(store::LiveObjectCount(), before);
  }
}

}  // namespace
}  // namespace abtest
