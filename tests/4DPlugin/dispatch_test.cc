// The entry point and the dispatcher: which selectors run a command, and that no command
// crashes on references that name nothing, or something of another kind.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "4DPlugin/frame/command_table.h"
#include "tests/4DPlugin/plugin_testutil.h"

namespace abtest {
namespace {

class DispatchTest : public PluginTest {};

TEST_F(DispatchTest, SelectorsThatNameNoCommandLeaveTheResultUntouched) {
  for (int32_t selector : {0, 51, 57, -3, -4, INT32_MIN, INT32_MAX, -2}) {
    Variable arg = Variable::Longint(1);
    host::CallOutcome outcome = host_.Call(selector, {&arg});
    EXPECT_FALSE(outcome.result.has_value()) << "selector " << selector;
    EXPECT_TRUE(outcome.alerts.empty()) << "selector " << selector;
    EXPECT_EQ(host_.raw_result(), host::Host::kResultSentinel) << "selector " << selector;
  }
}

// -1 and -200 run no command and leave the result storage alone; commands work after either.
TEST_F(DispatchTest, InitialisationRunsNoCommandAndEitherSelectorHandsOverTheHost) {
  for (int32_t selector : {-1, -200}) {
    host::Host other(FourDPack);
    host::CallOutcome outcome = other.Init(selector);
    EXPECT_FALSE(outcome.result.has_value()) << "selector " << selector;
    EXPECT_TRUE(outcome.alerts.empty()) << "selector " << selector;
    EXPECT_EQ(other.raw_result(), host::Host::kResultSentinel) << "selector " << selector;
    host::CallOutcome book = other.Call(SelectorOf("KOV_AB_GetABRef"), {});
    EXPECT_TRUE(book.result.has_value()) << "selector " << selector;
    EXPECT_EQ(other.raw_result(), book.result.value_or(0));
    EXPECT_FALSE(other.Deinit().result.has_value());
  }
  host_.Init();
}

TEST_F(DispatchTest, TableCoversEverySelectorFromMinusTwoTo56) {
  for (uint32_t i = 0; i < kCommandTableSize; ++i) {
    EXPECT_EQ(kCommandTable[i].selector, static_cast<int32_t>(i) - 2);
  }
  EXPECT_EQ(kCommandTable[0 + 2].name, nullptr);
  EXPECT_EQ(kCommandTable[51 + 2].name, nullptr);
  // Every named entry runs its command; only -2, -1, 0 and 51 run nothing.
  int named = 0;
  for (const CommandEntry& entry : kCommandTable) {
    EXPECT_EQ(entry.name == nullptr, entry.function == nullptr) << entry.selector;
    if (entry.name != nullptr) ++named;
  }
  EXPECT_EQ(named, 55);
}

TEST_F(DispatchTest, TheBookReferenceIsTheSameEveryTime) {
  int32_t first = Book();
  EXPECT_NE(first, 0);
  EXPECT_EQ(Book(), first);
}

// Every built command, called with every argument a reference could be: 0, a number that
// names nothing, a result array where a record is expected, a record where a book is.
TEST_F(DispatchTest, NoCommandCrashesOnBadReferences) {
  int32_t book = Book();
  int32_t person = AddedPerson("Ada", "Lovelace");
  Variable bookVar = Variable::Longint(book);
  int32_t array = 0;
  if (SelectorOf("KOV_AB_SelectAllPeople") != 0) {
    host::CallOutcome all = Run("KOV_AB_SelectAllPeople", {&bookVar});
    array = all.result.value_or(0);
  }
  const int32_t badRefs[] = {0, 987654, -5, array, person, book};
  for (const CommandEntry& entry : kCommandTable) {
    if (entry.function == nullptr) continue;
    for (int32_t bad : badRefs) {
      std::vector<Variable> vars;
      for (const char* kind = entry.arguments; *kind != '\0'; ++kind) {
        switch (*kind) {
          case 'L':
            vars.push_back(Variable::Longint(bad));
            break;
          case 'I':
            vars.push_back(Variable::Integer(static_cast<int16_t>(bad)));
            break;
          case 'S':
            vars.push_back(Variable::String("x"));
            break;
          case 'T':
            vars.push_back(Variable::Text("x"));
            break;
          case 'D':
            vars.push_back(Variable::Date(1, 1, 2000));
            break;
          case 'H':
            vars.push_back(Variable::Time(0));
            break;
          case 'O':
            vars.push_back(Variable::Blob({'1'}));
            break;
          case 'Y':
            vars.push_back(Variable::TextArray({"a", "b"}));
            break;
          default:
            FAIL() << "unknown kind " << *kind;
        }
      }
      std::vector<Variable*> args;
      for (Variable& v : vars) args.push_back(&v);
      host_.Call(entry.selector, args);  // must return, whatever it answers
    }
  }
  SUCCEED();
}

}  // namespace
}  // namespace abtest
