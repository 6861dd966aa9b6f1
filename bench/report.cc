// ab_bench_report: the table of one run: for every figure and book size, our median beside
// its baseline's median and their ratio against the target, then the cross-size checks.
// Usage: ab_bench_report DIR...   (each DIR holds meta.json and results.json)
// Exits 0 when every figure of ours was measured (and every baseline that was built).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace {

// What the report knows of one benchmark at one book size. LoadResults fills it in; main prints
// the time when seconds is set, else the error, else "not run".
struct Measure {
  std::optional<double> seconds;  // median wall time
  // Numeric fields of the results that LoadResults doesn't list as known, such as peak_bytes or
  // rows, plus a "median" entry it adds itself to mark that seconds came from a median aggregate.
  std::map<std::string, double> counters;
  std::string label;
  // Set when a repetition failed. A time from another repetition can still stand beside it, and
  // main then shows the time.
  std::string error;
};

// One folder given on the command line, so one book size. Several results files in the folder
// merge into the same map.
struct SizeRun {
  long long persons = 0;
  std::map<std::string, Measure> by_name;  // "figure/side"
};

// One row of the main table, printed once per book size. The strings in ours and baseline are
// looked up in SizeRun::by_name, so they must equal the shortened names that Key returns, with no
// further slash parts.
struct Figure {
  const char* title;
  const char* ours;
  const char* baseline;
  double target;           // the ratio ours / baseline should not exceed; 0: no target
  bool baseline_optional;  // EVCard: absent when the benchmarks were built without it
};

// Rows print in this order. A title that starts with two spaces compares the same measurement of
// ours with a second baseline, so the same name of ours can stand in several entries; main removes
// the duplicate problem lines this can cause.
const Figure kFigures[] = {
    {"contains, ignoring case (comparison 2)", "contains/ours", "contains/sqlite_like", 0.1, false},
    {"equal, ignoring case (comparison 0)", "equal/ours", "equal/sqlite_nocase_index", 0.5, false},
    {"  same, against SQLite without index", "equal/ours", "equal/sqlite_no_index", 0, false},
    {"prefix, ignoring case (comparison 3)", "prefix/ours", "prefix/sqlite_nocase_index", 0.5,
     false},
    {"  same, against SQLite without index", "prefix/ours", "prefix/sqlite_no_index", 0, false},
    {"search + row count + 2 names a row", "loop/ours", "loop/sqlite_index", 1, false},
    {"opening the book", "open/ours", "open/sqlite_select_all", 1.5, false},
    {"save after one changed value", "save/ours", "save/sqlite_update", 2, false},
    {"one-change save on a new copy of the book, against SQLite's same update", "save_fresh/ours",
     "save_fresh/sqlite_same_update", 1.5, false},
    {"persons from cards (store reader)", "vcard_read/ours", "vcard_read/evcard", 0.5, true},
    {"  same, by KOV_AB_CreatePersonWithVCard", "vcard_read/ours_command", "vcard_read/evcard", 0,
     true},
    {"persons written as vCards (store writer)", "vcard_write/ours", "vcard_write/evcard", 0.5,
     true},
    {"  same, by KOV_AB_GetPersonAsVCard", "vcard_write/ours_command", "vcard_write/evcard", 0,
     true},
    {"abtool import of every card, against the store reader alone", "import/abtool",
     "import/reader", 1.5, false},
    {"abtool export of the book, against the store writer alone", "export/abtool", "export/writer",
     1.5, false},
    {"abtool backup of the book, against cp of its file and WAL", "backup/abtool", "backup/cp", 1.5,
     false},
    {"  same, against cp then sync of the copy (as durable as the backup)", "backup/abtool",
     "backup/cp_sync", 1.5, false},
};

// Keeps the first two parts of a benchmark's name and drops what the library appends for its
// settings: "save_fresh/ours/iterations:300" becomes "save_fresh/ours". A name with fewer than two
// slashes comes back unchanged.
std::string Key(const std::string& name) {
  size_t first = name.find('/');
  if (first == std::string::npos) return name;
  size_t second = name.find('/', first + 1);
  return second == std::string::npos ? name : name.substr(0, second);
}

// Factor that turns a time in this unit into seconds. Whatever isn't ns, us or ms counts as
// seconds, which covers "s".
double UnitSeconds(const std::string& unit) {
  if (unit == "ns") return 1e-9;
  if (unit == "us") return 1e-6;
  if (unit == "ms") return 1e-3;
  return 1;
}

// Reads one results file of Google Benchmark's JSON output into `run`.
void LoadResults(const nlohmann::json& results, SizeRun& run) {
  // Times of the single repetitions by name, in seconds, kept for the case that the file holds no
  // median aggregate. They belong to this file alone, while run gathers the results of several.
  std::map<std::string, std::vector<double>> singles;
  for (const nlohmann::json& b : results.at("benchmarks")) {
    // run_name is the same for the repetitions and their aggregates, whereas name carries a suffix
    // such as "_median" on an aggregate. Using it first brings them together under one key.
    std::string key = Key(b.value("run_name", b.value("name", std::string())));
    // Creates the entry even for a failed run, so that the report can show its error instead of
    // "not run".
    Measure& m = run.by_name[key];
    if (b.value("error_occurred", false)) {
      m.error = b.value("error_message", std::string("error"));
      continue;
    }
    // An entry without a run_type counts as a plain repetition.
    std::string run_type = b.value("run_type", std::string("iteration"));
    std::string aggregate = b.value("aggregate_name", std::string());
    bool median = run_type == "aggregate" && aggregate == "median";
    if (run_type == "iteration") {
      // Converted to seconds before storing, so that the later sort compares like with like
      // whatever unit an entry used.
      singles[key].push_back(b.at("real_time").get<double>() *
                             UnitSeconds(b.value("time_unit", std::string("ns"))));
    }
    // Two kinds of entry get past here: a median aggregate, and a repetition while no time is
    // known yet. The first repetition thus supplies a provisional time, label and counters, and a
    // median that follows overwrites them. Later repetitions, and aggregates such as the mean or
    // standard deviation, are skipped.
    if (!median && !(run_type == "iteration" && !m.seconds)) continue;
    m.seconds = b.at("real_time").get<double>() * UnitSeconds(b.value("time_unit", "ns"));
    if (b.contains("label")) m.label = b.at("label").get<std::string>();
    for (const auto& [field, value] : b.items()) {
      // The library's own fields. The numeric ones among them, such as iterations or family_index,
      // would otherwise be taken for counters of the benchmark, since the JSON puts both at the
      // same level.
      static const char* const kKnown[] = {
          "name",        "run_name",         "run_type",
          "repetitions", "repetition_index", "threads",
          "iterations",  "real_time",        "cpu_time",
          "time_unit",   "aggregate_name",   "aggregate_unit",
          "label",       "family_index",     "per_family_instance_index"};
      if (std::find(std::begin(kKnown), std::end(kKnown), field) != std::end(kKnown)) continue;
      if (value.is_number()) m.counters[field] = value.get<double>();
    }
    // Marks the time as final: the loop below must not replace it with a median worked out from
    // single repetitions.
    if (median) m.counters["median"] = 1;
  }
  // Without aggregates (one repetition), the median of the repetitions that were reported.
  for (auto& [key, times] : singles) {
    Measure& m = run.by_name[key];
    if (m.counters.count("median") || times.empty()) continue;
    std::sort(times.begin(), times.end());
    // The middle of the sorted times: with five, index 2, the third smallest; with four, also
    // index 2, the upper of the two middle ones. The counters stay those of the entry that set
    // them above.
    m.seconds = times[times.size() / 2];
  }
}

// Reads a size's folder: meta.json and every results*.json in it.
bool Load(const std::string& dir, SizeRun& run) {
  std::ifstream meta_file(dir + "/meta.json");
  if (!meta_file) {
    std::fprintf(stderr, "ab_bench_report: %s has no meta.json\n", dir.c_str());
    return false;
  }
  // A file that isn't valid JSON, or that lacks "persons", makes the library throw, and main
  // doesn't catch it.
  run.persons = nlohmann::json::parse(meta_file).at("persons").get<long long>();
  bool any = false;
  std::error_code error;
  // With the error_code overload, a folder that can't be opened gives an empty loop instead of an
  // exception, and so ends in the "no results" message.
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    std::string name = entry.path().filename().string();
    // rfind with position 0 tests for a prefix: "results.json" and "results-2.json" are read,
    // meta.json is not.
    if (name.rfind("results", 0) != 0 || entry.path().extension() != ".json") continue;
    std::ifstream file(entry.path());
    LoadResults(nlohmann::json::parse(file), run);
    any = true;
  }
  if (!any) std::fprintf(stderr, "ab_bench_report: %s has no results*.json\n", dir.c_str());
  return any;
}

// Picks the unit by size: 0.0004 gives "400.0 µs", 0.25 gives "250.00 ms", 3 gives "3.00 s".
std::string Time(double seconds) {
  char text[32];
  if (seconds < 1e-3)
    std::snprintf(text, sizeof text, "%.1f µs", seconds * 1e6);
  else if (seconds < 1)
    std::snprintf(text, sizeof text, "%.2f ms", seconds * 1e3);
  else
    std::snprintf(text, sizeof text, "%.2f s", seconds);
  return text;
}

// Units are binary: 524288 bytes print as "512 KB", 1572864 as "1.5 MB". The shift binds tighter
// than the comparison, so the limit is 1048576 bytes.
std::string Bytes(double bytes) {
  char text[32];
  if (bytes < 1 << 20)
    std::snprintf(text, sizeof text, "%.0f KB", bytes / 1024);
  else
    std::snprintf(text, sizeof text, "%.1f MB", bytes / (1 << 20));
  return text;
}

// Shortens round counts without losing digits: 1000000 gives "1M", 1500000 gives "1500k", 1234
// stays "1234".
std::string Persons(long long n) {
  if (n % 1000000 == 0) return std::to_string(n / 1000000) + "M";
  if (n % 1000 == 0) return std::to_string(n / 1000) + "k";
  return std::to_string(n);
}

std::string Ratio(double r) {
  char text[32];
  std::snprintf(text, sizeof text, r < 0.01 ? "%.4f" : "%.3f", r);
  return text;
}

// Compares the unrounded ratio, so 1.5004 against a target of 1.5 prints as 1.500 and still gives
// "no". A target of 0 means there is none and leaves the cell empty.
std::string Verdict(double ratio, double target) {
  if (target <= 0) return "";
  return ratio <= target ? "yes" : "no";
}

std::string Target(double target) {
  if (target <= 0) return "";
  char text[16];
  std::snprintf(text, sizeof text, "<= %g", target);
  return text;
}

// Reads Linux's /proc. Where those files can't be opened, the loops don't run and the "unknown"
// texts remain.
std::string Machine() {
  std::ifstream cpuinfo("/proc/cpuinfo"), meminfo("/proc/meminfo");
  std::string line, model = "unknown CPU", memory = "unknown";
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) {
      // The line has the form "model name : text"; adding 2 steps over the colon and the space
      // after it. The first processor's entry is enough, hence the break.
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  while (std::getline(meminfo, line)) {
    if (line.rfind("MemTotal:", 0) == 0) {
      char text[32];
      // The number starts after the nine characters of "MemTotal:"; atof skips the blanks before
      // it and stops at the unit. The value is in units of 1024 bytes, so dividing by 2^20 gives
      // GiB: 16777216 becomes 16.0.
      std::snprintf(text, sizeof text, "%.1f GiB", std::atof(line.c_str() + 9) / (1 << 20));
      memory = text;
      break;
    }
  }
  return std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " CPUs (" + model + "), " + memory +
         " memory";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<SizeRun> runs;
  for (int i = 1; i < argc; ++i) {
    SizeRun run;
    // One unusable folder ends the program with 2 before a table is printed, so that 1 remains for
    // a report with gaps in it.
    if (!Load(argv[i], run)) return 2;
    runs.push_back(std::move(run));
  }
  if (runs.empty()) {
    std::fprintf(stderr, "usage: ab_bench_report DIR...\n");
    return 2;
  }
  // The growth table below relies on this order: it takes the run with the lower index as the
  // smaller book.
  std::sort(runs.begin(), runs.end(),
            [](const SizeRun& a, const SizeRun& b) { return a.persons < b.persons; });
  bool complete = true;
  std::vector<std::string> problems;

  std::printf("Machine: %s\n\n", Machine().c_str());
  std::printf("Medians of the repetitions; ratio = ours / baseline.\n\n");
  std::printf("| Figure | Persons | Ours | Baseline | Ratio | Target | Met |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const Figure& f : kFigures) {
    for (const SizeRun& run : runs) {
      auto ours_it = run.by_name.find(f.ours);
      auto base_it = run.by_name.find(f.baseline);
      // A null pointer means that the benchmark has no entry in the results, which differs from an
      // entry that holds an error and no time.
      const Measure* ours = ours_it == run.by_name.end() ? nullptr : &ours_it->second;
      const Measure* base = base_it == run.by_name.end() ? nullptr : &base_it->second;
      std::string ours_text = "not run", base_text = "not run", ratio, met;
      if (ours && ours->seconds)
        ours_text = Time(*ours->seconds);
      else if (ours && !ours->error.empty())
        ours_text = ours->error;
      if (base && base->seconds)
        base_text = Time(*base->seconds);
      else if (base && !base->error.empty())
        base_text = base->error;
      else if (!base && f.baseline_optional)
        base_text = "not built (AB_BENCH_EVCARD off)";
      // Without both times, or with a baseline of zero, there is nothing to divide, and the ratio
      // and "met" cells stay empty.
      if (ours && ours->seconds && base && base->seconds && *base->seconds > 0) {
        double r = *ours->seconds / *base->seconds;
        ratio = Ratio(r);
        met = Verdict(r, f.target);
      }
      if (!(ours && ours->seconds)) {
        complete = false;
        problems.push_back(std::string(f.ours) + " at " + Persons(run.persons) + ": " + ours_text);
      }
      // An optional baseline is excused only when it has no entry at all. If it was run and gave
      // no time, it counts as a gap like the others.
      if (!(base && base->seconds) && !(f.baseline_optional && !base)) {
        complete = false;
        problems.push_back(std::string(f.baseline) + " at " + Persons(run.persons) + ": " +
                           base_text);
      }
      std::string label = ours && !ours->label.empty() ? " [" + ours->label + "]" : "";
      std::printf("| %s%s | %s | %s | %s | %s | %s | %s |\n", f.title, label.c_str(),
                  Persons(run.persons).c_str(), ours_text.c_str(), base_text.c_str(), ratio.c_str(),
                  Target(f.target).c_str(), met.c_str());
    }
  }
  // Memory of the opened book against its file.
  for (const SizeRun& run : runs) {
    auto it = run.by_name.find("open/ours");
    if (it == run.by_name.end() || !it->second.counters.count("peak_bytes")) continue;
    double peak = it->second.counters.at("peak_bytes");
    // 0 stands for an unknown size; the ratio and the verdict below are then left empty instead of
    // dividing by it.
    double file =
        it->second.counters.count("file_bytes") ? it->second.counters.at("file_bytes") : 0;
    std::string ratio = file > 0 ? Ratio(peak / file) : "";
    std::string met = file > 0 ? Verdict(peak / file, 1) : "";
    std::printf("| peak memory of the opened book / its file | %s | %s | %s | %s | <= 1 | %s |\n",
                Persons(run.persons).c_str(), Bytes(peak).c_str(), Bytes(file).c_str(),
                ratio.c_str(), met.c_str());
    auto base = run.by_name.find("open/sqlite_select_all");
    if (base != run.by_name.end() && base->second.counters.count("peak_bytes")) {
      std::printf("|   SQLite SELECT * with copies: peak / its file | %s | %s | %s | %s | | |\n",
                  Persons(run.persons).c_str(),
                  Bytes(base->second.counters.at("peak_bytes")).c_str(),
                  Bytes(base->second.counters.at("file_bytes")).c_str(),
                  Ratio(base->second.counters.at("peak_bytes") /
                        std::max(1.0, base->second.counters.at("file_bytes")))
                      .c_str());
    }
  }

  // The import against the work it cannot do with less: reading the cards (the store's
  // reader alone) and SQLite alone saving the same rows.
  for (const SizeRun& run : runs) {
    auto ours = run.by_name.find("import/abtool");
    auto reader = run.by_name.find("import/reader");
    auto rows = run.by_name.find("import/sqlite_rows");
    // The row needs three times and is dropped if one is lacking. This doesn't touch complete, so
    // a missing import/sqlite_rows, which isn't in kFigures, leaves the exit code as it is.
    if (ours == run.by_name.end() || reader == run.by_name.end() || rows == run.by_name.end() ||
        !ours->second.seconds || !reader->second.seconds || !rows->second.seconds) {
      continue;
    }
    // The two parts are added as if done one after the other. With 2 s of reading and 3 s of
    // saving the base is 5 s, and an import of 6 s gives 1.2, within the 1.3 allowed.
    double base = *reader->second.seconds + *rows->second.seconds;
    double r = *ours->second.seconds / base;
    std::printf(
        "| abtool import, against the reader alone (%s) + SQLite alone saving the same rows "
        "(%s) | %s | %s | %s | %s | <= 1.3 | %s |\n",
        Time(*reader->second.seconds).c_str(), Time(*rows->second.seconds).c_str(),
        Persons(run.persons).c_str(), Time(*ours->second.seconds).c_str(), Time(base).c_str(),
        Ratio(r).c_str(), Verdict(r, 1.3).c_str());
  }

  // Memory of an import against the book it made: the peak less that of the program doing
  // nothing (its libraries and ICU's data), as the opening figure counts growth.
  for (const SizeRun& run : runs) {
    auto it = run.by_name.find("import/abtool");
    if (it == run.by_name.end()) continue;
    const std::map<std::string, double>& c = it->second.counters;
    if (!c.count("peak_bytes") || !c.count("idle_bytes") || !c.count("file_bytes")) continue;
    // For example, a peak of 150 MB less 30 MB idle is a growth of 120 MB; against a file of 100
    // MB that is 1.2, within the limit of 1.5.
    double growth = c.at("peak_bytes") - c.at("idle_bytes"), file = c.at("file_bytes");
    std::string ratio = file > 0 ? Ratio(growth / file) : "";
    std::string met = file > 0 ? Verdict(growth / file, 1.5) : "";
    std::printf(
        "| memory of an abtool import (peak %s less %s idle) / the book file it made (WAL apart) | "
        "%s | %s | %s | %s | <= 1.5 | %s |\n",
        Bytes(c.at("peak_bytes")).c_str(), Bytes(c.at("idle_bytes")).c_str(),
        Persons(run.persons).c_str(), Bytes(growth).c_str(), Bytes(file).c_str(), ratio.c_str(),
        met.c_str());
  }

  // Memory of a large contact image against its size.
  for (const SizeRun& run : runs) {
    auto it = run.by_name.find("image/ours");
    if (it == run.by_name.end() || !it->second.counters.count("peak_bytes")) continue;
    double peak = it->second.counters.at("peak_bytes");
    double image =
        it->second.counters.count("image_bytes") ? it->second.counters.at("image_bytes") : 0;
    std::string ratio = image > 0 ? Ratio(peak / image) : "";
    // The limit is three times the image: a peak of 75 MB for an image of 30 MB gives 2.5 and
    // "yes".
    std::string met = image > 0 ? Verdict(peak / image, 3) : "";
    std::printf(
        "| peak memory of set + save + get of a 30 MB image / the image | %s | %s | %s | %s | <= 3 "
        "| %s |\n",
        Persons(run.persons).c_str(), Bytes(peak).c_str(), Bytes(image).c_str(), ratio.c_str(),
        met.c_str());
  }

  // Growth with the size of the book.
  struct Scaling {
    const char* title;
    const char* name;
    // Compared exactly with SizeRun::persons, so the target applies only to runs of precisely
    // these sizes.
    long long from, to;  // the sizes the target names
    double target;
  };
  const Scaling kScaling[] = {
      {"equal (ours), larger / smaller book", "equal/ours", 100000, 1000000, 2},
      {"prefix (ours), larger / smaller book", "prefix/ours", 100000, 1000000, 2},
      {"save (ours), larger / smaller book", "save/ours", 1000, 1000000, 1.5}};
  // Growth needs two book sizes to compare; with one folder the whole table is left out.
  if (runs.size() >= 2) {
    std::printf("\n| Growth | Sizes | Smaller | Larger | Ratio | Target | Met |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (const Scaling& s : kScaling) {
      for (size_t i = 0; i + 1 < runs.size(); ++i) {
        for (size_t j = i + 1; j < runs.size(); ++j) {
          // Every neighbouring pair, and the pair the target names.
          bool named = runs[i].persons == s.from && runs[j].persons == s.to;
          // With books of 1k, 100k and 1M, save prints the neighbours 1k to 100k and 100k to 1M,
          // and also 1k to 1M because its target names that pair. A pair that is not named shows
          // its ratio with no target or verdict.
          if (j != i + 1 && !named) continue;
          auto a = runs[i].by_name.find(s.name), b = runs[j].by_name.find(s.name);
          if (a == runs[i].by_name.end() || b == runs[j].by_name.end() || !a->second.seconds ||
              !b->second.seconds) {
            continue;
          }
          // Larger book over smaller: 1 means the time doesn't grow with the book, while a time in
          // proportion to its size would give 10 from 100k to 1M.
          double r = *b->second.seconds / *a->second.seconds;
          std::printf("| %s | %s -> %s | %s | %s | %s | %s | %s |\n", s.title,
                      Persons(runs[i].persons).c_str(), Persons(runs[j].persons).c_str(),
                      Time(*a->second.seconds).c_str(), Time(*b->second.seconds).c_str(),
                      Ratio(r).c_str(), named ? Target(s.target).c_str() : "",
                      named ? Verdict(r, s.target).c_str() : "");
        }
      }
    }
  }
  // Row counts, so that a reader sees that both sides found the same rows.
  std::vector<std::string> mismatches;
  std::printf("\nRows found (ours / baseline):");
  for (const SizeRun& run : runs) {
    std::printf(" %s:", Persons(run.persons).c_str());
    const std::pair<const char*, const char*> kPairs[] = {{"contains", "contains/sqlite_like"},
                                                          {"equal", "equal/sqlite_nocase_index"},
                                                          {"prefix", "prefix/sqlite_nocase_index"},
                                                          {"loop", "loop/sqlite_index"}};
    for (const auto& [figure, baseline] : kPairs) {
      // Gives nullopt when the benchmark or its "rows" counter is absent, printed as "-", so that
      // a missing count isn't mistaken for zero rows found.
      auto rows = [&](const std::string& name) -> std::optional<long long> {
        auto it = run.by_name.find(name);
        if (it == run.by_name.end() || !it->second.counters.count("rows")) return std::nullopt;
        return static_cast<long long>(it->second.counters.at("rows"));
      };
      auto ours = rows(std::string(figure) + "/ours"), base = rows(baseline);
      std::printf(" %s %s/%s", figure, ours ? std::to_string(*ours).c_str() : "-",
                  base ? std::to_string(*base).c_str() : "-");
      // Compared only when both counts exist. A mismatch leads to a warning and leaves the exit
      // code alone.
      if (ours && base && *ours != *base) {
        mismatches.push_back(std::string(figure) + " at " + Persons(run.persons));
      }
    }
    std::printf(";");
  }
  std::printf("\n");
  for (const std::string& m : mismatches) {
    std::printf("Warning: ours and the baseline found different numbers of rows (%s).\n",
                m.c_str());
  }
  if (!complete) {
    std::printf("\nNot measured:\n");
    // unique removes only neighbouring duplicates, so the sort must come first. Duplicates arise
    // where figures share a benchmark: a missing equal/ours is noted by two rows of the table at
    // the same size.
    std::sort(problems.begin(), problems.end());
    problems.erase(std::unique(problems.begin(), problems.end()), problems.end());
    for (const std::string& p : problems) std::printf("- %s\n", p.c_str());
  }
  // Depends on missing times in the main table alone: a target that was not met still gives 0.
  return complete ? 0 : 1;
}
