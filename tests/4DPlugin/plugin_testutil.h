// A fixture for tests that drive the plug-in through FourDPack, as the host does: a fresh
// address book file per test, a test environment for the store (no variables but the
// book's file), the host side of the kit, and calls by command name.
#ifndef TESTS_4DPLUGIN_PLUGIN_TESTUTIL_H_
#define TESTS_4DPLUGIN_PLUGIN_TESTUTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/host_side.h"
#include "tests/store/file/test_env.h"

namespace abtest {

using host::Variable;

// The selector of a command, by its name in 4D code (fails the test when unknown).
int32_t SelectorOf(const std::string& name);

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Calls a command by name; `args` are read and written in place.
  host::CallOutcome Run(const std::string& name, const std::vector<Variable*>& args = {});
  // Calls a command and returns its function result (failing the test when it sets none).
  int32_t RunForResult(const std::string& name, const std::vector<Variable*>& args = {});
  // Calls a command with longint arguments (references, codes) and returns the outcome.
  host::CallOutcome RunWithLongs(const std::string& name, const std::vector<int32_t>& longs);

  // The book reference.
  int32_t Book();
  // A new person, not in the book.
  int32_t NewPerson();
  // A new person with these names, added to the book (not saved).
  int32_t AddedPerson(const std::string& first, const std::string& last);
  // Saves the book; fails the test on an alert.
  void Save();
  // Forgets the shared book, so that the next command opens the file afresh.
  void ReopenBook();

  // The text read back by KOV_AB_GetValueFromRecord (bytes in Mac OS Roman).
  std::string ValueOf(int32_t record, int16_t code);

  std::string dir_;
  std::string book_path_;
  // The store's environment during the test, cleared at its start. It lives as long as the
  // process, as objects of a test's book that references still hold may read it later.
  store_test::TestEnv& env_ = ProcessTestEnv();
  host::Host host_{FourDPack};

 private:
  static store_test::TestEnv& ProcessTestEnv();
};

}  // namespace abtest

#endif  // TESTS_4DPLUGIN_PLUGIN_TESTUTIL_H_
