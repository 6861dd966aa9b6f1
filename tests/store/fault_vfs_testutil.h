// A SQLite VFS for tests that wraps the default one and makes one kind of call fail: the
// Nth read, write (torn: half its bytes reach the file), sync or lock from the moment it is
// armed, or, for a full disk, the Nth write and every one after it until disarmed.
#ifndef TESTS_STORE_FAULT_VFS_TESTUTIL_H_
#define TESTS_STORE_FAULT_VFS_TESTUTIL_H_

namespace store_test {

enum class Fault { kRead, kWrite, kSync, kLock, kDiskFull };

const char* FaultName(Fault fault);

class FaultVfs {
 public:
  // Registers the shim (once a process) as SQLite's default VFS, so that every connection
  // the store opens from now on goes through it. Disarmed, it only passes calls on.
  static void Install();
  // The `n`th call (1-based) of `fault`'s kind from now fails.
  static void Arm(Fault fault, int n);
  static void Disarm();
  // Whether the armed fault has struck since Arm.
  static bool Struck();
  // The calls of the armed kind seen since Arm.
  static int Calls();

  // From now on, the process kills itself with SIGKILL just before its `n`th call (1-based)
  // that can change a file or a lock: an open, close, delete, write, truncate, sync, lock,
  // unlock, or shared-memory map or lock. A crash at an exact point of SQLite's work.
  static void CrashAt(int n);
};

}  // namespace store_test

#endif  // TESTS_STORE_FAULT_VFS_TESTUTIL_H_
