// What the benchmarks of one run share: the data of the book size under test, the scratch
// copies they may write, and a way to measure one piece of work in a fresh child process.
#ifndef BENCH_BENCH_COMMON_H_
#define BENCH_BENCH_COMMON_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench/synthetic_book.h"

namespace bench {

// The first cards of the file that the vCard figures read (all of them in a smaller book).
constexpr size_t kVCardFigureCards = 10000;

struct BenchData {
  std::string dir;
  int64_t persons = 0;
  Queries queries;
  std::string book_path;      // scratch copy of book.sqlite (the save figure writes it)
  std::string baseline_path;  // scratch copy of baseline.sqlite
  int64_t book_file_bytes = 0;
  int64_t baseline_file_bytes = 0;
  std::vector<std::string> cards;  // the first kVCardFigureCards cards of cards.vcf
};

const BenchData& Data();

// The outcome of one piece of work run in a child forked for it.
struct ChildRun {
  bool ok = false;
  double seconds = 0;      // wall time of the work alone
  int64_t rss_growth = 0;  // peak resident set during the work less the resident set before
  std::string error;
};
// Runs `work` in a forked child; its return value says whether it succeeded.
ChildRun RunInChild(const std::function<bool()>& work);

// Benchmark registration of each side, in the order they should run (the opening figures
// first, while the parent has not opened anything).
void RegisterOpenOurs();
void RegisterOpenSqlite();
void RegisterOurs();
void RegisterSqlite();
void RegisterEVCard();  // empty when built without the EVCard baseline
void RegisterAbtool();  // the built abtool beside its baselines
void RegisterSave();    // the one-change save on a new copy of the book

}  // namespace bench

#endif  // BENCH_BENCH_COMMON_H_
