// The kit and the host side, through FourDPack, with a stand-in dispatcher that runs
// whatever the test gives it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include "host/host_side.h"
#include "kit/plugin_api.h"

namespace {
// Checks how arguments, results, alerts and handles cross between a plugin command and its host. A
// test builds Variables, passes a lambda to Run, and the host's call comes back through FourDPack
// to PluginMain, which runs the lambda held here; the test then inspects what the lambda saw and
// what the Variables hold. The slot is shared by the whole process, so it must be filled before a
// call and emptied afterwards, since the lambdas refer to locals of their test.
std::function<void(int32_t, PA_PluginParameters)> g_plugin;
}  // namespace

extern "C" void PluginMain(int32_t selector, PA_PluginParameters params) {
  // Calling an empty std::function throws, so a dispatch made while no test has a command
  // installed does nothing instead.
  if (g_plugin) g_plugin(selector, params);
}

namespace {

using host::Variable;

class KitTest : public ::testing::Test {
 protected:
  void SetUp() override { host_.Init(); }
  // Runs before host_ is destroyed, so no later dispatch can reach a lambda whose captured locals
  // are gone.
  void TearDown() override { g_plugin = nullptr; }

  host::CallOutcome Run(std::function<void(PA_PluginParameters)> command,
                        const std::vector<Variable*>& args) {
    // The selector is dropped: the command would run for whichever one arrives, not just the 1
    // that Run sends. It stays installed until the next Run or TearDown.
    g_plugin = [command](int32_t, PA_PluginParameters params) { command(params); };
    return host_.Call(1, args);
  }

  host::Host host_{FourDPack};
};

TEST_F(KitTest, StringOf255CharactersArrivesWholeWithItsTerminator) {
  Variable s = Variable::String(std::string(255, 'x'));
  char buffer[300];
  // The filler makes both edges visible: 255 characters occupy 0 to 254, the terminator must
  // replace the G at 255, and the G at 256 must survive.
  memset(buffer, 'G', sizeof buffer);
  Run([&](PA_PluginParameters p) { PA_GetStringParameter(p, 1, buffer); }, {&s});
  EXPECT_EQ(std::string(buffer), std::string(255, 'x'));
  EXPECT_EQ(buffer[255], '\0');
  EXPECT_EQ(buffer[256], 'G') << "the kit wrote past 256 bytes";
}

TEST_F(KitTest, EmptyTextGivesLengthZeroAndLeavesTheBufferAlone) {
  Variable t = Variable::Text("");
  char buffer[8] = "keep";
  // Starts at -1 so that the zero expected below can only have come from the kit.
  int32_t length = -1;
  Run([&](PA_PluginParameters p) { length = PA_GetTextParameter(p, 1, buffer); }, {&t});
  EXPECT_EQ(length, 0);
  EXPECT_STREQ(buffer, "keep");
}

TEST_F(KitTest, TextIsCopiedWithoutTerminatorAndWrittenBackCut) {
  // The explicit length keeps the zero byte and what follows it; built from the bare literal, the
  // string would end after "a".
  Variable in = Variable::Text(std::string("a\0b\xe9", 4));
  Variable out = Variable::Text("old text");
  std::string seen;
  Run(
      [&](PA_PluginParameters p) {
        char buffer[32000];
        int32_t n = PA_GetTextParameter(p, 1, buffer);
        // No terminator is written, so the returned length is the sole bound on the valid bytes.
        seen.assign(buffer, static_cast<size_t>(n));
        std::string big(40000, 'z');
        PA_SetTextParameter(p, 2, big.data(), static_cast<int32_t>(big.size()));
      },
      {&in, &out});
  EXPECT_EQ(seen, std::string("a\0b\xe9", 4)) << "bytes must cross unchanged";
  EXPECT_EQ(out.bytes().size(), 32000u);
}

TEST_F(KitTest, ReturnShortWidensWithItsSign) {
  // Widening without the sign would turn the 16-bit -1 into 65535.
  host::CallOutcome outcome = Run([](PA_PluginParameters p) { PA_ReturnShort(p, -1); }, {});
  ASSERT_TRUE(outcome.result.has_value());
  EXPECT_EQ(*outcome.result, -1);
}

TEST_F(KitTest, NoReturnLeavesTheResultStorageUntouched) {
  host::CallOutcome outcome = Run([](PA_PluginParameters) {}, {});
  EXPECT_FALSE(outcome.result.has_value());
  EXPECT_EQ(host_.raw_result(), host::Host::kResultSentinel);
}

TEST_F(KitTest, AlertsArriveInOrderAndAreCutAt255) {
  host::CallOutcome outcome = Run(
      [](PA_PluginParameters) {
        PA_Alert("first");
        PA_Alert(std::string(300, 'm').c_str());
      },
      {});
  ASSERT_EQ(outcome.alerts.size(), 2u);
  EXPECT_EQ(outcome.alerts[0], "first");
  EXPECT_EQ(outcome.alerts[1], std::string(255, 'm'));
}

TEST_F(KitTest, StringsAreWrittenIntoTheirVariables) {
  Variable s = Variable::String("previous");
  Variable d = Variable::Date(1, 1, 2000);
  Variable h = Variable::Time(0);
  Run(
      [](PA_PluginParameters p) {
        // The hex escape ends at "r", which is not a hex digit, so this is the single byte FC
        // followed by "rich".
        PA_SetStringParameter(p, 1, "Z\xfcrich");
        PA_SetDateParameter(p, 2, 24, 12, 1970);
        PA_SetTimeParameter(p, 3, 49559);
      },
      {&s, &d, &h});
  EXPECT_EQ(s.bytes(), "Z\xfcrich");
  EXPECT_EQ(d.date().fDay, 24);
  EXPECT_EQ(d.date().fMonth, 12);
  EXPECT_EQ(d.date().fYear, 1970);
  EXPECT_EQ(h.time(), 49559);
}

// Which elements PA_GetStringInArray hands over, and when it leaves the buffer alone.
TEST_F(KitTest, ArrayElementsByKindAndIndex) {
  // Two elements are counted, yet index 0 is also readable and gives an empty string; 3 and -1
  // fall outside and leave the buffer alone. A text array answers only the text getter, cut to 255
  // characters, and a scalar reports -1 elements, which sets it apart from an empty array.
  Variable strings = Variable::StringArray({"one", "two"});
  Variable texts = Variable::TextArray({std::string(300, 't')});
  Variable longs = Variable::LongintArray({7});
  Variable scalar = Variable::Longint(3);
  struct Row {
    Variable* array;
    int32_t index;
    bool as_text;
    const char* expected;
    int32_t count;
  };
  // Must outlive the rows, because one of them keeps a pointer into it.
  std::string cut(255, 't');
  Row rows[] = {
      {&strings, 1, false, "one", 2},        {&strings, 2, false, "two", 2},
      {&strings, 0, false, "", 2},           {&strings, 3, false, "untouched", 2},
      {&strings, -1, false, "untouched", 2}, {&texts, 1, false, "untouched", 1},
      {&texts, 1, true, cut.c_str(), 1},     {&longs, 1, false, "untouched", 1},
      {&scalar, 1, false, "untouched", -1},
  };
  for (const Row& row : rows) {
    char buffer[256] = "untouched";
    int32_t count = 0;
    Run(
        [&](PA_PluginParameters p) {
          PA_Variable v = PA_GetVariableParameter(p, 1);
          count = PA_GetArrayNbElements(v);
          if (row.as_text) {
            PA_GetTextInArrayAsString(v, row.index, buffer);
          } else {
            PA_GetStringInArray(v, row.index, buffer);
          }
        },
        {row.array});
    EXPECT_STREQ(buffer, row.expected) << "index " << row.index;
    EXPECT_EQ(count, row.count);
  }
}

TEST_F(KitTest, BlobHandleReplacedIsDisposedAndNewOneBelongsToTheVariable) {
  int64_t before = host::LiveHandleCount();
  {
    Variable blob = Variable::Blob({'a', 'b'});
    Run(
        [](PA_PluginParameters p) {
          PA_Handle old = PA_GetBlobHandleParameter(p, 1);
          EXPECT_EQ(PA_GetHandleSize(old), 2);
          PA_Handle h = PA_NewHandle(3);
          char* bytes = PA_LockHandle(h);
          PA_MoveBlock("xyz", bytes, 3);
          PA_UnlockHandle(h);
          // Ownership passes to the variable here, so the command must not dispose of h. The old
          // handle goes at the same time, which is why the count below is one above the start and
          // not two.
          PA_SetBlobHandleParameter(p, 1, h);
        },
        {&blob});
    EXPECT_EQ(blob.blob_bytes(), (std::vector<char>{'x', 'y', 'z'}));
    EXPECT_EQ(host::LiveHandleCount(), before + 1);
  }
  // The block has ended, so the variable's destructor has released the replacement too.
  EXPECT_EQ(host::LiveHandleCount(), before);
}

// A handle handed over is the host's, even when the call has no such argument to hold it.
TEST_F(KitTest, BlobHandleSetOnAMissingArgumentIsDisposed) {
  int64_t before = host::LiveHandleCount();
  Run([](PA_PluginParameters p) { PA_SetBlobHandleParameter(p, 2, PA_NewHandle(4)); }, {});
  EXPECT_EQ(host::LiveHandleCount(), before);
}

// A real read as a longint is rounded to the nearest; out of range, infinite or not a number
// it gives the lowest longint, without ever converting an out-of-range double to an integer.
TEST_F(KitTest, RealReadAsLongintRoundsOrGivesTheLowest) {
  // 1.5 rules out truncation, and -1.5 rules out adding a half and rounding down, which would give
  // -1. At the upper edge 2147483647.4 still rounds to the largest longint, while .6 would round
  // to one more and so gives the lowest.
  const struct {
    double real;
    int32_t expected;
  } rows[] = {
      {1.4, 1},
      {1.5, 2},
      {-1.5, -2},
      {2147483647.4, 2147483647},
      {-2147483648.4, INT32_MIN},
      {2147483647.6, INT32_MIN},
      {1e300, INT32_MIN},
      {-1e300, INT32_MIN},
      {std::numeric_limits<double>::infinity(), INT32_MIN},
      {std::numeric_limits<double>::quiet_NaN(), INT32_MIN},
  };
  for (const auto& row : rows) {
    Variable real = Variable::Real(row.real);
    int32_t got = 0;
    Run([&](PA_PluginParameters p) { got = PA_GetLongParameter(p, 1); }, {&real});
    EXPECT_EQ(got, row.expected) << row.real;
  }
}

TEST_F(KitTest, MissingArgumentsReadAsEmpty) {
  // Both start non-empty, so the kit has to write the zero and the terminator itself. Index 0 lies
  // before the first argument, 5 beyond the last.
  int32_t l = 1;
  char s[256] = "x";
  Run(
      [&](PA_PluginParameters p) {
        l = PA_GetLongParameter(p, 5);
        PA_GetStringParameter(p, 0, s);
      },
      {});
  EXPECT_EQ(l, 0);
  EXPECT_STREQ(s, "");
}

// The kit takes the host's table at -1 or -200 and routes every operation through it; a
// table of another version is not taken. (The tables are static: the kit keeps the last one.)
TEST(KitEntryTest, TheTableOfTheLastInitialisationIsUsed) {
  // Static because a lambda converts to the plain function pointer in the table only if it
  // captures nothing.
  static int32_t seen = 0;
  static int calls = 0;
  struct Table {
    PA_HostCallbacks callbacks{};
    explicit Table(void (*return_long)(void*, int32_t)) {
      callbacks.version = kHostCallbacksVersion;
      callbacks.size = sizeof callbacks;
      callbacks.return_long = return_long;
    }
  };
  static Table first([](void*, int32_t value) { seen = value; });
  // Negating the value shows which table was used: the same 7 arrives as 7 through the first and
  // as -7 through this one.
  static Table second([](void*, int32_t value) { seen = -value; });
  static Table wrong([](void*, int32_t) { ++calls; });
  wrong.callbacks.version = kHostCallbacksVersion + 1;
  g_plugin = [](int32_t selector, PA_PluginParameters params) {
    // Only selector 1 returns a value, so the initialising calls cannot change what was seen.
    if (selector == 1) PA_ReturnLong(params, 7);
  };
  int32_t result = 0;
  FourDPack(-1, &first.callbacks, nullptr, &result);
  // No table is passed here, so the value can arrive only through the one kept from the call
  // before.
  FourDPack(1, nullptr, nullptr, &result);
  EXPECT_EQ(seen, 7);
  FourDPack(-200, &second.callbacks, nullptr, &result);
  FourDPack(1, nullptr, nullptr, &result);
  EXPECT_EQ(seen, -7);
  FourDPack(-1, &wrong.callbacks, nullptr, &result);
  FourDPack(1, nullptr, nullptr, &result);
  EXPECT_EQ(seen, -7);
  EXPECT_EQ(calls, 0);
  // A plain TEST has no fixture to empty the slot for it.
  g_plugin = nullptr;
}

}  // namespace
