/*
 * Builds, converts and prints the values of the method language. Each factory sets the type and
 * the one field that goes with it, leaving the other fields at their defaults; FormatValue chooses
 * the field by type again, so the two must agree. Reals, longints, integers, booleans and times
 * share `number`, a double, which holds every 32-bit integer exactly. Dates stay as day, month and
 * year, and the two civil-date functions turn them into day counts and back.
 */
#include "tools/abhost/value.h"

#include <cmath>
#include <cstdio>

namespace abhost {

const char* TypeName(Type type) {
  switch (type) {
    case Type::kUndefined:
      return "Undefined";
    case Type::kBoolean:
      return "Boolean";
    case Type::kReal:
      return "Real";
    case Type::kLongint:
      return "Longint";
    case Type::kInteger:
      return "Integer";
    case Type::kText:
      return "Text";
    case Type::kDate:
      return "Date";
    case Type::kTime:
      return "Time";
    case Type::kBlob:
      return "BLOB";
  }
  return "?";
}

const char* ArrayTypeName(ArrayType type) {
  switch (type) {
    case ArrayType::kText:
      return "Text array";
    case ArrayType::kString:
      return "String array";
    case ArrayType::kLongint:
      return "Longint array";
    case ArrayType::kInteger:
      return "Integer array";
    case ArrayType::kReal:
      return "Real array";
    case ArrayType::kDate:
      return "Date array";
    case ArrayType::kBoolean:
      return "Boolean array";
  }
  return "?";
}

Type ElementType(ArrayType type) {
  switch (type) {
    case ArrayType::kText:
    case ArrayType::kString:
      return Type::kText;
    case ArrayType::kLongint:
      return Type::kLongint;
    case ArrayType::kInteger:
      return Type::kInteger;
    case ArrayType::kReal:
      return Type::kReal;
    case ArrayType::kDate:
      return Type::kDate;
    case ArrayType::kBoolean:
      return Type::kBoolean;
  }
  return Type::kUndefined;
}

// Howard Hinnant's civil-date algorithms.
int64_t DaysFromCivil(int year, int month, int day) {
  // Years are counted from March, so that the leap day falls at the end: January and February
  // belong to the year before. 1970-01-01 has y 1969, era 4, yoe 369, mp 10, doy 306 and doe
  // 135080, and 4 * 146097 + 135080 - 719468 is 0.
  int64_t y = year - (month <= 2 ? 1 : 0);
  // Division rounds towards zero, so negative years are shifted first to round down: -1 belongs to
  // era -1, not 0.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t mp = (month + 9) % 12;
  int64_t doy = (153 * mp + 2) / 5 + day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Date CivilFromDays(int64_t z) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. Day 0 has doe 135080, which gives (135080 - 92
  // + 3 - 0) / 365 = 369.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // Turns the March-based month back: 0 to 9 are March to December, 10 and 11 are January and
  // February of the next calendar year.
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return Date{static_cast<int>(d), static_cast<int>(m), static_cast<int>(y + (m <= 2 ? 1 : 0))};
}

Value Value::Real(double v) {
  Value r;
  r.type = Type::kReal;
  r.number = v;
  return r;
}

Value Value::Longint(int32_t v) {
  Value r;
  r.type = Type::kLongint;
  r.number = v;
  return r;
}

Value Value::Integer(int16_t v) {
  Value r;
  r.type = Type::kInteger;
  r.number = v;
  return r;
}

Value Value::Boolean(bool v) {
  Value r;
  r.type = Type::kBoolean;
  r.number = v ? 1 : 0;
  return r;
}

Value Value::Text(icu::UnicodeString v) {
  Value r;
  r.type = Type::kText;
  r.text = std::move(v);
  return r;
}

Value Value::Utf8(const std::string& v) { return Text(icu::UnicodeString::fromUTF8(v)); }

Value Value::DateOf(Date v) {
  Value r;
  r.type = Type::kDate;
  r.date = v;
  return r;
}

Value Value::Time(double seconds) {
  Value r;
  r.type = Type::kTime;
  // Fractions of a second are dropped towards zero: 59.9 is kept as 59 and -1.5 as -1.
  r.number = std::trunc(seconds);
  return r;
}

Value Value::Blob(std::vector<char> v) {
  Value r;
  r.type = Type::kBlob;
  r.blob = std::move(v);
  return r;
}

// Setting the type is enough, as the defaults of the other fields are already the empty values.
Value EmptyValue(Type type) {
  Value v;
  v.type = type;
  return v;
}

int32_t ToLongint(double v) {
  if (std::isnan(v)) return INT32_MIN;
  // Rounds the magnitude and puts the sign back, so 2.5 gives 3 and -2.5 gives -3.
  double r = v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5);
  // The range is tested on the rounded double, since casting one that doesn't fit is undefined
  // behaviour.
  if (r > 2147483647.0 || r < -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(r);
}

// The cut keeps the low 16 bits: 40000 becomes -25536. A number out of longint range becomes 0,
// because the lowest longint has only zeros there.
int16_t ToInteger(double v) { return static_cast<int16_t>(ToLongint(v)); }

icu::UnicodeString FormatNumber(double v) {
  char buf[64];
  if (std::isnan(v)) return icu::UnicodeString("NaN");
  if (std::trunc(v) == v && std::fabs(v) < 1e15) {
    // Negative zero equals 0 and is replaced, or it would print as "-0".
    std::snprintf(buf, sizeof buf, "%.0f", v == 0 ? 0.0 : v);
  } else {
    // Fifteen digits hide the noise of binary fractions: 0.1 + 0.2 prints as 0.3.
    std::snprintf(buf, sizeof buf, "%.15g", v);
  }
  return icu::UnicodeString(buf, -1, icu::UnicodeString::kInvariant);
}

icu::UnicodeString FormatValue(const Value& v) {
  char buf[64];
  switch (v.type) {
    case Type::kUndefined:
      return icu::UnicodeString();
    case Type::kBoolean:
      return icu::UnicodeString(v.truth() ? "True" : "False");
    case Type::kReal:
    case Type::kLongint:
    case Type::kInteger:
      return FormatNumber(v.number);
    case Type::kText:
      return v.text;
    case Type::kDate:
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", v.date.year, v.date.month, v.date.day);
      return icu::UnicodeString(buf);
    case Type::kTime: {
      int64_t s = static_cast<int64_t>(v.number);
      const char* sign = s < 0 ? "-" : "";
      // The sign is written once in front; otherwise each part of a negative time would carry its
      // own. Hours don't wrap at 24: 90061 seconds give 25:01:01.
      if (s < 0) s = -s;
      std::snprintf(buf, sizeof buf, "%s%02lld:%02lld:%02lld", sign,
                    static_cast<long long>(s / 3600), static_cast<long long>(s / 60 % 60),
                    static_cast<long long>(s % 60));
      return icu::UnicodeString(buf);
    }
    case Type::kBlob:
      return icu::UnicodeString();
  }
  return icu::UnicodeString();
}

std::string ToUtf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace abhost
