// The environment that tests in this process give the store in place of the real one.
#ifndef TESTS_STORE_FILE_TEST_ENV_H_
#define TESTS_STORE_FILE_TEST_ENV_H_

#include <map>
#include <optional>
#include <string>

#include "store/base/env.h"

namespace store_test {

// An Env whose variables are its own (the process environment is neither read nor
// changed), whose clocks and machine time zone stand where the test sets them (the real
// ones until then), and whose file operations are the default Env's.
class TestEnv : public store::Env {
 public:
  std::optional<std::string> GetVariable(const char* name) override {
    auto found = variables_.find(name);
    if (found == variables_.end()) return std::nullopt;
    return found->second;
  }
  double Now() override { return now_ ? *now_ : Env::Now(); }
  double MonotonicSeconds() override { return monotonic_ ? *monotonic_ : Env::MonotonicSeconds(); }
  std::string HostTimeZoneId() override { return host_zone_ ? *host_zone_ : Env::HostTimeZoneId(); }

  void SetVariable(const std::string& name, const std::string& value) { variables_[name] = value; }
  void UnsetVariable(const std::string& name) { variables_.erase(name); }
  // Stops the clock of the store's dates at `now` (seconds since 2001-01-01 GMT).
  void SetNow(double now) { now_ = now; }
  // Stops the monotonic clock at `seconds`; a test moves it on with another call.
  void SetMonotonicSeconds(double seconds) { monotonic_ = seconds; }
  // Makes `id` the machine's time zone (the system zone while TZ is unset).
  void SetHostTimeZone(const std::string& id) { host_zone_ = id; }
  // No variables, the real clocks and zone again.
  void Clear() { *this = TestEnv(); }

 private:
  std::map<std::string, std::string> variables_;
  std::optional<double> now_;
  std::optional<double> monotonic_;
  std::optional<std::string> host_zone_;
};

// Makes `env` the store's Env while it lives, then puts back the one before.
class ScopedEnv {
 public:
  explicit ScopedEnv(store::Env* env) : before_(store::CurrentEnv()) {
    store::SetEnvForTesting(env);
  }
  ~ScopedEnv() { store::SetEnvForTesting(before_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  store::Env* before_;
};

}  // namespace store_test

#endif  // TESTS_STORE_FILE_TEST_ENV_H_
