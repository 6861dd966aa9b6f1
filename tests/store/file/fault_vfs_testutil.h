// A SQLite VFS for tests that wraps the default one and makes one kind of call fail: the
// Nth read, write (torn: half its bytes reach the file), sync or lock from the moment it is
// armed, or that call and every one after it until disarmed (a disk that went bad, or full).
#ifndef TESTS_STORE_FAULT_VFS_TESTUTIL_H_
#define TESTS_STORE_FAULT_VFS_TESTUTIL_H_

#include <string>

namespace store_test {

enum class Fault { kRead, kWrite, kSync, kLock, kDiskFull };

const char* FaultName(Fault fault);

// What a power cut leaves of the writes made since a file's last sync.
enum class PowerCutKeeps { kNothingUnsynced, kHalfTheUnsynced };

class FaultVfs {
 public:
  // Registers the shim (once a process) as SQLite's default VFS, so that every connection
  // the store opens from now on goes through it. Disarmed, it only passes calls on.
  static void Install();
  // The `n`th call (1-based) of `fault`'s kind from now fails; with `from_then_on` (always
  // for a full disk), every one after it too, until Disarm.
  static void Arm(Fault fault, int n, bool from_then_on = false);
  static void Disarm();
  // Whether the armed fault has struck since Arm.
  static bool Struck();
  // The calls of the armed kind seen since Arm.
  static int Calls();

  // From now on, the process kills itself with SIGKILL just before its `n`th call (1-based)
  // that can change a file or a lock: an open, close, delete, write, truncate, sync, lock,
  // unlock, or shared-memory map or lock. A crash at an exact point of SQLite's work.
  static void CrashAt(int n);

  // From now on (with `on`), the shim keeps what of each file a power cut would leave: its
  // bytes as of its last sync, and the writes since, in order. A file never synced would be
  // gone; one deleted is gone.
  static void TrackDurability(bool on);
  // Writes what a power cut now would leave of `book` and its WAL and journal to `to` (and
  // `to`-wal, `to`-journal): their synced bytes, with the first half of the writes since
  // when `keeps` says so.
  static void PowerCut(const std::string& book, const std::string& to, PowerCutKeeps keeps);
  // The same, taken just before the `n`th step from now (the steps of CrashAt).
  static void PowerCutAt(int n, const std::string& book, const std::string& to,
                         PowerCutKeeps keeps);
  static bool PowerCutTaken();
};

// While it lives, temporary folders are made in /dev/shm when there is one: for tests that
// model syncs themselves, or need none, and that a real disk's syncs would only slow down.
class InMemoryTempFolders {
 public:
  InMemoryTempFolders();
  ~InMemoryTempFolders();
  InMemoryTempFolders(const InMemoryTempFolders&) = delete;
  InMemoryTempFolders& operator=(const InMemoryTempFolders&) = delete;

 private:
  bool had_ = false;
  std::string before_;
};

}  // namespace store_test

#endif  // TESTS_STORE_FAULT_VFS_TESTUTIL_H_
