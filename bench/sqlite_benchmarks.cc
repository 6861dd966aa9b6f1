// The SQLite baselines: the same persons as rows of one plain table, queried through the C
// interface with prepared statements, with and without the NOCASE index where one applies.
// The connection gets a page cache large enough to hold the whole table, as our book holds
// every record in memory, and no mutexes, as our store is single-threaded too.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "bench/baseline_table.h"
#include "bench/bench_common.h"

namespace bench {
namespace {

sqlite3* Connection() {
  static sqlite3* db = [] {
    sqlite3* opened =
        OpenBaseline(Data().baseline_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    Exec(opened, "PRAGMA cache_size=-4000000;");
    return opened;
  }();
  return db;
}

std::string Text(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text ? std::string(reinterpret_cast<const char*>(text),
                            static_cast<size_t>(sqlite3_column_bytes(stmt, column)))
              : std::string();
}

// The plan SQLite chose for `sql` with `pattern` bound (the detail of its steps; a LIKE
// pattern is planned with its bound value).
std::string Plan(sqlite3* db, const std::string& sql, const std::string& pattern) {
  sqlite3_stmt* plan = Prepare(db, ("EXPLAIN QUERY PLAN " + sql).c_str());
  std::string detail;
  sqlite3_bind_text(plan, 1, pattern.data(), static_cast<int>(pattern.size()), SQLITE_STATIC);
  while (sqlite3_step(plan) == SQLITE_ROW) detail += (detail.empty() ? "" : "; ") + Text(plan, 3);
  sqlite3_finalize(plan);
  return detail;
}

enum class Index { kSearched, kNotUsed, kAsSqliteChooses };

// A query for persons by last name, collecting the matching ids (as our search collects
// its records).
void Query(benchmark::State& state, const std::string& sql, const std::string& pattern,
           Index index) {
  sqlite3* db = Connection();
  std::string plan = Plan(db, sql, pattern);
  bool searched = plan.find("SEARCH persons USING") != std::string::npos &&
                  plan.find("persons_last") != std::string::npos;
  bool used = plan.find("persons_last") != std::string::npos;
  if ((index == Index::kSearched && !searched) || (index == Index::kNotUsed && used)) {
    state.SkipWithError(("unexpected plan: " + plan).c_str());
    return;
  }
  sqlite3_stmt* stmt = Prepare(db, sql.c_str());
  std::vector<int64_t> ids;
  for (auto _ : state) {
    ids.clear();
    sqlite3_bind_text(stmt, 1, pattern.data(), static_cast<int>(pattern.size()), SQLITE_STATIC);
    while (sqlite3_step(stmt) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(stmt, 0));
    sqlite3_reset(stmt);
    benchmark::DoNotOptimize(ids.data());
  }
  sqlite3_finalize(stmt);
  state.counters["rows"] = static_cast<double>(ids.size());
  state.SetLabel(plan);
}

// The typical loop: the rows of one last name, first and last name copied out of each.
void LoopSqlite(benchmark::State& state) {
  sqlite3_stmt* stmt = Prepare(Connection(), "SELECT first, last FROM persons WHERE last = ?1");
  const std::string& name = Data().queries.common_text;
  std::string first, last;
  int64_t rows = 0;
  for (auto _ : state) {
    rows = 0;
    sqlite3_bind_text(stmt, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      first.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                   static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
      last.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)),
                  static_cast<size_t>(sqlite3_column_bytes(stmt, 1)));
      ++rows;
    }
    sqlite3_reset(stmt);
    benchmark::DoNotOptimize(first.data());
  }
  sqlite3_finalize(stmt);
  state.counters["rows"] = static_cast<double>(rows);
}

// A bare one-row update transaction (WAL, synchronous=FULL).
void UpdateSqlite(benchmark::State& state) {
  sqlite3* db = Connection();
  sqlite3_stmt* begin = Prepare(db, "BEGIN");
  sqlite3_stmt* update = Prepare(db, "UPDATE persons SET first = ?1 WHERE id = ?2");
  sqlite3_stmt* commit = Prepare(db, "COMMIT");
  const char* names[2] = {"Benchmark A", "Benchmark B"};
  int64_t id = Data().persons / 2 + 1;
  int flip = 0;
  for (auto _ : state) {
    flip ^= 1;
    sqlite3_step(begin);
    sqlite3_reset(begin);
    sqlite3_bind_text(update, 1, names[flip], -1, SQLITE_STATIC);
    sqlite3_bind_int64(update, 2, id);
    if (sqlite3_step(update) != SQLITE_DONE) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
    sqlite3_reset(update);
    if (sqlite3_step(commit) != SQLITE_DONE) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
    sqlite3_reset(commit);
  }
  sqlite3_finalize(begin);
  sqlite3_finalize(update);
  sqlite3_finalize(commit);
}

// Opening: a new connection reads every row of every table, each value copied out.
bool SelectEverything() {
  sqlite3* db = OpenBaseline(Data().baseline_path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  struct Row {
    std::vector<std::string> values;
  };
  std::vector<Row> persons;
  sqlite3_stmt* stmt = Prepare(db, "SELECT * FROM persons");
  int columns = sqlite3_column_count(stmt);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    Row row;
    row.values.reserve(static_cast<size_t>(columns));
    for (int i = 0; i < columns; ++i) {
      const char* bytes = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      row.values.emplace_back(bytes ? bytes : "",
                              bytes ? static_cast<size_t>(sqlite3_column_bytes(stmt, i)) : 0);
    }
    persons.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  std::vector<std::pair<int64_t, std::string>> groups;
  stmt = Prepare(db, "SELECT id, name FROM groups");
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    groups.emplace_back(sqlite3_column_int64(stmt, 0), Text(stmt, 1));
  }
  sqlite3_finalize(stmt);
  std::vector<std::pair<int64_t, int64_t>> members;
  stmt = Prepare(db, "SELECT group_id, person_id FROM group_members");
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    members.emplace_back(sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  benchmark::DoNotOptimize(persons.data());
  return static_cast<int64_t>(persons.size()) == Data().persons;
}

void OpenSqlite(benchmark::State& state) {
  int64_t peak = 0;
  for (auto _ : state) {
    ChildRun run = RunInChild(SelectEverything);
    if (!run.ok) {
      state.SkipWithError(run.error.c_str());
      return;
    }
    state.SetIterationTime(run.seconds);
    peak = std::max(peak, run.rss_growth);
  }
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["file_bytes"] = static_cast<double>(Data().baseline_file_bytes);
}

}  // namespace

void RegisterOpenSqlite() {
  benchmark::RegisterBenchmark("open/sqlite_select_all", OpenSqlite)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

void RegisterSqlite() {
  const Queries& q = Data().queries;
  // LIKE folds ASCII letters only; our search folds all of Unicode.
  benchmark::RegisterBenchmark("contains/sqlite_like", Query,
                               std::string("SELECT id FROM persons WHERE last LIKE ?1"),
                               "%" + q.contains_text + "%", Index::kAsSqliteChooses)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("equal/sqlite_nocase_index", Query,
                               std::string("SELECT id FROM persons WHERE last = ?1"), q.equal_text,
                               Index::kSearched)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("equal/sqlite_no_index", Query,
                               std::string("SELECT id FROM persons NOT INDEXED WHERE last = ?1"),
                               q.equal_text, Index::kNotUsed)
      ->Unit(benchmark::kMicrosecond);
  // The names hold no % or _, so the pattern is the prefix and a %.
  benchmark::RegisterBenchmark("prefix/sqlite_nocase_index", Query,
                               std::string("SELECT id FROM persons WHERE last LIKE ?1"),
                               q.prefix_text + "%", Index::kSearched)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("prefix/sqlite_no_index", Query,
                               std::string("SELECT id FROM persons NOT INDEXED WHERE last LIKE ?1"),
                               q.prefix_text + "%", Index::kNotUsed)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("loop/sqlite_index", LoopSqlite)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("save/sqlite_update", UpdateSqlite)->Unit(benchmark::kMillisecond);
}

}  // namespace bench
