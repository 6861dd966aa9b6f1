// The figures of abtool, the built program run as a user runs it (a child process a
// repetition), beside the work it cannot do with less: the store's reader and writer alone
// on the same cards, in this process, and cp of the book's files.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "store/address_book.h"
#include "store/store_testing.h"

extern char** environ;

namespace bench {
namespace {

namespace fs = std::filesystem;

struct ProgramRun {
  bool ok = false;
  double seconds = 0;
};

// Runs `args` (a program and its arguments) with its output thrown away.
ProgramRun Run(std::vector<std::string> args) {
  ProgramRun run;
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return run;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

int64_t FileBytes(const std::string& path) {
  std::error_code error;
  int64_t total = 0;
  for (const char* suffix : {"", "-wal"}) {
    auto size = fs::file_size(path + suffix, error);
    if (!error) total += static_cast<int64_t>(size);
  }
  return total;
}

void RemoveBook(const std::string& path) {
  std::error_code ignored;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path + suffix, ignored);
}

std::string CardsPath() { return Data().dir + "/cards.vcf"; }

// Every card of cards.vcf (the vCard figures read only the first ones).
const std::vector<std::string>& AllCards() {
  static const std::vector<std::string> cards = [] {
    std::ifstream file(CardsPath(), std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return SplitCards(text.str(), std::numeric_limits<size_t>::max());
  }();
  return cards;
}

// abtool import of cards.vcf into a new book.
void ImportAbtool(benchmark::State& state) {
  std::string book = Data().dir + "/scratch-import.sqlite";
  ProgramRun last;
  for (auto _ : state) {
    RemoveBook(book);
    last = Run({AB_ABTOOL_PATH, "--book", book, "import", CardsPath()});
    if (!last.ok) {
      state.SkipWithError("abtool import failed");
      break;
    }
    state.SetIterationTime(last.seconds);
  }
  if (!last.ok) return;
  // The peak resident set of one more import, as GNU time reports it: the kernel's figure
  // for a child spawned from this process would count this process's memory too.
  std::string peak_file = Data().dir + "/scratch-import-peak.txt";
  RemoveBook(book);
  // What the import grows by: its peak less the peak of the program doing nothing (the
  // libraries it maps, ICU's data), as the opening figure counts the growth of the process.
  auto peak_of = [&](std::vector<std::string> args) -> int64_t {
    std::vector<std::string> full = {"/usr/bin/time", "-f", "%M", "-o", peak_file};
    full.insert(full.end(), args.begin(), args.end());
    if (!fs::exists(full[0]) || !Run(full).ok) return -1;
    std::ifstream peak(peak_file);
    int64_t kilobytes = -1;
    peak >> kilobytes;
    return kilobytes < 0 ? -1 : kilobytes * 1024;
  };
  int64_t idle = peak_of({AB_ABTOOL_PATH, "--version"});
  int64_t peak = peak_of({AB_ABTOOL_PATH, "--book", book, "import", CardsPath()});
  if (idle >= 0 && peak >= 0) {
    state.counters["peak_bytes"] = static_cast<double>(peak);
    state.counters["idle_bytes"] = static_cast<double>(idle);
  }
  std::error_code ignored;
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(book, ignored));
  state.counters["cards"] = static_cast<double>(AllCards().size());
}

// The store's reader alone on the same cards, one card a call, the persons released.
void ImportReader(benchmark::State& state) {
  const std::vector<std::string>& cards = AllCards();
  for (auto _ : state) {
    for (const std::string& card : cards) {
      CFDataRef data =
          CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(card.data()),
                       static_cast<CFIndex>(card.size()));
      ABPersonRef person = ABPersonCreateWithVCardRepresentation(data);
      CFRelease(data);
      if (person != nullptr) CFRelease(person);
    }
  }
  state.counters["cards"] = static_cast<double>(cards.size());
}

// The rows an abtool import of cards.vcf writes, read back from a book it made: what the
// SQLite baseline saves.
struct ImportRows {
  struct Record {
    std::string uid;
    int kind;
    double created, modified;
    std::string props;
    int64_t seq;
  };
  std::vector<Record> records;
  // The search keys the store wrote with them (its schema's folded_keys rows).
  struct Key {
    int64_t record_id;
    std::string property;
    int kind;
    std::string folded;
    bool has_text;
  };
  std::vector<Key> keys;
  std::vector<std::pair<std::string, std::string>> memberships, images;
  int64_t seq = 0;
  bool ok = false;
};

const ImportRows& RowsOfAnImport() {
  static const ImportRows rows = [] {
    ImportRows read;
    std::string book = Data().dir + "/scratch-import-rows.sqlite";
    RemoveBook(book);
    if (!Run({AB_ABTOOL_PATH, "--book", book, "import", CardsPath()}).ok) return read;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(book.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return read;
    }
    auto text = [](sqlite3_stmt* statement, int column) {
      const void* bytes = sqlite3_column_blob(statement, column);
      return bytes ? std::string(static_cast<const char*>(bytes),
                                 static_cast<size_t>(sqlite3_column_bytes(statement, column)))
                   : std::string();
    };
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT uid, kind, created, modified, props, seq FROM records ORDER BY id",
                       -1, &select, nullptr);
    while (sqlite3_step(select) == SQLITE_ROW) {
      read.records.push_back({text(select, 0), sqlite3_column_int(select, 1),
                              sqlite3_column_double(select, 2), sqlite3_column_double(select, 3),
                              text(select, 4), sqlite3_column_int64(select, 5)});
    }
    sqlite3_finalize(select);
    for (auto [sql, into] :
         {std::pair{"SELECT group_uid, member_uid FROM memberships ORDER BY id", &read.memberships},
          std::pair{"SELECT uid, data FROM images", &read.images}}) {
      sqlite3_prepare_v2(db, sql, -1, &select, nullptr);
      while (sqlite3_step(select) == SQLITE_ROW)
        into->emplace_back(text(select, 0), text(select, 1));
      sqlite3_finalize(select);
    }
    sqlite3_prepare_v2(db,
                       "SELECT record_id, property, kind, folded FROM folded_keys "
                       "ORDER BY record_id, property",
                       -1, &select, nullptr);
    while (sqlite3_step(select) == SQLITE_ROW) {
      read.keys.push_back({sqlite3_column_int64(select, 0), text(select, 1),
                           sqlite3_column_int(select, 2), text(select, 3),
                           sqlite3_column_type(select, 3) != SQLITE_NULL});
    }
    sqlite3_finalize(select);
    sqlite3_prepare_v2(db, "SELECT value FROM meta WHERE key = 'seq'", -1, &select, nullptr);
    if (sqlite3_step(select) == SQLITE_ROW) read.seq = sqlite3_column_int64(select, 0);
    sqlite3_finalize(select);
    sqlite3_close(db);
    read.ok = !read.records.empty();
    RemoveBook(book);
    return read;
  }();
  return rows;
}

// SQLite alone saving the rows of an import into a new book, with the store's schema and
// settings (the file made by the store, outside the time; WAL, synchronous=FULL, the page
// cache the store's save of so many new records takes), in one transaction, and the WAL
// copied into the file at the end, as the store does when a program ends. The rows are the
// records, their search keys, memberships and images.
void ImportSqliteRows(benchmark::State& state) {
  const ImportRows& rows = RowsOfAnImport();
  if (!rows.ok) {
    state.SkipWithError("abtool import failed, or made no rows");
    return;
  }
  std::string book = Data().dir + "/scratch-import-sqlite.sqlite";
  auto step = [&](sqlite3* db, sqlite3_stmt* statement) {
    if (sqlite3_step(statement) != SQLITE_DONE && !state.error_occurred()) {
      state.SkipWithError(sqlite3_errmsg(db));
    }
    sqlite3_reset(statement);
  };
  for (auto _ : state) {
    RemoveBook(book);
    ABAddressBookRef made = store::OpenBookForTesting(book.c_str());
    if (made != nullptr) CFRelease(made);
    auto start = std::chrono::steady_clock::now();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(book.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      state.SkipWithError("the new book could not be opened");
      sqlite3_close(db);
      break;
    }
    const int64_t cache_kib = 2000 + static_cast<int64_t>(rows.records.size()) * 192 / 1024;
    sqlite3_exec(db,
                 ("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA cache_size=-" +
                  std::to_string(cache_kib) + "; BEGIN IMMEDIATE")
                     .c_str(),
                 nullptr, nullptr, nullptr);
    sqlite3_stmt *record = nullptr, *member = nullptr, *image = nullptr, *counter = nullptr,
                 *key = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO records(uid, kind, created, modified, props, seq) "
                       "VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
                       -1, &record, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO memberships(group_uid, member_uid) VALUES(?1, ?2)", -1,
                       &member, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO images(uid, data) VALUES(?1, ?2)", -1, &image, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO folded_keys(record_id, property, kind, folded) "
                       "VALUES(?1, ?2, ?3, ?4)",
                       -1, &key, nullptr);
    sqlite3_prepare_v2(db, "UPDATE meta SET value = ?1 WHERE key IN ('seq', 'keys_seq')", -1,
                       &counter, nullptr);
    for (const ImportRows::Record& row : rows.records) {
      sqlite3_bind_text(record, 1, row.uid.data(), static_cast<int>(row.uid.size()), SQLITE_STATIC);
      sqlite3_bind_int(record, 2, row.kind);
      sqlite3_bind_double(record, 3, row.created);
      sqlite3_bind_double(record, 4, row.modified);
      sqlite3_bind_blob(record, 5, row.props.data(), static_cast<int>(row.props.size()),
                        SQLITE_STATIC);
      sqlite3_bind_int64(record, 6, row.seq);
      step(db, record);
    }
    for (const ImportRows::Key& row : rows.keys) {
      sqlite3_bind_int64(key, 1, row.record_id);
      sqlite3_bind_blob(key, 2, row.property.data(), static_cast<int>(row.property.size()),
                        SQLITE_STATIC);
      sqlite3_bind_int(key, 3, row.kind);
      if (row.has_text) {
        sqlite3_bind_text(key, 4, row.folded.data(), static_cast<int>(row.folded.size()),
                          SQLITE_STATIC);
      } else {
        sqlite3_bind_null(key, 4);
      }
      step(db, key);
    }
    for (auto [statement, list] : {std::pair{member, &rows.memberships}, {image, &rows.images}}) {
      for (const auto& [first, second] : *list) {
        sqlite3_bind_text(statement, 1, first.data(), static_cast<int>(first.size()),
                          SQLITE_STATIC);
        if (statement == member) {
          sqlite3_bind_text(statement, 2, second.data(), static_cast<int>(second.size()),
                            SQLITE_STATIC);
        } else {
          sqlite3_bind_blob(statement, 2, second.data(), static_cast<int>(second.size()),
                            SQLITE_STATIC);
        }
        step(db, statement);
      }
    }
    sqlite3_bind_int64(counter, 1, rows.seq);
    step(db, counter);
    for (sqlite3_stmt* statement : {record, member, image, counter, key}) {
      sqlite3_finalize(statement);
    }
    if (sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) !=
            SQLITE_OK &&
        !state.error_occurred()) {
      state.SkipWithError(sqlite3_errmsg(db));
    }
    sqlite3_close(db);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (state.error_occurred()) break;
  }
  state.counters["rows"] = static_cast<double>(rows.records.size());
}

// abtool export of the book of the same persons.
void ExportAbtool(benchmark::State& state) {
  std::string out = Data().dir + "/scratch-export.vcf";
  for (auto _ : state) {
    // Into a new file, as the backup's and the import's figures: replacing the last
    // repetition's file would add the file system's freeing of its blocks.
    std::error_code ignored;
    fs::remove(out, ignored);
    ProgramRun run = Run({AB_ABTOOL_PATH, "--book", Data().book_path, "export", out});
    if (!run.ok) {
      state.SkipWithError("abtool export failed");
      break;
    }
    state.SetIterationTime(run.seconds);
  }
  std::error_code ignored;
  state.counters["bytes"] = static_cast<double>(fs::file_size(out, ignored));
}

// The store's writer alone: the same persons (read from the same book, outside the time)
// written as vCards, one person a call.
void ExportWriter(benchmark::State& state) {
  CFArrayRef people = ABCopyArrayOfAllPeople(ABGetSharedAddressBook());
  int64_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (CFIndex i = 0; i < CFArrayGetCount(people); ++i) {
      CFDataRef data = ABPersonCopyVCardRepresentation(
          static_cast<ABPersonRef>(const_cast<void*>(CFArrayGetValueAtIndex(people, i))));
      if (data == nullptr) continue;
      bytes += CFDataGetLength(data);
      CFRelease(data);
    }
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  CFRelease(people);
}

// The book the backup figures copy: the book's file and WAL as the first of them finds
// them, copied once, so that abtool and cp copy the same bytes whatever the figures run
// between them write into the book (the image figure grows it by 30 MB).
const std::string& BackupSource() {
  static const std::string path = [] {
    std::string source = Data().dir + "/scratch-backup-source.sqlite";
    RemoveBook(source);
    std::error_code ignored;
    fs::copy_file(Data().book_path, source, ignored);
    if (fs::exists(Data().book_path + "-wal")) {
      fs::copy_file(Data().book_path + "-wal", source + "-wal", ignored);
    }
    return source;
  }();
  return path;
}

// abtool backup of the book, against cp of its file and WAL on the same disk.
void BackupAbtool(benchmark::State& state) {
  std::string target = Data().dir + "/scratch-backup.sqlite";
  for (auto _ : state) {
    RemoveBook(target);
    ProgramRun run = Run({AB_ABTOOL_PATH, "--book", BackupSource(), "backup", target});
    if (!run.ok) {
      state.SkipWithError("abtool backup failed");
      break;
    }
    state.SetIterationTime(run.seconds);
  }
  state.counters["file_bytes"] = static_cast<double>(FileBytes(BackupSource()));
}

// cp of the book's file and WAL into a new folder; with `sync`, then coreutils' sync of the
// copies and of the folder, as durable as abtool's backup (which syncs its file and folder).
void CopyBook(benchmark::State& state, bool sync) {
  std::string target = Data().dir + "/scratch-cp.sqlite";
  std::vector<std::string> files = {BackupSource()};
  if (fs::exists(BackupSource() + "-wal")) files.push_back(BackupSource() + "-wal");
  std::vector<std::string> copy = {"/bin/cp"};
  copy.insert(copy.end(), files.begin(), files.end());
  copy.push_back(target);
  std::vector<std::string> synced = {"/bin/sync"};
  for (const std::string& file : files) {
    synced.push_back(target + "/" + fs::path(file).filename().string());
  }
  synced.push_back(target);
  for (auto _ : state) {
    std::error_code ignored;
    fs::remove_all(target, ignored);
    fs::create_directories(target);
    ProgramRun run = Run(copy);
    ProgramRun sync_run;
    if (run.ok && sync) sync_run = Run(synced);
    if (!run.ok || (sync && !sync_run.ok)) {
      state.SkipWithError(sync ? "cp or sync failed" : "cp failed");
      break;
    }
    state.SetIterationTime(run.seconds + sync_run.seconds);
  }
}

void BackupCp(benchmark::State& state) { CopyBook(state, false); }
void BackupCpSync(benchmark::State& state) { CopyBook(state, true); }

}  // namespace

void RegisterAbtool() {
  benchmark::RegisterBenchmark("import/abtool", ImportAbtool)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("import/reader", ImportReader)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("import/sqlite_rows", ImportSqliteRows)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("export/abtool", ExportAbtool)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("export/writer", ExportWriter)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("backup/abtool", BackupAbtool)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("backup/cp", BackupCp)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("backup/cp_sync", BackupCpSync)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace bench
