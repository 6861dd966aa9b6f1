// The one-change save as a program that has just opened the book meets it: a new copy of the
// book a repetition (its WAL empty, as the end of the last program left it), opened outside
// the time, then a fixed number of saves of one changed first name. The baseline is SQLite
// alone on another copy of the same file, with the store's settings (WAL, synchronous=FULL,
// the same bounds on the WAL's size), writing what our save writes: the record's row (its
// properties, modification date and stamp) and the save counter, in one transaction.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "bench/bench_common.h"
#include "store/address_book.h"
#include "store/store_testing.h"

namespace bench {
namespace {

namespace fs = std::filesystem;

// Saves a repetition: a session of a program that changes a few records now and then.
constexpr int kSavesARun = 300;

// A new copy of the book as the data folder holds it, with no WAL beside it.
std::string FreshCopy(const std::string& name) {
  std::string to = Data().dir + "/" + name;
  std::error_code ignored;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(to + suffix, ignored);
  fs::copy_file(Data().dir + "/book.sqlite", to);
  return to;
}

void SaveFreshOurs(benchmark::State& state) {
  std::string path = FreshCopy("scratch-save-ours.sqlite");
  ABAddressBookRef book = store::OpenBookForTesting(path.c_str());
  CFArrayRef people = book != nullptr ? ABCopyArrayOfAllPeople(book) : nullptr;
  if (people == nullptr || CFArrayGetCount(people) <= Data().persons / 2) {
    state.SkipWithError("the book's copy could not be opened, or has too few persons");
    if (people != nullptr) CFRelease(people);
    if (book != nullptr) CFRelease(book);
    return;
  }
  auto person = static_cast<ABPersonRef>(
      const_cast<void*>(CFArrayGetValueAtIndex(people, static_cast<CFIndex>(Data().persons / 2))));
  CFStringRef names[2] = {CFSTR("Benchmark A"), CFSTR("Benchmark B")};
  int flip = 0;
  for (auto _ : state) {
    flip ^= 1;
    ABRecordSetValue(person, kABFirstNameProperty, names[flip]);
    if (!ABSave(book)) {
      state.SkipWithError("ABSave failed");
      break;
    }
  }
  CFRelease(people);
  CFRelease(book);
}

void Check(benchmark::State& state, sqlite3* db, int rc, int expected) {
  if (rc != expected && !state.error_occurred()) state.SkipWithError(sqlite3_errmsg(db));
}

void SaveFreshSqlite(benchmark::State& state) {
  std::string path = FreshCopy("scratch-save-sqlite.sqlite");
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    state.SkipWithError("the book's copy could not be opened");
    sqlite3_close(db);
    return;
  }
  sqlite3_busy_timeout(db, 5000);
  // The store's bound on the WAL: a checkpoint once it holds 4,096,000 bytes of pages.
  sqlite3_stmt* page_size = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &page_size, nullptr);
  int pages =
      sqlite3_step(page_size) == SQLITE_ROW ? 4096000 / sqlite3_column_int(page_size, 0) : 1000;
  sqlite3_finalize(page_size);
  sqlite3_exec(db,
               ("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
                "PRAGMA journal_size_limit=4096000; PRAGMA wal_autocheckpoint=" +
                std::to_string(pages))
                   .c_str(),
               nullptr, nullptr, nullptr);
  // The same person as ours: the middle one in the order of adding.
  sqlite3_stmt* pick = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT uid, props FROM records WHERE kind = 1 ORDER BY id LIMIT 1 OFFSET ?1",
                     -1, &pick, nullptr);
  sqlite3_bind_int64(pick, 1, Data().persons / 2);
  std::string uid, props[2];
  if (sqlite3_step(pick) == SQLITE_ROW) {
    uid.assign(reinterpret_cast<const char*>(sqlite3_column_text(pick, 0)),
               static_cast<size_t>(sqlite3_column_bytes(pick, 0)));
    props[0].assign(static_cast<const char*>(sqlite3_column_blob(pick, 1)),
                    static_cast<size_t>(sqlite3_column_bytes(pick, 1)));
  }
  sqlite3_finalize(pick);
  if (uid.empty() || props[0].empty()) {
    state.SkipWithError("the book's copy has too few persons");
    sqlite3_close(db);
    return;
  }
  // Two values of the same size, as the two first names are.
  props[1] = props[0];
  props[1].back() ^= 1;
  sqlite3_stmt *begin = nullptr, *update = nullptr, *counter = nullptr, *commit = nullptr;
  sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr);
  sqlite3_prepare_v2(db, "UPDATE records SET props = ?2, modified = ?3, seq = ?4 WHERE uid = ?1",
                     -1, &update, nullptr);
  sqlite3_prepare_v2(db, "UPDATE meta SET value = ?1 WHERE key = 'seq'", -1, &counter, nullptr);
  sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
  int64_t seq = 1LL << 40;  // above any stamp the copy holds
  int flip = 0;
  for (auto _ : state) {
    flip ^= 1;
    ++seq;
    Check(state, db, sqlite3_step(begin), SQLITE_DONE);
    sqlite3_reset(begin);
    sqlite3_bind_text(update, 1, uid.data(), static_cast<int>(uid.size()), SQLITE_STATIC);
    sqlite3_bind_blob(update, 2, props[flip].data(), static_cast<int>(props[flip].size()),
                      SQLITE_STATIC);
    sqlite3_bind_double(update, 3, 8e8 + static_cast<double>(seq % 1000));
    sqlite3_bind_int64(update, 4, seq);
    Check(state, db, sqlite3_step(update), SQLITE_DONE);
    sqlite3_reset(update);
    sqlite3_bind_int64(counter, 1, seq);
    Check(state, db, sqlite3_step(counter), SQLITE_DONE);
    sqlite3_reset(counter);
    Check(state, db, sqlite3_step(commit), SQLITE_DONE);
    sqlite3_reset(commit);
    if (state.error_occurred()) break;
  }
  for (sqlite3_stmt* statement : {begin, update, counter, commit}) sqlite3_finalize(statement);
  sqlite3_close(db);
}

}  // namespace

void RegisterSave() {
  benchmark::RegisterBenchmark("save_fresh/ours", SaveFreshOurs)
      ->Iterations(kSavesARun)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("save_fresh/sqlite_same_update", SaveFreshSqlite)
      ->Iterations(kSavesARun)
      ->Unit(benchmark::kMicrosecond);
}

}  // namespace bench
