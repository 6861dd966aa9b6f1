// Values and variables of the method language, as 4D holds them: texts are Unicode
// (UTF-16, as 4D counts characters), numbers are reals unless a variable is declared
// otherwise, dates are day, month and year (all 0 for the null date), times are seconds.
#ifndef TOOLS_ABHOST_VALUE_H_
#define TOOLS_ABHOST_VALUE_H_

#include <unicode/unistr.h>

#include <cstdint>
#include <string>
#include <vector>

namespace abhost {

enum class Type {
  kUndefined,
  kBoolean,
  kReal,
  kLongint,
  kInteger,
  kText,
  kDate,
  kTime,
  kBlob,
};

// The name 4D gives the type, for messages ("Longint", "Text").
const char* TypeName(Type type);

struct Date {
  int day = 0;
  int month = 0;
  int year = 0;
  bool IsNull() const { return day == 0 && month == 0 && year == 0; }
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int year, int month, int day);
Date CivilFromDays(int64_t days);

struct Value {
  Type type = Type::kUndefined;
  double number = 0;  // real, longint, integer, boolean (0 or 1), time (seconds)
  icu::UnicodeString text;
  Date date;
  std::vector<char> blob;

  static Value Real(double v);
  static Value Longint(int32_t v);
  static Value Integer(int16_t v);
  static Value Boolean(bool v);
  static Value Text(icu::UnicodeString v);
  static Value Utf8(const std::string& v);
  static Value DateOf(Date v);
  static Value Time(double seconds);
  static Value Blob(std::vector<char> v);

  bool IsNumber() const {
    return type == Type::kReal || type == Type::kLongint || type == Type::kInteger;
  }
  bool truth() const { return number != 0; }
};

// A real rounded to the nearest longint, as 4D converts it (halves away from zero); out of
// range gives the lowest longint.
int32_t ToLongint(double v);
// A number as an integer argument: rounded to a longint, then cut to 16 bits.
int16_t ToInteger(double v);

// How String writes a value: numbers as 4D writes them, dates as YYYY-MM-DD, times as
// HH:MM:SS, booleans as True and False.
icu::UnicodeString FormatValue(const Value& v);
icu::UnicodeString FormatNumber(double v);

std::string ToUtf8(const icu::UnicodeString& text);

enum class ArrayType { kText, kString, kLongint, kInteger, kReal, kDate, kBoolean };

const char* ArrayTypeName(ArrayType type);
// The type of the elements of an array.
Type ElementType(ArrayType type);

// A local variable. A scalar has a type once it is declared or first assigned; an array
// keeps its element 0, as 4D does.
struct Variable {
  bool is_array = false;
  bool assigned = false;
  Type type = Type::kUndefined;
  int max_length = 0;  // C_STRING and ARRAY STRING: the most characters kept; 0 for none
  Value value;
  ArrayType array_type = ArrayType::kText;
  std::vector<Value> elements;  // element 0 included
};

// The empty value of a type (0, "", the null date...).
Value EmptyValue(Type type);

}  // namespace abhost

#endif  // TOOLS_ABHOST_VALUE_H_
