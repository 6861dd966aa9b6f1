// Our side of every figure: the plug-in's commands called through FourDPack by the host
// side, as 4D calls them (and the store's own vCard reader, one card a call).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "4DPlugin/frame/command_table.h"
#include "bench/bench_common.h"
#include "bench/book_builder.h"
#include "host/host_side.h"
#include "store/address_book.h"
#include "store/store_testing.h"
#include "tests/store/file/test_env.h"

namespace bench {
namespace {

using host::Kind;
using host::Variable;

// The plug-in, loaded once for the whole run.
class Plugin {
 public:
  Plugin() : host_(FourDPack) { host_.Init(); }

  // The selector of a command that this build has, or -1 (a command whose subsystem is
  // not built in has no function in the table).
  static int32_t Selector(const char* name) {
    for (const CommandEntry& entry : kCommandTable) {
      if (entry.name != nullptr && std::string(entry.name) == name) {
        return entry.function != nullptr ? entry.selector : -1;
      }
    }
    return -1;
  }

  host::CallOutcome Call(int32_t selector, const std::vector<Variable*>& args) {
    return host_.Call(selector, args);
  }

 private:
  host::Host host_;
};

Plugin& ThePlugin() {
  static Plugin plugin;
  return plugin;
}

// The selectors, looked up once; a missing command is reported by name.
struct Commands {
  int32_t get_ab_ref = Plugin::Selector("KOV_AB_GetABRef");
  int32_t save = Plugin::Selector("KOV_AB_Save");
  int32_t search = Plugin::Selector("KOV_AB_Search");
  int32_t row_count = Plugin::Selector("KOV_AB_GetRowCount");
  int32_t get_value = Plugin::Selector("KOV_AB_GetValue");
  int32_t select_all = Plugin::Selector("KOV_AB_SelectAllPeople");
  int32_t rec_ref_from_uid = Plugin::Selector("KOV_AB_GetRecRefFromUID");
  int32_t set_first_name = Plugin::Selector("KOV_AB_SetFirstName");
  int32_t create_with_vcard = Plugin::Selector("KOV_AB_CreatePersonWithVCard");
  int32_t get_as_vcard = Plugin::Selector("KOV_AB_GetPersonAsVCard");
  int32_t create_person = Plugin::Selector("KOV_AB_CreatePerson");
  int32_t add_person = Plugin::Selector("KOV_AB_AddPerson");
  int32_t set_image = Plugin::Selector("KOV_AB_SetContactImage");
  int32_t get_image = Plugin::Selector("KOV_AB_GetContactImage");
};
const Commands& Cmd() {
  static Commands commands;
  return commands;
}

// Skips the benchmark (with the names) unless every selector is there.
bool Require(benchmark::State& state, std::initializer_list<std::pair<int32_t, const char*>> all) {
  std::string missing;
  for (const auto& [selector, name] : all) {
    if (selector < 0) missing += (missing.empty() ? "" : " ") + std::string(name);
  }
  if (missing.empty()) return true;
  state.SkipWithError(("missing command: " + missing).c_str());
  return false;
}

int32_t BookRef() { return ThePlugin().Call(Cmd().get_ab_ref, {}).result.value_or(0); }

int32_t RowCount(int32_t result_ref) {
  if (Cmd().row_count < 0) return -1;
  Variable ref = Variable::Longint(result_ref);
  return ThePlugin().Call(Cmd().row_count, {&ref}).result.value_or(-1);
}

void OpenOurs(benchmark::State& state) {
  if (!Require(state, {{Cmd().get_ab_ref, "KOV_AB_GetABRef"}})) return;
  ThePlugin();
  int64_t peak = 0;
  for (auto _ : state) {
    int32_t ref = 0;
    ChildRun run = RunInChild([&] {
      // The child may carry the parent's book: forget it, so the command opens the file.
      store::ResetSharedBookForTesting();
      ref = BookRef();
      // The book reads its records when first asked for them: the listing of everyone
      // reads the whole book, as the baseline's SELECT of every row does.
      CFArrayRef everyone = ABCopyArrayOfAllPeople(ABGetSharedAddressBook());
      if (everyone != nullptr) CFRelease(everyone);
      return ref != 0 && everyone != nullptr;
    });
    if (!run.ok) {
      state.SkipWithError(run.error.c_str());
      return;
    }
    state.SetIterationTime(run.seconds);
    peak = std::max(peak, run.rss_growth);
  }
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["file_bytes"] = static_cast<double>(Data().book_file_bytes);
  state.counters["peak_per_file"] =
      static_cast<double>(peak) / static_cast<double>(std::max<int64_t>(1, Data().book_file_bytes));
}

// One search through KOV_AB_Search on the last name (criteria 0).
void SearchOurs(benchmark::State& state, const std::string& utf8_text, int16_t comparison) {
  if (!Require(state, {{Cmd().get_ab_ref, "KOV_AB_GetABRef"}, {Cmd().search, "KOV_AB_Search"}})) {
    return;
  }
  Variable book = Variable::Longint(BookRef());
  Variable criteria = Variable::Integer(0);
  Variable text = Variable::String(ToMacRoman(utf8_text));
  Variable compare = Variable::Integer(comparison);
  // Twice untimed: a new book's first search reads only what it finds, and the first
  // case-insensitive search of a book read whole builds its index (about 0.6 s at 1M
  // persons); the first repetition's iteration count holds for the others, so a build inside
  // it would leave every repetition at one cold call.
  ThePlugin().Call(Cmd().search, {&book, &criteria, &text, &compare});
  int32_t last =
      ThePlugin().Call(Cmd().search, {&book, &criteria, &text, &compare}).result.value_or(0);
  for (auto _ : state) {
    last = ThePlugin().Call(Cmd().search, {&book, &criteria, &text, &compare}).result.value_or(0);
    benchmark::DoNotOptimize(last);
  }
  state.counters["rows"] = RowCount(last);
}

// The typical loop: search, row count, first and last name of every row.
void LoopOurs(benchmark::State& state) {
  if (!Require(state, {{Cmd().get_ab_ref, "KOV_AB_GetABRef"},
                       {Cmd().search, "KOV_AB_Search"},
                       {Cmd().row_count, "KOV_AB_GetRowCount"},
                       {Cmd().get_value, "KOV_AB_GetValue"}})) {
    return;
  }
  Variable book = Variable::Longint(BookRef());
  Variable criteria = Variable::Integer(0);
  Variable text = Variable::String(ToMacRoman(Data().queries.common_text));
  Variable compare = Variable::Integer(0);
  Variable result, row, code_first = Variable::Integer(1), code_last = Variable::Integer(0);
  Variable first(Kind::kString), lastName(Kind::kString);
  int32_t rows = 0;
  // Twice untimed, as for the searches: the second builds the index.
  ThePlugin().Call(Cmd().search, {&book, &criteria, &text, &compare});
  ThePlugin().Call(Cmd().search, {&book, &criteria, &text, &compare});
  for (auto _ : state) {
    result.set_longint(
        ThePlugin().Call(Cmd().search, {&book, &criteria, &text, &compare}).result.value_or(0));
    rows = ThePlugin().Call(Cmd().row_count, {&result}).result.value_or(0);
    for (int32_t i = 0; i < rows; ++i) {
      row.set_longint(i);
      ThePlugin().Call(Cmd().get_value, {&result, &row, &code_first, &first});
      ThePlugin().Call(Cmd().get_value, {&result, &row, &code_last, &lastName});
    }
    benchmark::DoNotOptimize(first.bytes().data());
  }
  state.counters["rows"] = rows;
}

// KOV_AB_Save after one changed first name (through KOV_AB_SetFirstName when the commands
// to reach a record are there, else through the store on the same shared book).
void SaveOurs(benchmark::State& state) {
  if (!Require(state, {{Cmd().get_ab_ref, "KOV_AB_GetABRef"}, {Cmd().save, "KOV_AB_Save"}})) {
    return;
  }
  const Commands& c = Cmd();
  Variable book = Variable::Longint(BookRef());
  int64_t row_index = Data().persons / 2;
  Variable person;
  ABPersonRef store_person = nullptr;
  bool by_command =
      c.select_all >= 0 && c.get_value >= 0 && c.rec_ref_from_uid >= 0 && c.set_first_name >= 0;
  if (by_command) {
    Variable all = Variable::Longint(ThePlugin().Call(c.select_all, {&book}).result.value_or(0));
    Variable row = Variable::Longint(static_cast<int32_t>(row_index));
    Variable code = Variable::Integer(35);
    Variable uid(Kind::kString);
    ThePlugin().Call(c.get_value, {&all, &row, &code, &uid});
    person.set_longint(ThePlugin().Call(c.rec_ref_from_uid, {&book, &uid}).result.value_or(0));
    by_command = person.longint() != 0;
  }
  CFArrayRef people = nullptr;
  if (!by_command) {
    people = ABCopyArrayOfAllPeople(ABGetSharedAddressBook());
    if (CFArrayGetCount(people) <= row_index) {
      CFRelease(people);
      state.SkipWithError("the book has too few persons");
      return;
    }
    store_person = static_cast<ABPersonRef>(
        const_cast<void*>(CFArrayGetValueAtIndex(people, static_cast<CFIndex>(row_index))));
  }
  Variable names[2] = {Variable::String("Benchmark A"), Variable::String("Benchmark B")};
  CFStringRef store_names[2] = {CFSTR("Benchmark A"), CFSTR("Benchmark B")};
  int flip = 0;
  for (auto _ : state) {
    flip ^= 1;
    if (by_command) {
      ThePlugin().Call(c.set_first_name, {&person, &names[flip]});
    } else {
      ABRecordSetValue(store_person, kABFirstNameProperty, store_names[flip]);
    }
    host::CallOutcome outcome = ThePlugin().Call(c.save, {&book});
    if (!outcome.alerts.empty()) {
      state.SkipWithError(("KOV_AB_Save alerted: " + outcome.alerts.front()).c_str());
      break;
    }
  }
  state.SetLabel(by_command ? "KOV_AB_SetFirstName + KOV_AB_Save"
                            : "ABRecordSetValue + KOV_AB_Save");
  if (people != nullptr) CFRelease(people);
}

CFDataRef CardData(const std::string& card) {
  return CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(card.data()),
                      static_cast<CFIndex>(card.size()));
}

// The store's reader, one card a call (each person released again).
void VCardReadStore(benchmark::State& state) {
  const std::vector<std::string>& cards = Data().cards;
  int64_t made = 0;
  for (auto _ : state) {
    made = 0;
    for (const std::string& card : cards) {
      CFDataRef data = CardData(card);
      ABPersonRef person = ABPersonCreateWithVCardRepresentation(data);
      CFRelease(data);
      if (person != nullptr) {
        ++made;
        CFRelease(person);
      }
    }
  }
  state.counters["cards"] = static_cast<double>(cards.size());
  state.counters["persons"] = static_cast<double>(made);
  if (made == 0) state.SkipWithError("the store made no person from the cards");
}

// KOV_AB_CreatePersonWithVCard, one card a call (the persons stay alive, as the plug-in
// keeps every record it hands out).
void VCardReadCommand(benchmark::State& state) {
  if (!Require(state, {{Cmd().create_with_vcard, "KOV_AB_CreatePersonWithVCard"}})) return;
  std::vector<Variable> texts;
  for (const std::string& card : Data().cards) texts.push_back(Variable::Text(card));
  int64_t made = 0;
  for (auto _ : state) {
    made = 0;
    for (Variable& text : texts) {
      made += ThePlugin().Call(Cmd().create_with_vcard, {&text}).result.value_or(0) != 0;
    }
  }
  state.counters["persons"] = static_cast<double>(made);
}

// The same persons written as vCards by the store's writer, one person a call (the
// persons made by the store's reader from the same cards).
void VCardWriteStore(benchmark::State& state) {
  std::vector<ABPersonRef> persons;
  for (const std::string& card : Data().cards) {
    CFDataRef data = CardData(card);
    ABPersonRef person = ABPersonCreateWithVCardRepresentation(data);
    CFRelease(data);
    if (person != nullptr) persons.push_back(person);
  }
  if (persons.empty()) {
    state.SkipWithError("the store made no person from the cards");
    return;
  }
  int64_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (ABPersonRef person : persons) {
      CFDataRef data = ABPersonCopyVCardRepresentation(person);
      if (data == nullptr) continue;
      bytes += CFDataGetLength(data);
      CFRelease(data);
    }
  }
  state.counters["cards"] = static_cast<double>(persons.size());
  state.counters["bytes"] = static_cast<double>(bytes);
  for (ABPersonRef person : persons) CFRelease(person);
}

// The same, by KOV_AB_GetPersonAsVCard on persons made by KOV_AB_CreatePersonWithVCard.
void VCardWriteCommand(benchmark::State& state) {
  const Commands& c = Cmd();
  if (!Require(state, {{c.create_with_vcard, "KOV_AB_CreatePersonWithVCard"},
                       {c.get_as_vcard, "KOV_AB_GetPersonAsVCard"}})) {
    return;
  }
  std::vector<Variable> refs;
  for (const std::string& card : Data().cards) {
    Variable text = Variable::Text(card);
    int32_t ref = ThePlugin().Call(c.create_with_vcard, {&text}).result.value_or(0);
    if (ref != 0) refs.push_back(Variable::Longint(ref));
  }
  if (refs.empty()) {
    state.SkipWithError("the plug-in made no person from the cards");
    return;
  }
  Variable out(Kind::kText);
  int64_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (Variable& ref : refs) {
      ThePlugin().Call(c.get_as_vcard, {&ref, &out});
      bytes += static_cast<int64_t>(out.bytes().size());
    }
  }
  state.counters["cards"] = static_cast<double>(refs.size());
  state.counters["bytes"] = static_cast<double>(bytes);
}

// A 30 MB contact image set, saved and got back through the commands, in a child process on
// a book of its own: the peak of resident memory that the three add, against the image's
// size. The caller's BLOB is made before (it is the caller's memory); the BLOB got back
// counts.
void ImageOurs(benchmark::State& state) {
  const Commands& c = Cmd();
  if (!Require(state, {{c.get_ab_ref, "KOV_AB_GetABRef"},
                       {c.create_person, "KOV_AB_CreatePerson"},
                       {c.add_person, "KOV_AB_AddPerson"},
                       {c.set_image, "KOV_AB_SetContactImage"},
                       {c.get_image, "KOV_AB_GetContactImage"},
                       {c.save, "KOV_AB_Save"}})) {
    return;
  }
  constexpr size_t kImage = 30u << 20;
  // Made once for every repetition: a BLOB of 30 MB freed between them would make the
  // allocator keep later large blocks in its heap (glibc raises its mmap threshold), and the
  // children would measure that, not the commands.
  static Variable blob = [] {
    std::vector<char> bytes(kImage);
    for (size_t i = 0; i < kImage; ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 12));
    return Variable::Blob(std::move(bytes));
  }();
  const std::string book = Data().book_path + ".image.sqlite";
  auto remove_book = [&] {
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((book + suffix).c_str());
  };
  int64_t peak = 0;
  for (auto _ : state) {
    remove_book();
    ChildRun run = RunInChild([&] {
      // This child's book alone: the run's environment names the benchmark's book.
      auto* env = new store_test::TestEnv;  // for the child's life
      env->SetVariable("ADDRESS_BOOK_FILE", book);
      store::SetEnvForTesting(env);
      store::ResetSharedBookForTesting();
      Variable ab = Variable::Longint(BookRef());
      Variable person = Variable::Longint(ThePlugin().Call(c.create_person, {}).result.value_or(0));
      ThePlugin().Call(c.add_person, {&ab, &person});
      bool ok = ThePlugin().Call(c.set_image, {&person, &blob}).result.value_or(-1) == 0;
      ok = ThePlugin().Call(c.save, {&ab}).alerts.empty() && ok;
      Variable out = Variable::Blob({});
      ThePlugin().Call(c.get_image, {&person, &out});
      return ok && out.blob_handle() != nullptr &&
             host::HandleContents(out.blob_handle())->bytes.size() == kImage;
    });
    if (!run.ok) {
      state.SkipWithError(run.error.c_str());
      remove_book();
      return;
    }
    state.SetIterationTime(run.seconds);
    peak = std::max(peak, run.rss_growth);
  }
  remove_book();
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["image_bytes"] = static_cast<double>(kImage);
}

}  // namespace

void RegisterOpenOurs() {
  benchmark::RegisterBenchmark("open/ours", OpenOurs)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

void RegisterOurs() {
  const Queries& q = Data().queries;
  benchmark::RegisterBenchmark("contains/ours", SearchOurs, q.contains_text, int16_t{2})
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("equal/ours", SearchOurs, q.equal_text, int16_t{0})
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("prefix/ours", SearchOurs, q.prefix_text, int16_t{3})
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("loop/ours", LoopOurs)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("save/ours", SaveOurs)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("image/ours", ImageOurs)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("vcard_read/ours", VCardReadStore)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("vcard_read/ours_command", VCardReadCommand)
      ->Iterations(2)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("vcard_write/ours", VCardWriteStore)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("vcard_write/ours_command", VCardWriteCommand)
      ->Unit(benchmark::kMillisecond);
}

}  // namespace bench
