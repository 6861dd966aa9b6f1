// Saves that survive the process: a child process changes and saves a book in a loop and is
// killed with SIGKILL at random moments. After each kill the file passes SQLite's integrity
// check, opens, and holds exactly what the last save that returned true held, or what the
// save in progress held when that one had committed. AB_CRASH_KILLS sets the number of
// kills (a few dozen by default; hundreds for the nightly run).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/store/engine/book_dump_testutil.h"
#include "tests/store/engine/book_testutil.h"
#include "tests/store/file/fault_vfs_testutil.h"
#include "tests/testutil/child_process.h"

namespace store_test {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// What a child's log says, read up to where the kill cut it.
struct Log {
  bool opened = false;
  std::string opened_as;   // the book as the child found it
  std::string last_saved;  // the book as the last save that returned true wrote it
  bool has_saved = false;
  bool in_progress = false;  // a save was written down but not its outcome
  std::string in_progress_as;
  int saves = 0;   // saves that returned true
  int failed = 0;  // saves that returned false
};

Log ParseLog(const std::string& text) {
  Log log;
  std::vector<std::string> lines;
  size_t start = 0;
  // Only whole lines count: the kill may have cut the last one.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    bool opened = line == "OPENED";
    if (!opened && line.rfind("SAVE ", 0) != 0) {
      if (line.rfind("DONE ", 0) == 0 && log.in_progress) {
        log.in_progress = false;
        if (line.back() == '1') {
          log.last_saved = log.in_progress_as;
          log.has_saved = true;
          ++log.saves;
        } else {
          ++log.failed;
        }
      }
      continue;
    }
    const std::string end = opened ? "END" : "END " + line.substr(5);
    std::string dump;
    size_t j = i + 1;
    while (j < lines.size() && lines[j] != end) dump += lines[j++] + "\n";
    if (j == lines.size()) break;  // cut before its end: that save never began
    i = j;
    if (opened) {
      log.opened = true;
      log.opened_as = dump;
    } else {
      log.in_progress = true;
      log.in_progress_as = dump;
    }
  }
  return log;
}

// What DumpBook shows of a book with nothing in it.
const char kEmptyBook[] = "me -\n";

class CrashTest : public BookTest {
 protected:
  // The child on its own, with the test's standard streams.
  std::unique_ptr<testutil::ChildProcess> Spawn(const std::vector<std::string>& args) {
    auto child = std::make_unique<testutil::ChildProcess>();
    testutil::ChildOptions options;
    options.args = args;
    options.pipes = false;
    EXPECT_TRUE(child->Start(child_, options));
    return child;
  }

  // After a child on `book` was killed: the file passes the integrity check (looked at by
  // SQLite first, or by the store first), opens, and holds what the child's log says it
  // must. `expected` is the book as verified before the child; it becomes the book now.
  void CheckAfterKill(const std::string& book, const std::string& log_path, bool store_first,
                      std::string* expected) {
    Log log = ParseLog(ReadAll(log_path));
    EXPECT_EQ(log.failed, 0) << "a save of the only process failed";
    if (log.opened) {
      EXPECT_EQ(log.opened_as, *expected) << "the child opened another book than was verified";
    }
    if (log.has_saved) *expected = log.last_saved;
    saves_ += log.saves;

    std::string actual;
    auto open_through_store = [&] {
      Holder<ABAddressBookRef> reopened = OpenBook(book);
      ASSERT_TRUE(reopened);
      actual = DumpBook(reopened.get());
      EXPECT_FALSE(ABHasUnsavedChanges(reopened.get()));
    };
    if (store_first) open_through_store();
    EXPECT_EQ(IntegrityCheck(book, true), "ok");
    if (!store_first) open_through_store();
    if (log.in_progress) {
      ++in_progress_;
      if (actual == log.in_progress_as && actual != *expected) {
        ++committed_;
        *expected = actual;
      }
    }
    if (!log.has_saved && !(log.in_progress && actual == *expected)) ++before_first_save_;
    EXPECT_EQ(actual, *expected);
    *expected = actual;
  }

  const std::string child_ = AB_CRASH_CHILD;
  int saves_ = 0, in_progress_ = 0, committed_ = 0, before_first_save_ = 0;
};

TEST_F(CrashTest, KilledSavesLeaveTheLastCommittedBook) {
  int kills = 40;
  if (const char* wanted = std::getenv("AB_CRASH_KILLS")) kills = std::max(1, std::atoi(wanted));
  std::mt19937 random(static_cast<unsigned>(std::random_device{}()));
  const std::string book = BookPath();

  std::string expected;  // the book as verified after the last kill
  for (int round = 0; round < kills; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round + 1));
    // Every tenth round starts from no file, killed soon: the file is being made.
    const bool fresh = round % 10 == 0;
    if (fresh) {
      for (const char* suffix : {"", "-wal", "-shm"}) std::remove((book + suffix).c_str());
      expected = kEmptyBook;
    }
    const std::string log_path = Path("child-" + std::to_string(round) + ".log");
    std::unique_ptr<testutil::ChildProcess> child =
        Spawn({book, log_path, std::to_string(random())});
    ASSERT_GT(child->pid(), 0);
    auto started = std::chrono::steady_clock::now();
    if (fresh && random() % 2 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
    } else {
      // Once the child is saving, at a random moment among its next few dozen saves.
      while (ReadAll(log_path).find("\nSAVE ") == std::string::npos &&
             std::chrono::steady_clock::now() - started < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 40000));
    }
    child->Kill(SIGKILL);
    testutil::ChildResult ended = child->Wait(60000);
    ASSERT_EQ(ended.signal, SIGKILL) << "the child ended by itself, status " << ended.status;
    CheckAfterKill(book, log_path, round % 2 == 0, &expected);
    if (HasFailure()) break;
  }
  std::printf(
      "kills: %d (%d during a save, %d of which had committed; %d before the first "
      "save); saves confirmed: %d; nothing lost\n",
      kills, in_progress_, committed_, before_first_save_, saves_);
}

// The child kills itself just before each step in turn that SQLite takes on the files while
// the book is made, saved twice and closed: every such moment leaves a book that
// opens as the last committed save, and that the store can go on saving.
class CrashStepTest : public CrashTest {
 protected:
  // The child's syncs change nothing at a kill: no disk needed.
  void SetUp() override {
    InMemoryTempFolders in_memory;
    CrashTest::SetUp();
  }
};

TEST_F(CrashStepTest, KilledAtEveryStepOfMakingAndSavingABook) {
  int steps = 0;
  for (int n = 1; n < 2000; ++n) {
    SCOPED_TRACE("killed before step " + std::to_string(n));
    const std::string book = Path("step-" + std::to_string(n) + ".sqlite");
    const std::string log_path = Path("step-" + std::to_string(n) + ".log");
    testutil::ChildResult ended =
        Spawn({book, log_path, "2026", std::to_string(n), "2"})->Wait(60000);
    if (ended.exited(0)) break;  // past its last step
    ASSERT_FALSE(ended.timed_out);
    ASSERT_EQ(ended.signal, SIGKILL) << "status " << ended.status;
    ++steps;
    std::string expected = kEmptyBook;
    CheckAfterKill(book, log_path, n % 2 == 0, &expected);
    // And the store can write the file again.
    {
      Holder<ABAddressBookRef> reopened = OpenBook(book);
      NewPerson("After", "Crash", reopened.get());
      EXPECT_TRUE(ABSave(reopened.get())) << "the book cannot be saved any more";
    }
    Holder<ABAddressBookRef> again = OpenBook(book);
    EXPECT_NE(DumpBook(again.get()).find("\"After\" \"Crash\""), std::string::npos);
    if (HasFailure()) break;
  }
  EXPECT_GT(steps, 20);
  std::printf(
      "kills at every step: %d (%d during a save, %d of which had committed; %d before "
      "the first save); nothing lost\n",
      steps, in_progress_, committed_, before_first_save_);
}

}  // namespace
}  // namespace store_test
