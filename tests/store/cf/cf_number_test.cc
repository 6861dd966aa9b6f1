/*
 * Checks that numbers convert between integer and floating types and report whether anything was
 * lost. Tables pair a source number with a target type, the value that should be written and the
 * result that CFNumberGetValue should return. A conversion that loses something still writes the
 * nearest value it can and returns false, so the tests look at both the output and the result. The
 * other tests cover the type a number reports, null and unknown arguments, and equality between
 * integers and doubles.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "tests/store/cf/cf_test_fixture.h"

namespace store_test {
namespace {

class CfNumberTest : public CfTest {};
using NumberHolder = store::Holder<CFNumberRef>;

NumberHolder Int64(int64_t v) {
  return NumberHolder(CFNumberCreate(nullptr, kCFNumberSInt64Type, &v));
}
NumberHolder Double(double v) {
  return NumberHolder(CFNumberCreate(nullptr, kCFNumberFloat64Type, &v));
}

struct IntCase {
  const char* name;
  // A function rather than a finished number, so that the constant table creates no objects before
  // the tests run. Lambdas without captures convert to this pointer type.
  NumberHolder (*make)();
  CFNumberType type;
  int64_t expected;  // what is written, widened
  // The result expected from CFNumberGetValue: false if the value had to be limited, cut or
  // replaced.
  bool exact;
};

// Integers out of range stop at the nearest limit: 300 becomes 127 in 8 bits. Fractions are cut
// toward zero, so -2.75 gives -2, and NaN gives 0. The two ends of 64 bits differ: 2^63 is one
// more than INT64_MAX and is limited, while -2^63 is INT64_MIN itself and therefore exact.
const IntCase kIntCases[] = {
    {"fits8", [] { return Int64(-128); }, kCFNumberSInt8Type, -128, true},
    {"over8", [] { return Int64(300); }, kCFNumberSInt8Type, 127, false},
    {"under16", [] { return Int64(-40000); }, kCFNumberShortType, -32768, false},
    {"fits32", [] { return Int64(2147483647); }, kCFNumberIntType, 2147483647, true},
    {"over32", [] { return Int64(2147483648LL); }, kCFNumberSInt32Type, 2147483647, false},
    {"char", [] { return Int64(65); }, kCFNumberCharType, 65, true},
    {"fraction", [] { return Double(2.75); }, kCFNumberSInt32Type, 2, false},
    {"negativeFraction", [] { return Double(-2.75); }, kCFNumberSInt32Type, -2, false},
    {"wholeDouble", [] { return Double(-7.0); }, kCFNumberSInt16Type, -7, true},
    {"nan", [] { return Double(NAN); }, kCFNumberSInt64Type, 0, false},
    {"hugeDouble", [] { return Double(1e300); }, kCFNumberSInt64Type, INT64_MAX, false},
    {"minusInfinity", [] { return Double(-INFINITY); }, kCFNumberLongType, INT64_MIN, false},
    {"twoTo63", [] { return Double(9223372036854775808.0); }, kCFNumberSInt64Type, INT64_MAX,
     false},
    {"minusTwoTo63", [] { return Double(-9223372036854775808.0); }, kCFNumberSInt64Type, INT64_MIN,
     true},
    {"cfindex", [] { return Int64(-5); }, kCFNumberCFIndexType, -5, true},
};

// Reads as many bytes as the type has and extends the sign. Reading all 8 would mix in bytes that
// the conversion did not write. The default branch serves the 8-byte types, long and CFIndex among
// them.
int64_t ReadWidened(const void* p, CFNumberType type) {
  switch (type) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType:
      return *static_cast<const int8_t*>(p);
    case kCFNumberSInt16Type:
    case kCFNumberShortType:
      return *static_cast<const int16_t*>(p);
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
      return *static_cast<const int32_t*>(p);
    default:
      return *static_cast<const int64_t*>(p);
  }
}

TEST_F(CfNumberTest, IntegerConversionsReportLoss) {
  for (const IntCase& c : kIntCases) {
    SCOPED_TRACE(c.name);
    NumberHolder n = c.make();
    alignas(8) unsigned char out[8];
    // A filled buffer shows up a conversion that writes nothing. Left at zero, the NaN case, which
    // expects 0, could pass without any write.
    std::memset(out, 0xAB, sizeof out);
    EXPECT_EQ(CFNumberGetValue(n.get(), c.type, out), c.exact);
    EXPECT_EQ(ReadWidened(out, c.type), c.expected);
  }
}

TEST_F(CfNumberTest, FloatingConversionsReportLoss) {
  // A double holds whole numbers exactly up to 2^53 and a float up to 2^24. So 2^53 + 1 and
  // 16777217 (2^24 + 1) both lose their last 1 and report it. 1e300 overflows a float to infinity
  // and counts as a loss, but infinity itself passes over unchanged.
  struct Case {
    const char* name;
    NumberHolder number;
    CFNumberType type;
    double expected;
    bool exact;
  } cases[] = {
      {"int to double", Int64(1 << 30), kCFNumberDoubleType, 1073741824.0, true},
      {"big int to double", Int64((1LL << 53) + 1), kCFNumberFloat64Type, 9007199254740992.0,
       false},
      {"int max to double", Int64(INT64_MAX), kCFNumberFloat64Type, 9223372036854775808.0, false},
      {"half to float", Double(0.5), kCFNumberFloat32Type, 0.5, true},
      {"tenth to float", Double(0.1), kCFNumberFloatType, static_cast<double>(0.1f), false},
      {"huge to float", Double(1e300), kCFNumberFloat32Type, INFINITY, false},
      {"int to float", Int64(16777217), kCFNumberFloat32Type, 16777216.0, false},
      {"infinity to float", Double(INFINITY), kCFNumberFloat32Type, INFINITY, true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    double got;
    if (c.type == kCFNumberFloat32Type || c.type == kCFNumberFloatType) {
      // A float target receives 4 bytes, so it needs a float variable; widening it to double
      // afterwards changes nothing.
      float f;
      EXPECT_EQ(CFNumberGetValue(c.number.get(), c.type, &f), c.exact);
      got = f;
    } else {
      EXPECT_EQ(CFNumberGetValue(c.number.get(), c.type, &got), c.exact);
    }
    // Compared without tolerance, since the table holds the very values that rounding should give.
    EXPECT_EQ(got, c.expected);
  }
  float nan_out;
  NumberHolder nan = Double(NAN);
  // NaN stands apart from the table because it is unequal even to itself, so EXPECT_EQ could not
  // check it. Carrying it over counts as no loss.
  EXPECT_TRUE(CFNumberGetValue(nan.get(), kCFNumberFloat32Type, &nan_out));
  EXPECT_TRUE(std::isnan(nan_out));
}

TEST_F(CfNumberTest, EveryTypeRoundTrips) {
  const int8_t i8 = -8;
  const int16_t i16 = -1600;
  const int32_t i32 = -320000;
  const int64_t i64 = -6400000000LL;
  const float f32 = 1.25f;
  const double f64 = -2.5e100;
  const long l = -77;
  // The canonical type is what CFNumberGetType reports: names such as char, int and long come back
  // as the type of fixed width that matches, so a caller cannot learn which name was used to
  // create the number.
  struct Case {
    CFNumberType type;
    const void* value;
    CFNumberType canonical;
  } cases[] = {
      {kCFNumberSInt8Type, &i8, kCFNumberSInt8Type},
      {kCFNumberSInt16Type, &i16, kCFNumberSInt16Type},
      {kCFNumberSInt32Type, &i32, kCFNumberSInt32Type},
      {kCFNumberSInt64Type, &i64, kCFNumberSInt64Type},
      {kCFNumberFloat32Type, &f32, kCFNumberFloat32Type},
      {kCFNumberFloat64Type, &f64, kCFNumberFloat64Type},
      {kCFNumberCharType, &i8, kCFNumberSInt8Type},
      {kCFNumberShortType, &i16, kCFNumberSInt16Type},
      {kCFNumberIntType, &i32, kCFNumberSInt32Type},
      {kCFNumberLongType, &l, kCFNumberSInt64Type},
      {kCFNumberLongLongType, &i64, kCFNumberSInt64Type},
      {kCFNumberFloatType, &f32, kCFNumberFloat32Type},
      {kCFNumberDoubleType, &f64, kCFNumberFloat64Type},
      {kCFNumberCFIndexType, &l, kCFNumberSInt64Type},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    NumberHolder n(CFNumberCreate(nullptr, c.type, c.value));
    ASSERT_TRUE(n);
    EXPECT_EQ(CFNumberGetType(n.get()), c.canonical);
    alignas(8) unsigned char out[8] = {};
    EXPECT_TRUE(CFNumberGetValue(n.get(), c.type, out));
    // The buffer is larger than most of the types, so the comparison must stop at the width of the
    // type.
    const size_t size =
        (c.canonical == kCFNumberSInt8Type)                                           ? 1
        : (c.canonical == kCFNumberSInt16Type)                                        ? 2
        : (c.canonical == kCFNumberSInt32Type || c.canonical == kCFNumberFloat32Type) ? 4
                                                                                      : 8;
    EXPECT_EQ(std::memcmp(out, c.value, size), 0);
  }
  // An unknown type or a null value pointer creates nothing, so there is nothing to release.
  EXPECT_EQ(CFNumberCreate(nullptr, static_cast<CFNumberType>(99), &i8), nullptr);
  EXPECT_EQ(CFNumberCreate(nullptr, kCFNumberIntType, nullptr), nullptr);
  int sink = 0;
  EXPECT_FALSE(CFNumberGetValue(nullptr, kCFNumberIntType, &sink));
  NumberHolder n = Int64(1);
  EXPECT_FALSE(CFNumberGetValue(n.get(), kCFNumberIntType, nullptr));
}

TEST_F(CfNumberTest, EqualityAcrossRepresentations) {
  NumberHolder three = Int64(3), three_d = Double(3.0), half = Double(0.5);
  EXPECT_TRUE(CFEqual(three.get(), three_d.get()));
  // Equal objects must have equal hashes, or a dictionary that matches by value could miss a key.
  // The hash therefore cannot depend on whether 3 is stored as an integer or as a double.
  EXPECT_EQ(CFHash(three.get()), CFHash(three_d.get()));
  EXPECT_FALSE(CFEqual(three.get(), half.get()));
  NumberHolder big = Int64(INT64_MAX), big_d = Double(9223372036854775808.0);
  // The integer is 2^63 - 1 and the double is 2^63. Converting the integer to double would round
  // it up to 2^63 and wrongly find them equal, so the comparison has to be exact.
  EXPECT_FALSE(CFEqual(big.get(), big_d.get()));
}

}  // namespace
}  // namespace store_test
