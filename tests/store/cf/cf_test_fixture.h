// A fixture for the CF value tests: every object made in a test is freed by its end.
#ifndef TESTS_STORE_CF_TEST_FIXTURE_H_
#define TESTS_STORE_CF_TEST_FIXTURE_H_

#include <gtest/gtest.h>

#include <string>

#include "store/cf/cf_types.h"
#include "store/cf/object.h"

namespace store_test {

class CfTest : public ::testing::Test {
 protected:
  void SetUp() override { live_at_start_ = store::LiveObjectCount(); }
  void TearDown() override {
    EXPECT_EQ(store::LiveObjectCount(), live_at_start_) << "objects leaked or freed twice";
  }

 private:
  int64_t live_at_start_ = 0;
};

// An object of a kind that no CF function takes, to pass where another kind is expected.
struct ForeignObject final : public store::Object {
  ForeignObject() : Object(store::TypeId::kSearchElement) {}
};

using StringHolder = store::Holder<CFStringRef>;

inline StringHolder Utf8(const std::string& text) {
  return StringHolder(CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text.data()),
                                              static_cast<CFIndex>(text.size()),
                                              kCFStringEncodingUTF8, false));
}

inline StringHolder Bytes(const std::string& bytes, CFStringEncoding encoding,
                          bool external = false) {
  return StringHolder(CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(bytes.data()),
                                              static_cast<CFIndex>(bytes.size()), encoding,
                                              external));
}

inline std::string ToUtf8(CFStringRef s) {
  const CFStringObject* o = store::As<CFStringObject>(s);
  return o ? o->ToUtf8() : std::string("<null>");
}

}  // namespace store_test

#endif  // TESTS_STORE_CF_TEST_FIXTURE_H_
