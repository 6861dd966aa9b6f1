// The real Env: what the plug-in reads for its users, from the process it runs in.
#include "store/base/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <ctime>
#include <memory>

#include "tests/store/file/test_env.h"

namespace store_test {
namespace {

// The one test that changes the process environment: the real Env must read it there.
TEST(EnvTest, DefaultReadsTheProcessEnvironment) {
  const char* name = "AB_ENV_TEST_VARIABLE";
  store::Env* env = store::Env::Default();
  ASSERT_EQ(setenv(name, "a value", 1), 0);
  EXPECT_EQ(env->GetVariable(name), "a value");
  ASSERT_EQ(setenv(name, "", 1), 0);
  // A set but empty variable gives an empty string, so a caller can tell it from a missing one,
  // which gives nullopt.
  EXPECT_EQ(env->GetVariable(name), "") << "set but empty is not unset";
  unsetenv(name);
  EXPECT_EQ(env->GetVariable(name), std::nullopt);
}

TEST(EnvTest, DefaultClocks) {
  store::Env* env = store::Env::Default();
  const double unix_now = static_cast<double>(std::time(nullptr));
  // Now() counts from a later epoch than time(), so the offset between the two is subtracted. The
  // two seconds allow for the fraction that time() drops and for the gap between the calls.
  EXPECT_NEAR(env->Now(), unix_now - store::kUnixEpochToAbsolute, 2.0);
  const double first = env->MonotonicSeconds();
  // Equal readings pass, since both calls may fall within one tick.
  EXPECT_LE(first, env->MonotonicSeconds());
}

TEST(EnvTest, DefaultHostZoneIsOneIcuKnows) {
  store::Env* env = store::Env::Default();
  const std::string id = env->HostTimeZoneId();
  EXPECT_EQ(env->HostTimeZoneId(), id) << "read once";
  if (id.empty()) GTEST_SKIP() << "this machine names no time zone";
  std::unique_ptr<icu::TimeZone> zone(
      icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(id)));
  ASSERT_TRUE(zone);
  // ICU gives its unknown zone, not null, for a name it does not know, so the null check alone
  // would let a wrong name pass.
  EXPECT_FALSE(*zone == icu::TimeZone::getUnknown()) << id;
}

TEST(EnvTest, TestEnvStandsInUntilTheScopeEnds) {
  TestEnv env;
  env.SetVariable("HOME", "/nowhere");
  {
    ScopedEnv scoped(&env);
    EXPECT_EQ(store::CurrentEnv(), &env);
    EXPECT_EQ(store::CurrentEnv()->HomeDirectory(), "/nowhere");
    EXPECT_EQ(store::CurrentEnv()->GetVariable("PATH"), std::nullopt) << "its own variables only";
  }
  // The scope has ended while env is still alive, so the default must be back.
  EXPECT_EQ(store::CurrentEnv(), store::Env::Default());
}

}  // namespace
}  // namespace store_test
