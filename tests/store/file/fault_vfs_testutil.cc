/*
 * Wraps SQLite's default VFS in a shim that forwards calls to the real one and, on the way, can
 * fail them, kill the process, or record what a power cut would leave. Opening a file fills a
 * ShimFile whose method table points back here, so its later reads, writes, syncs and locks pass
 * through too. Calls that can change a file or a lock go through Step, which numbers them for
 * crashes and power cuts; Strikes separately numbers calls of the armed kind. The state is plain
 * globals without locking, so use it from one thread at a time. Install must run before the
 * connections to be tested are opened.
 */
#include "tests/store/file/fault_vfs_testutil.h"

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace store_test {
namespace {

// Arm replaces this whole struct, so its counts restart at zero. Disarm clears only `armed`, which
// leaves Struck and Calls readable afterwards.
struct State {
  bool armed = false;
  Fault fault = Fault::kWrite;
  int target = 0;
  int calls = 0;
  bool struck = false;
  bool from_then_on = false;
};
State g_state;
int g_crash_at = 0;  // 0: never
// One counter serves both CrashAt and PowerCutAt, and each sets it to 0: asking for one restarts
// the count towards the other.
int g_steps = 0;

// What of each file a power cut would leave: its bytes as of its last sync, and the writes
// since, in order. Files never synced are not there.
struct Durable {
  std::string synced;
  std::vector<std::pair<sqlite3_int64, std::string>> unsynced;
};
bool g_tracking = false;
std::map<std::string, Durable>& Files() {
  // Never freed, so files closed while the process exits still find a live map.
  static auto* files = new std::map<std::string, Durable>;
  return *files;
}
struct Cut {
  int at = 0;  // 0: none
  std::string book, to;
  PowerCutKeeps keeps = PowerCutKeeps::kNothingUnsynced;
  bool taken = false;
};
Cut g_cut;

// Dies here when this is the step to crash at; takes the power cut asked for at this step.
void Step() {
  // With neither a crash nor a cut asked for, steps are not even counted.
  if (g_crash_at == 0 && g_cut.at == 0) return;
  ++g_steps;
  // SIGKILL cannot be caught: no destructor or SQLite cleanup runs, and the call that made this
  // step never reaches the real VFS. When a cut is due at the same step, the crash comes first.
  if (g_steps == g_crash_at) raise(SIGKILL);
  if (g_steps == g_cut.at && !g_cut.taken) {
    // The flag keeps a later reset of g_steps from taking the same cut twice. PowerCut writes with
    // plain file streams, not through SQLite, so it adds no steps of its own.
    g_cut.taken = true;
    FaultVfs::PowerCut(g_cut.book, g_cut.to, g_cut.keeps);
  }
}

sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_shim;

// Counts a call of `kind`; true when this one must fail.
bool Strikes(Fault kind) {
  if (!g_state.armed) return false;
  // A full disk has no calls of its own kind: it counts and fails writes.
  bool counted =
      g_state.fault == kind || (g_state.fault == Fault::kDiskFull && kind == Fault::kWrite);
  if (!counted) return false;
  // Counted before comparing, so targets are 1-based. With target 3, call 3 fails; with
  // from_then_on, calls 4, 5 and on fail too.
  ++g_state.calls;
  bool strike =
      g_state.calls == g_state.target || (g_state.from_then_on && g_state.calls > g_state.target);
  if (strike) g_state.struck = true;
  return strike;
}

// `base` must stay the first member: SQLite only knows a sqlite3_file pointer, and Real and PathOf
// cast it back to this struct.
struct ShimFile {
  sqlite3_file base;
  sqlite3_file* real;  // in the same allocation, after this struct
  char path[512];      // empty for a file without a name
};

sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<ShimFile*>(file)->real; }
const char* PathOf(sqlite3_file* file) { return reinterpret_cast<ShimFile*>(file)->path; }

// The bytes of a file as SQLite sees them now, read past the shim's faults.
std::string Contents(sqlite3_file* real) {
  sqlite3_int64 size = 0;
  if (real->pMethods->xFileSize(real, &size) != SQLITE_OK || size <= 0) return "";
  std::string bytes(static_cast<size_t>(size), '\0');
  real->pMethods->xRead(real, bytes.data(), static_cast<int>(size), 0);
  return bytes;
}

// The shim has nothing of its own to free, since SQLite owns the memory that holds both file
// structs.
int Close(sqlite3_file* file) {
  Step();
  return Real(file)->pMethods->xClose(Real(file));
}
int Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  if (Strikes(Fault::kRead)) return SQLITE_IOERR_READ;
  return Real(file)->pMethods->xRead(Real(file), buffer, amount, offset);
}
int Write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  Step();
  if (Strikes(Fault::kWrite)) {
    // Strikes has already counted this call, so equality means the first failure. A 4096-byte
    // write then leaves 2048 bytes in the file; the later failures of a lasting fault write
    // nothing.
    bool first = g_state.calls == g_state.target;
    // The write that fails tears: half of it reaches the file.
    if (first && amount > 1) Real(file)->pMethods->xWrite(Real(file), buffer, amount / 2, offset);
    return g_state.fault == Fault::kDiskFull ? SQLITE_FULL : SQLITE_IOERR_WRITE;
  }
  int rc = Real(file)->pMethods->xWrite(Real(file), buffer, amount, offset);
  if (rc == SQLITE_OK && g_tracking && PathOf(file)[0] != '\0') {
    Files()[PathOf(file)].unsynced.emplace_back(
        offset, std::string(static_cast<const char*>(buffer), static_cast<size_t>(amount)));
  }
  return rc;
}
int Truncate(sqlite3_file* file, sqlite3_int64 size) {
  Step();
  return Real(file)->pMethods->xTruncate(Real(file), size);
}
int Sync(sqlite3_file* file, int flags) {
  Step();
  if (Strikes(Fault::kSync)) return SQLITE_IOERR_FSYNC;
  int rc = Real(file)->pMethods->xSync(Real(file), flags);
  if (rc == SQLITE_OK && g_tracking && PathOf(file)[0] != '\0') {
    // The file is read back whole rather than rebuilt from the recorded writes, because
    // truncations are not among them.
    Durable& durable = Files()[PathOf(file)];
    durable.synced = Contents(Real(file));
    durable.unsynced.clear();
  }
  return rc;
}
int FileSize(sqlite3_file* file, sqlite3_int64* size) {
  return Real(file)->pMethods->xFileSize(Real(file), size);
}
int Lock(sqlite3_file* file, int level) {
  Step();
  if (Strikes(Fault::kLock)) return SQLITE_IOERR_LOCK;
  return Real(file)->pMethods->xLock(Real(file), level);
}
int Unlock(sqlite3_file* file, int level) {
  Step();
  return Real(file)->pMethods->xUnlock(Real(file), level);
}
int CheckReservedLock(sqlite3_file* file, int* out) {
  return Real(file)->pMethods->xCheckReservedLock(Real(file), out);
}
int FileControl(sqlite3_file* file, int op, void* arg) {
  return Real(file)->pMethods->xFileControl(Real(file), op, arg);
}
int SectorSize(sqlite3_file* file) { return Real(file)->pMethods->xSectorSize(Real(file)); }
int DeviceCharacteristics(sqlite3_file* file) {
  return Real(file)->pMethods->xDeviceCharacteristics(Real(file));
}
int ShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  Step();
  return Real(file)->pMethods->xShmMap(Real(file), region, size, extend, out);
}
// Taking and releasing both count as steps, but only taking counts as a call of the kLock kind.
int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
  Step();
  // Only taking a lock can fail; letting one go always works.
  if ((flags & SQLITE_SHM_LOCK) && Strikes(Fault::kLock)) return SQLITE_IOERR_SHMLOCK;
  return Real(file)->pMethods->xShmLock(Real(file), offset, n, flags);
}
void ShmBarrier(sqlite3_file* file) { Real(file)->pMethods->xShmBarrier(Real(file)); }
int ShmUnmap(sqlite3_file* file, int delete_flag) {
  Step();
  return Real(file)->pMethods->xShmUnmap(Real(file), delete_flag);
}
int Fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  return Real(file)->pMethods->xFetch(Real(file), offset, amount, out);
}
int Unfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
  return Real(file)->pMethods->xUnfetch(Real(file), offset, pointer);
}

// The entries follow the order of SQLite's struct. Version 3 promises the shared-memory and fetch
// methods, which forward without a check, so the wrapped VFS must provide them as well.
const sqlite3_io_methods kMethods = {
    3,
    Close,
    Read,
    Write,
    Truncate,
    Sync,
    FileSize,
    Lock,
    Unlock,
    CheckReservedLock,
    FileControl,
    SectorSize,
    DeviceCharacteristics,
    ShmMap,
    ShmLock,
    ShmBarrier,
    ShmUnmap,
    Fetch,
    Unfetch,
};

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  Step();
  auto* shim = reinterpret_cast<ShimFile*>(file);
  shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
  // SQLite calls xClose after a failed open only if pMethods is set, so it stays null until the
  // real file turns out to need closing.
  shim->base.pMethods = nullptr;
  shim->path[0] = '\0';
  // A name of 512 bytes or more is left out: the file still works, but its durability is not
  // tracked.
  if (name != nullptr && std::strlen(name) < sizeof shim->path) std::strcpy(shim->path, name);
  int rc = g_real->xOpen(g_real, name, shim->real, flags, out_flags);
  if (shim->real->pMethods != nullptr) {
    // The real VFS may leave a file to close even when it fails.
    shim->base.pMethods = &kMethods;
  }
  // Only the first open takes the contents as synced. On a later one the file may hold unsynced
  // writes, which must not pass for durable.
  if (rc == SQLITE_OK && g_tracking && shim->path[0] != '\0' && !Files().count(shim->path)) {
    // A file with bytes in it before it was watched was on disk already.
    std::string bytes = Contents(shim->real);
    if (!bytes.empty()) Files()[shim->path].synced = std::move(bytes);
  }
  return rc;
}
int Delete(sqlite3_vfs*, const char* name, int sync_dir) {
  Step();
  int rc = g_real->xDelete(g_real, name, sync_dir);
  if (rc == SQLITE_OK && g_tracking) Files().erase(name);
  return rc;
}
// From here on the calls change no file or lock, so they are not steps. They pass g_real, not the
// shim, because the real VFS expects its own object.
int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_real->xAccess(g_real, name, flags, out);
}
int FullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return g_real->xFullPathname(g_real, name, size, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void DlError(sqlite3_vfs*, int size, char* out) { g_real->xDlError(g_real, size, out); }
void (*DlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return g_real->xDlSym(g_real, handle, symbol);
}
void DlClose(sqlite3_vfs*, void* handle) { g_real->xDlClose(g_real, handle); }
int Randomness(sqlite3_vfs*, int size, char* out) { return g_real->xRandomness(g_real, size, out); }
int Sleep(sqlite3_vfs*, int microseconds) { return g_real->xSleep(g_real, microseconds); }
int CurrentTime(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int GetLastError(sqlite3_vfs*, int size, char* out) {
  return g_real->xGetLastError(g_real, size, out);
}
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return g_real->xCurrentTimeInt64(g_real, out);
}

}  // namespace

const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::kRead:
      return "read";
    case Fault::kWrite:
      return "write";
    case Fault::kSync:
      return "sync";
    case Fault::kLock:
      return "lock";
    case Fault::kDiskFull:
      return "disk full";
  }
  return "?";
}

void FaultVfs::Install() {
  // A second run would find the shim itself as the default, and it would then forward to itself
  // without end.
  if (g_real != nullptr) return;
  g_real = sqlite3_vfs_find(nullptr);
  if (g_real == nullptr) std::abort();
  g_shim = sqlite3_vfs{};
  // Version 2 covers xCurrentTimeInt64; the system-call hooks of version 3 stay null and
  // unannounced.
  g_shim.iVersion = 2;
  // SQLite allocates this many bytes for each file: the shim's struct with the real VFS's own
  // right behind it, where Open points `real`.
  g_shim.szOsFile = static_cast<int>(sizeof(ShimFile)) + g_real->szOsFile;
  g_shim.mxPathname = g_real->mxPathname;
  g_shim.zName = "abfault";
  g_shim.xOpen = Open;
  g_shim.xDelete = Delete;
  g_shim.xAccess = Access;
  g_shim.xFullPathname = FullPathname;
  g_shim.xDlOpen = DlOpen;
  g_shim.xDlError = DlError;
  g_shim.xDlSym = DlSym;
  g_shim.xDlClose = DlClose;
  g_shim.xRandomness = Randomness;
  g_shim.xSleep = Sleep;
  g_shim.xCurrentTime = CurrentTime;
  g_shim.xGetLastError = GetLastError;
  g_shim.xCurrentTimeInt64 = CurrentTimeInt64;
  sqlite3_vfs_register(&g_shim, 1);
}

void FaultVfs::Arm(Fault fault, int n, bool from_then_on) {
  g_state = State{true, fault, n, 0, false, from_then_on || fault == Fault::kDiskFull};
}

void FaultVfs::Disarm() { g_state.armed = false; }

bool FaultVfs::Struck() { return g_state.struck; }

int FaultVfs::Calls() { return g_state.calls; }

void FaultVfs::CrashAt(int n) {
  g_crash_at = n;
  g_steps = 0;
}

// Turn this on before the book is opened, since Open is what notes the bytes already on disk.
// Turning it off also forgets the records, so take the cut first.
void FaultVfs::TrackDurability(bool on) {
  g_tracking = on;
  Files().clear();
}

void FaultVfs::PowerCut(const std::string& book, const std::string& to, PowerCutKeeps keeps) {
  for (const char* suffix : {"", "-wal", "-journal"}) {
    std::string target = to + suffix;
    // Removed even when nothing is written in its place, so that a WAL or journal from an earlier
    // cut cannot be paired with this book.
    std::remove(target.c_str());
    auto found = Files().find(book + suffix);
    if (found == Files().end()) continue;
    std::string bytes = found->second.synced;
    const auto& unsynced = found->second.unsynced;
    // Rounds down: of 5 unsynced writes the first 2 are kept, of a single one none.
    size_t kept = keeps == PowerCutKeeps::kHalfTheUnsynced ? unsynced.size() / 2 : 0;
    for (size_t i = 0; i < kept; ++i) {
      size_t offset = static_cast<size_t>(unsynced[i].first);
      const std::string& data = unsynced[i].second;
      // A write past the end leaves a gap of zeros: 50 bytes at offset 200 of a 100-byte file grow
      // it to 250, with 100 to 199 zero.
      if (bytes.size() < offset + data.size()) bytes.resize(offset + data.size(), '\0');
      bytes.replace(offset, data.size(), data);
    }
    std::ofstream(target, std::ios::binary) << bytes;
  }
}

// The process runs on after the cut, and the files at `to` hold the result. Tracking must be on,
// or there is nothing to write there.
void FaultVfs::PowerCutAt(int n, const std::string& book, const std::string& to,
                          PowerCutKeeps keeps) {
  g_cut = Cut{n, book, to, keeps, false};
  g_steps = 0;
}

bool FaultVfs::PowerCutTaken() { return g_cut.taken; }

InMemoryTempFolders::InMemoryTempFolders() {
  if (const char* tmpdir = std::getenv("TMPDIR")) {
    had_ = true;
    // Copied, because the setenv below may invalidate what getenv returned. `had_` tells a
    // variable that was unset from one that was empty, so that the destructor can restore either.
    before_ = tmpdir;
  }
  if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
}

InMemoryTempFolders::~InMemoryTempFolders() {
  if (had_) {
    setenv("TMPDIR", before_.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

}  // namespace store_test
