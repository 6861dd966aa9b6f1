// KOV_AB_Save on a file system that fails under it: the alert, the changes kept, and the
// next save writing them.
#include <gtest/gtest.h>

#include <string>

#include "4DPlugin/frame/references.h"
#include "store/address_book.h"
#include "tests/4DPlugin/plugin_testutil.h"
#include "tests/store/file/fault_vfs_testutil.h"

namespace abtest {
namespace {

using store_test::Fault;
using store_test::FaultVfs;

// Makes a save fail in three ways, one after another, and checks that the person added beforehand
// still reaches the file with the next save. Each round reopens the book, adds a person, arms a
// fault around one save, saves again, then looks the person up by unique id in a freshly opened
// book. The fault is set through static calls, so it must be disarmed before the second save.
class SaveFaultTest : public PluginTest {
 protected:
  // Disarms before the base class cleans up, so a fault still armed cannot hit that work.
  void TearDown() override {
    FaultVfs::Disarm();
    PluginTest::TearDown();
  }
  std::string UniqueIdOf(int32_t record) {
    CFStringRef uid = ABRecordCopyUniqueId(ResolveRecord(record));
    char buffer[256] = "";
    if (uid != nullptr) {
      CFStringGetCString(uid, buffer, sizeof buffer, kCFStringEncodingMacRoman);
      CFRelease(uid);
    }
    return buffer;
  }
};

TEST_F(SaveFaultTest, FailingDiskAlertsAndKeepsTheChangesForTheNextSave) {
  FaultVfs::Install();  // before the book opens its file
  for (Fault fault : {Fault::kWrite, Fault::kSync, Fault::kDiskFull}) {
    SCOPED_TRACE(store_test::FaultName(fault));
    ReopenBook();
    int32_t person = AddedPerson("Ann", store_test::FaultName(fault));
    std::string uid = UniqueIdOf(person);
    FaultVfs::Arm(fault, 1);
    host::CallOutcome outcome = RunWithLongs("KOV_AB_Save", {Book()});
    FaultVfs::Disarm();
    ASSERT_EQ(outcome.alerts.size(), 1u);
    EXPECT_EQ(outcome.alerts[0], "Error: couldn't save");
    EXPECT_EQ(RunWithLongs("KOV_AB_HasUnsavedChanges", {Book()}).result, 1);
    Save();
    EXPECT_EQ(RunWithLongs("KOV_AB_HasUnsavedChanges", {Book()}).result, 0);

    // Reopening makes the lookup depend on what the second save wrote; only the id string is
    // carried over.
    ReopenBook();
    Variable book = Variable::Longint(Book());
    Variable id = Variable::String(uid);
    host::CallOutcome found = Run("KOV_AB_GetRecRefFromUID", {&book, &id});
    EXPECT_NE(found.result.value_or(0), 0) << "the person was saved after the fault";
  }
}

}  // namespace
}  // namespace abtest
