/*
 * Runs plug-in commands by name against a temporary address book. A name becomes a selector
 * through kCommandTable, host_ makes the call, and the helpers built on Run wrap plain values as
 * Variables and unpack the outcome. SetUp must point the store at the new path before a command
 * opens the shared book.
 */
#include "tests/4DPlugin/plugin_testutil.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "4DPlugin/frame/command_table.h"
#include "store/base/env.h"
#include "store/store_testing.h"

namespace abtest {

// An unknown name fails the test without stopping it, so Run still goes on to call selector 0.
int32_t SelectorOf(const std::string& name) {
  for (const CommandEntry& entry : kCommandTable) {
    if (entry.name != nullptr && name == entry.name) return entry.selector;
  }
  ADD_FAILURE() << "no command named " << name;
  return 0;
}

store_test::TestEnv& PluginTest::ProcessTestEnv() {
  static auto* env = new store_test::TestEnv;  // never destroyed
  return *env;
}

void PluginTest::SetUp() {
  // A writable array, because mkdtemp replaces the X's in place.
  char pattern[] = "/tmp/abtest-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  dir_ = pattern;
  book_path_ = dir_ + "/AddressBook.sqlite";
  env_.Clear();
  env_.SetVariable("ADDRESS_BOOK_FILE", book_path_);
  store::SetEnvForTesting(&env_);
  store::ResetSharedBookForTesting();
  host_.Init();
}

void PluginTest::TearDown() {
  // The shared book goes first, while its environment and directory still exist.
  store::ResetSharedBookForTesting();
  store::SetEnvForTesting(nullptr);
  // With an error code, remove_all reports a failed clean-up here instead of throwing.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

host::CallOutcome PluginTest::Run(const std::string& name, const std::vector<Variable*>& args) {
  return host_.Call(SelectorOf(name), args);
}

int32_t PluginTest::RunForResult(const std::string& name, const std::vector<Variable*>& args) {
  host::CallOutcome outcome = Run(name, args);
  EXPECT_TRUE(outcome.result.has_value()) << name << " set no result";
  return outcome.result.value_or(0);
}

host::CallOutcome PluginTest::RunWithLongs(const std::string& name,
                                           const std::vector<int32_t>& longs) {
  std::vector<Variable> vars;
  vars.reserve(longs.size());
  for (int32_t l : longs) vars.push_back(Variable::Longint(l));
  std::vector<Variable*> args;
  // Pointers are taken only once vars is full, since a reallocation would leave them dangling.
  for (Variable& v : vars) args.push_back(&v);
  return Run(name, args);
}

int32_t PluginTest::Book() { return RunForResult("KOV_AB_GetABRef"); }

int32_t PluginTest::NewPerson() { return RunForResult("KOV_AB_CreatePerson"); }

int32_t PluginTest::AddedPerson(const std::string& first, const std::string& last) {
  int32_t person = NewPerson();
  Variable ref = Variable::Longint(person);
  Variable firstName = Variable::String(first);
  Variable lastName = Variable::String(last);
  Run("KOV_AB_SetFirstName", {&ref, &firstName});
  Run("KOV_AB_SetLastName", {&ref, &lastName});
  EXPECT_TRUE(RunWithLongs("KOV_AB_AddPerson", {Book(), person}).alerts.empty());
  return person;
}

void PluginTest::Save() {
  host::CallOutcome outcome = RunWithLongs("KOV_AB_Save", {Book()});
  // The message is evaluated only when the check fails, so front() never meets an empty list.
  EXPECT_TRUE(outcome.alerts.empty()) << outcome.alerts.front();
}

void PluginTest::ReopenBook() { store::ResetSharedBookForTesting(); }

std::string PluginTest::ValueOf(int32_t record, int16_t code) {
  Variable ref = Variable::Longint(record);
  Variable propertyCode = Variable::Integer(code);
  // This text comes back if the command writes nothing, which sets that case apart from an empty
  // value.
  Variable out = Variable::String("unchanged");
  Run("KOV_AB_GetValueFromRecord", {&ref, &propertyCode, &out});
  return out.bytes();
}

}  // namespace abtest
