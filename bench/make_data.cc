// ab_bench_data: writes the benchmark data of one book size into a folder:
//   book.sqlite     our address book, built through the store's C interface
//   baseline.sqlite the same persons as rows of one plain SQLite table
//   cards.vcf       the same persons as vCard 3.0 cards
//   meta.json       the size, the seed and the queries the benchmarks run
// Usage: ab_bench_data --persons N --out DIR [--seed S]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/baseline_table.h"
#include "bench/book_builder.h"
#include "bench/synthetic_book.h"
#include "store/base/env.h"
#include "store/store_testing.h"
#include "tests/store/file/test_env.h"

namespace {

void Usage() {
  std::fprintf(stderr, "usage: ab_bench_data --persons N --out DIR [--seed S]\n");
  std::exit(2);
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  long long persons = -1;
  uint64_t seed = bench::kDefaultSeed;
  std::string out;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--persons")
      persons = std::atoll(argv[i + 1]);
    else if (flag == "--out")
      out = argv[i + 1];
    else if (flag == "--seed")
      seed = std::strtoull(argv[i + 1], nullptr, 10);
    else
      Usage();
  }
  if (persons <= 0 || out.empty()) Usage();
  std::filesystem::create_directories(out);
  std::string book_path = out + "/book.sqlite";
  std::error_code ignored;
  std::filesystem::remove(out + "/meta.json", ignored);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::filesystem::remove(book_path + suffix, ignored);
  }
  store_test::TestEnv env;  // the store reads the book's file from it
  env.SetVariable("ADDRESS_BOOK_FILE", book_path);
  store::SetEnvForTesting(&env);

  auto start = std::chrono::steady_clock::now();
  bench::BaselineWriter baseline(out + "/baseline.sqlite");
  std::ofstream cards(out + "/cards.vcf", std::ios::binary | std::ios::trunc);
  bench::BookBuilder book;
  long long refused_records = 0;
  for (long long i = 0; i < persons; ++i) {
    bench::Person p = bench::MakePerson(seed, i);
    baseline.Add(p);
    cards << bench::PersonAsVCard(p);
    if (!book.Add(p)) ++refused_records;
    if ((i + 1) % 100000 == 0) {
      std::fprintf(stderr, "ab_bench_data: %lld persons (%.1f s)\n", i + 1, Seconds(start));
    }
  }
  baseline.Finish();
  cards.close();
  double build_seconds = Seconds(start);
  auto save_start = std::chrono::steady_clock::now();
  bool saved = book.Save();
  double save_seconds = Seconds(save_start);
  long refused_values = book.refused();
  // Closes the book, so that its file is whole (no journal left beside it).
  store::ResetSharedBookForTesting();
  if (!saved) {
    std::fprintf(stderr, "ab_bench_data: the store could not save the book\n");
    return 1;
  }

  bench::Queries q = bench::ChooseQueries(seed);
  nlohmann::json meta = {{"persons", persons},
                         {"seed", seed},
                         {"groups", bench::kGroupCount},
                         {"refused_records", refused_records},
                         {"refused_values", refused_values},
                         {"build_seconds", build_seconds},
                         {"save_seconds", save_seconds},
                         {"queries",
                          {{"rare_last", q.rare_last},
                           {"equal_text", q.equal_text},
                           {"prefix_text", q.prefix_text},
                           {"common_last", q.common_last},
                           {"common_text", q.common_text},
                           {"contains_text", q.contains_text}}}};
  std::ofstream(out + "/meta.json") << meta.dump(2) << "\n";
  std::fprintf(stderr,
               "ab_bench_data: %lld persons in %s (built in %.1f s, saved in %.1f s; refused: "
               "%lld records, %ld values)\n",
               persons, out.c_str(), build_seconds, save_seconds, refused_records, refused_values);
  return 0;
}
