// ab_bench: every figure of one book size, ours beside its baseline, with Google Benchmark.
// Usage: ab_bench --data DIR [benchmark flags]   (DIR written by ab_bench_data)
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "bench/bench_common.h"
#include "store/base/env.h"
#include "tests/store/file/test_env.h"

namespace bench {
namespace {

// Filled once by LoadData before any benchmark is registered and read through Data() afterwards.
// Children forked by RunInChild inherit a copy, so nothing they change in memory comes back except
// through the pipe.
BenchData g_data;

// Counts the write-ahead log too, since committed pages may still sit there. A file that can't be
// sized adds 0, so a database of 4096 bytes without a log gives 4096.
int64_t FileBytes(const std::string& path) {
  std::error_code error;
  int64_t total = 0;
  for (const char* suffix : {"", "-wal"}) {
    auto size = std::filesystem::file_size(path + suffix, error);
    if (!error) total += static_cast<int64_t>(size);
  }
  return total;
}

// Copies a database (and its journal, if one was left) to a scratch name.
std::string ScratchCopy(const std::string& from, const std::string& to) {
  std::error_code ignored;
  // Leftovers of an earlier run go first: copy_file without options fails on an existing target,
  // and an old log must not end up beside a new copy.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(to + suffix, ignored);
  std::filesystem::copy_file(from, to);
  if (std::filesystem::exists(from + "-wal"))
    std::filesystem::copy_file(from + "-wal", to + "-wal");
  return to;
}

// Returns false only when meta.json can't be opened; malformed JSON, a missing key or a failed
// copy throws instead.
bool LoadData(const std::string& dir) {
  std::ifstream meta_file(dir + "/meta.json");
  if (!meta_file) {
    std::fprintf(stderr, "ab_bench: no %s/meta.json (run ab_bench_data first)\n", dir.c_str());
    return false;
  }
  nlohmann::json meta = nlohmann::json::parse(meta_file);
  g_data.dir = dir;
  g_data.persons = meta.at("persons").get<int64_t>();
  const nlohmann::json& q = meta.at("queries");
  g_data.queries.rare_last = q.at("rare_last");
  g_data.queries.equal_text = q.at("equal_text");
  g_data.queries.prefix_text = q.at("prefix_text");
  g_data.queries.common_last = q.at("common_last");
  g_data.queries.common_text = q.at("common_text");
  g_data.queries.contains_text = q.at("contains_text");
  // Sizes come from the originals, so writes to the scratch copies don't change the reported
  // figures.
  g_data.book_file_bytes = FileBytes(dir + "/book.sqlite");
  g_data.baseline_file_bytes = FileBytes(dir + "/baseline.sqlite");
  g_data.book_path = ScratchCopy(dir + "/book.sqlite", dir + "/scratch-book.sqlite");
  g_data.baseline_path = ScratchCopy(dir + "/baseline.sqlite", dir + "/scratch-baseline.sqlite");
  std::ifstream cards_file(dir + "/cards.vcf", std::ios::binary);
  std::stringstream text;
  text << cards_file.rdbuf();
  g_data.cards = SplitCards(text.str(), kVCardFigureCards);
  // The store reads the book's file from an environment of the run's own, never destroyed.
  static auto* env = new store_test::TestEnv;
  env->SetVariable("ADDRESS_BOOK_FILE", g_data.book_path);
  store::SetEnvForTesting(env);
  return true;
}

// Reads one field of the kernel's status text as bytes, or -1 if it is absent: "VmRSS: 2048 kB"
// gives 2048 * 1024 = 2097152. The colon check keeps a name from matching a longer field that
// begins with it.
int64_t StatusField(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  size_t length = std::strlen(name);
  while (std::getline(status, line)) {
    if (line.compare(0, length, name) == 0 && line.size() > length && line[length] == ':') {
      return std::atoll(line.c_str() + length + 1) * 1024;  // the kernel counts in kB
    }
  }
  return -1;
}

// Crosses the pipe as raw bytes, so it holds no pointers; a std::string here would point into the
// child's memory.
struct ChildReport {
  int ok;
  double seconds;
  int64_t rss_growth;
  char error[128];
};

}  // namespace

const BenchData& Data() { return g_data; }

ChildRun RunInChild(const std::function<bool()>& work) {
  ChildRun run;
  int fds[2];
  if (pipe(fds) != 0) {
    run.error = "pipe failed";
    return run;
  }
  // Pending output would otherwise be copied into the child, where a flush during the work could
  // print it a second time.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    run.error = "fork failed";
    return run;
  }
  if (pid == 0) {
    close(fds[0]);
    ChildReport report{};
    // Resets the peak resident set to the current one, so that the peak measures the work.
    bool peak_reset = false;
    if (FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
      peak_reset = std::fputs("5", refs) >= 0;
      // The write is buffered, so a refusal by the kernel may only show when the file is closed.
      peak_reset = std::fclose(refs) == 0 && peak_reset;
    }
    int64_t before = StatusField("VmRSS");
    auto start = std::chrono::steady_clock::now();
    bool ok = work();
    report.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Without the reset, VmHWM could include a peak from before the work; the final VmRSS stands
    // in, though it misses memory already given back.
    int64_t peak = StatusField(peak_reset ? "VmHWM" : "VmRSS");
    report.ok = ok ? 1 : 0;
    report.rss_growth = peak - before;
    if (!ok) std::snprintf(report.error, sizeof report.error, "the work failed in the child");
    ssize_t written = write(fds[1], &report, sizeof report);
    // _exit skips the exit handlers and static destructors inherited from the parent.
    _exit(written == static_cast<ssize_t>(sizeof report) ? 0 : 1);
  }
  // The parent's write end must be closed before reading: if the child dies silently, end of file
  // arrives only once no writer is left.
  close(fds[1]);
  ChildReport report{};
  ssize_t got = read(fds[0], &report, sizeof report);
  close(fds[0]);
  int status = 0;
  // Reaps the child; its status isn't examined, as a complete report alone decides the outcome.
  waitpid(pid, &status, 0);
  if (got != static_cast<ssize_t>(sizeof report)) {
    run.error = "the child died before reporting";
    return run;
  }
  run.ok = report.ok != 0;
  run.seconds = report.seconds;
  run.rss_growth = report.rss_growth;
  run.error = report.error;
  return run;
}

}  // namespace bench

int main(int argc, char** argv) {
  std::string dir;
  std::vector<char*> rest;
  // Starts at 0 because Initialize expects the program name first. A trailing "--data" without a
  // value falls through to the rest, leaving the folder empty unless given earlier.
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--data") == 0 && i + 1 < argc) {
      dir = argv[++i];
    } else if (std::strncmp(argv[i], "--data=", 7) == 0) {
      dir = argv[i] + 7;
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "usage: ab_bench --data DIR [benchmark flags]\n");
    return 2;
  }
  // Must precede registration, which reads the queries from Data().
  if (!bench::LoadData(dir)) return 2;
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  // Initialize has removed the flags it knows, so whatever remains besides the program name is an
  // error.
  if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) return 2;
  benchmark::AddCustomContext("persons", std::to_string(bench::Data().persons));
  benchmark::AddCustomContext("book_file_bytes", std::to_string(bench::Data().book_file_bytes));
  benchmark::AddCustomContext("baseline_file_bytes",
                              std::to_string(bench::Data().baseline_file_bytes));
  benchmark::AddCustomContext("vcard_cards", std::to_string(bench::Data().cards.size()));
  bench::RegisterOpenOurs();
  bench::RegisterOpenSqlite();
  bench::RegisterOurs();
  bench::RegisterSqlite();
  bench::RegisterEVCard();
  bench::RegisterAbtool();
  bench::RegisterSave();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
