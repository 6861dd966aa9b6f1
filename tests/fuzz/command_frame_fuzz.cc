// Drives the plug-in through FourDPack as the host does, with a sequence of commands decoded
// from the input: selectors from the table and outside it (-1, -2 and -200 as the host sends
// them), arguments of the declared kinds or of any kind, too few or too many, with every byte
// in strings and texts and every 16- and 32-bit number, and references that are 0, unknown,
// or valid but of another kind (book, person, group, result array). Each input works on a
// throw-away book file of its own.
//
// Besides "no crash and no sanitizer report", each call is checked against the frame's rules
// (a result exactly when the command declares one, the result cell untouched by selectors
// that run nothing, 0/1 answers, short printable alerts). The input may end the process and
// start a new one on the same file; each process must end with every store object and host
// handle released and every file closed once the reference table has let go of what it held,
// and a book that had nothing left unsaved must read the same (every value by code, groups,
// images, the own person) in the new process.
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "4DPlugin/frame/command_table.h"
#include "4DPlugin/frame/references.h"
#include "host/host_side.h"
#include "store/base/env.h"
#include "store/store_testing.h"
#include "tests/4DPlugin/book_dump_testutil.h"
#include "tests/store/file/test_env.h"

namespace {

using host::Kind;
using host::Variable;

[[noreturn]] void Fail(const char* what, int32_t selector) {
  std::fprintf(stderr, "command frame fuzz: %s (selector %d)\n", what, selector);
  std::abort();
}

// The input, read front to back; past its end every read gives 0.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return pos_ >= size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
  uint32_t U32() { return static_cast<uint32_t>(U16()) | (static_cast<uint32_t>(U16()) << 16); }
  uint64_t U64() { return static_cast<uint64_t>(U32()) | (static_cast<uint64_t>(U32()) << 32); }
  std::string Bytes(size_t n) {
    n = std::min(n, size_ - std::min(pos_, size_));
    std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

const char* const kWords[] = {
    "",
    "a",
    "x",
    "Smith",
    "John",
    "Acme",
    "_$!<Home>!$_",
    "_$!<work>!$_",
    "_$!<Mobile>!$_",
    "_$!<Pager>!$_",
    "_$!<Main>!$_",
    "_$!<HomeFAX>!$_",
    "_$!<WorkFAX>!$_",
    "%",
    "_",
    "' OR 1=1 --",
    "\"; DROP TABLE records; --",
    "%_\\",
    "\x8E\x8F\x9A",       // Mac OS Roman letters with accents
    "\xC3\xA9t\xC3\xA9",  // UTF-8
    "\x82\xA0\x82\xA2",   // Shift_JIS
    "\xFF\xFE\x80",
    "\xC3",
    "ABPerson",
    ":ABPerson",
    "00000000-0000-0000-0000-000000000000:ABPerson",
    "\xE2\x80\xAE",
};

const char* const kVCards[] = {
    "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Doe;John;;;\r\nFN:John Doe\r\nORG:Acme\r\n"
    "EMAIL;TYPE=HOME:j@example.com\r\nEMAIL;TYPE=WORK:w@example.com\r\n"
    "TEL;TYPE=WORK:123\r\nTEL;TYPE=HOME:456\r\nTEL;TYPE=CELL:789\r\n"
    "ADR;TYPE=HOME:;;1 Street;City;ST;12345;Country\r\nBDAY:1970-01-02\r\n"
    "NOTE:a\\nnote\r\nX-AIM;TYPE=HOME:aim\r\nPHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQ\r\nEND:VCARD\r\n",
    "BEGIN:VCARD\nVERSION:2.1\nN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:=C3=A9;A\n"
    "TEL;HOME;VOICE:1\nEND:VCARD\n",
    "BEGIN:VCARD\r\nVERSION:4.0\r\nKIND:group\r\nFN:G\r\nEND:VCARD\r\n",
    "BEGIN:VCARD\r\nEND:VCARD\r\n",
};

// What the driver knows of the references handed out in this input.
struct Pool {
  std::vector<int32_t> refs;
  std::vector<std::string> strings;  // strings and texts the plug-in wrote back
  std::vector<std::vector<char>> blobs;
  int32_t book = 0;
  int32_t last_result = 0;

  void AddRef(int32_t ref) {
    if (ref == 0 || std::find(refs.begin(), refs.end(), ref) != refs.end()) return;
    if (refs.size() < 64) refs.push_back(ref);
  }
  void AddString(std::string s) {
    if (strings.size() >= 16) strings.erase(strings.begin());
    strings.push_back(std::move(s));
  }
};

// AB_FUZZ_TRACE=1 lists the calls, to see what an input does.
bool Tracing() {
  static const bool tracing = getenv("AB_FUZZ_TRACE") != nullptr;
  return tracing;
}

int32_t MakeLong(Input& in, Pool& pool) {
  switch (in.Byte() % 16) {
    case 9:
      return 0;
    case 10:
      return static_cast<int32_t>(in.Byte() % 64) + 1;
    case 11: {
      static const int32_t kEdges[] = {-1, INT32_MIN, INT32_MAX, 65535, 32768, -32769, 256};
      return kEdges[in.Byte() % (sizeof kEdges / sizeof kEdges[0])];
    }
    case 12:
      return static_cast<int32_t>(in.U32());
    case 13:
      return static_cast<int32_t>(in.Byte() % 48) - 2;  // property codes and just outside
    case 14:
      return static_cast<int32_t>(in.Byte() % 8) - 1;  // rows
    case 15:
      return pool.last_result;
    default:
      if (pool.refs.empty()) return 0;
      return pool.refs[in.Byte() % pool.refs.size()];
  }
}

int16_t MakeShort(Input& in) {
  switch (in.Byte() % 4) {
    case 0:
      return static_cast<int16_t>(static_cast<int>(in.Byte() % 48) - 3);
    case 1:
      return static_cast<int16_t>(in.U16());
    case 2: {
      static const int16_t kEdges[] = {-32768, 32767, -1, 255, 256, 38, 39, 41, 42};
      return kEdges[in.Byte() % (sizeof kEdges / sizeof kEdges[0])];
    }
    default:
      return static_cast<int16_t>(in.Byte() % 6);  // comparison codes and one past
  }
}

std::string MakeString(Input& in, const Pool& pool) {
  switch (in.Byte() % 8) {
    case 4:
      return kWords[in.Byte() % (sizeof kWords / sizeof kWords[0])];
    case 5:
      if (pool.strings.empty()) return std::string();
      return pool.strings[in.Byte() % pool.strings.size()].substr(0, 255);
    case 6:
      return std::string(255 - (in.Byte() & 3), static_cast<char>(in.Byte()));
    default:
      return in.Bytes(in.Byte());
  }
}

std::string MakeText(Input& in, const Pool& pool) {
  switch (in.Byte() % 6) {
    case 3: {
      std::string card = kVCards[in.Byte() % (sizeof kVCards / sizeof kVCards[0])];
      for (int edits = in.Byte() % 4; edits > 0; --edits) {
        size_t at = in.U16() % card.size();
        card[at] = static_cast<char>(in.Byte());
      }
      return card;
    }
    case 4:
      if (pool.strings.empty()) return std::string();
      return pool.strings[in.Byte() % pool.strings.size()];
    case 5: {
      // Around the 32,000 characters a text holds; the host cuts what is longer.
      size_t length = 31990 + in.Byte() % 20;
      std::string text(length, static_cast<char>(in.Byte()));
      std::string head = in.Bytes(in.Byte());
      text.replace(0, head.size(), head);
      return text;
    }
    default:
      return in.Bytes(in.U16() % 2048);
  }
}

Variable MakeDate(Input& in) {
  if (in.Byte() & 1) {
    return Variable::Date(static_cast<int16_t>(in.U16()), static_cast<int16_t>(in.U16()),
                          static_cast<int16_t>(in.U16()));
  }
  return Variable::Date(static_cast<int16_t>(in.Byte() % 33), static_cast<int16_t>(in.Byte() % 14),
                        static_cast<int16_t>(1900 + in.Byte()));
}

Variable MakeBlob(Input& in, const Pool& pool) {
  switch (in.Byte() % 5) {
    case 0:
      return Variable::Blob({});  // no handle at all
    case 1:
      if (!pool.blobs.empty()) return Variable::Blob(pool.blobs[in.Byte() % pool.blobs.size()]);
      return Variable::Blob({'\xFF', '\xD8'});
    case 2: {
      std::vector<char> big(static_cast<size_t>(in.Byte()) * 1024 + in.Byte(),
                            static_cast<char>(in.Byte()));
      return Variable::Blob(std::move(big));
    }
    default: {
      std::string bytes = in.Bytes(in.U16() % 4096);
      return Variable::Blob(std::vector<char>(bytes.begin(), bytes.end()));
    }
  }
}

Variable MakeArray(Input& in, const Pool& pool) {
  uint8_t shape = in.Byte();
  size_t count = in.Byte() % 12;
  std::vector<std::string> elements;
  for (size_t i = 0; i < count; ++i) {
    // Text elements may run past the 255 characters that reach the plug-in.
    elements.push_back((shape & 4) != 0 && (in.Byte() & 7) == 0 ? std::string(300, 'e')
                                                                : MakeString(in, pool));
  }
  switch (shape % 4) {
    case 0:
    case 1:
      return Variable::StringArray(elements);
    case 2:
      return Variable::TextArray(elements);
    default: {
      std::vector<int32_t> numbers;
      for (size_t i = 0; i < count; ++i) numbers.push_back(static_cast<int32_t>(in.U32()));
      return Variable::LongintArray(numbers);
    }
  }
}

Variable MakeOfKind(char kind, Input& in, Pool& pool) {
  switch (kind) {
    case 'L':
      return Variable::Longint(MakeLong(in, pool));
    case 'I':
      return Variable::Integer(MakeShort(in));
    case 'S':
      return Variable::String(MakeString(in, pool));
    case 'T':
      return Variable::Text(MakeText(in, pool));
    case 'D':
      return MakeDate(in);
    case 'H':
      return Variable::Time(static_cast<int32_t>(in.U32()));
    case 'O':
      return MakeBlob(in, pool);
    case 'Y':
      return MakeArray(in, pool);
    default:
      return Variable();
  }
}

// A variable of any kind the host has, reals and booleans and numeric arrays included.
Variable MakeAnyKind(Input& in, Pool& pool) {
  switch (in.Byte() % 14) {
    case 0:
      return MakeOfKind('L', in, pool);
    case 1:
      return MakeOfKind('I', in, pool);
    case 2: {
      uint64_t bits = in.U64();
      double real;
      std::memcpy(&real, &bits, sizeof real);
      return Variable::Real(real);
    }
    case 3:
      return Variable::Real(static_cast<double>(MakeLong(in, pool)) + 0.25);
    case 4:
      return MakeOfKind('S', in, pool);
    case 5:
      return MakeOfKind('T', in, pool);
    case 6:
      return MakeOfKind('D', in, pool);
    case 7:
      return MakeOfKind('H', in, pool);
    case 8:
      return MakeOfKind('O', in, pool);
    case 9:
      return MakeOfKind('Y', in, pool);
    case 10:
      return Variable(Kind::kBoolean);
    case 11:
      return Variable(Kind::kIntegerArray);
    case 12:
      return Variable(Kind::kRealArray);
    default:
      return Variable(Kind::kDateArray);
  }
}

// A byte of the input that asks for the end of the process and a new one on the same file.
constexpr int32_t kNewProcess = INT32_MIN + 1;

int32_t MakeSelector(Input& in) {
  uint8_t b = in.Byte();
  if (b < 224) return static_cast<int32_t>(b % 59) - 2;
  if (b >= 232 && b < 236) return kNewProcess;
  if (b < 232) return -200;
  static const int32_t kOutside[] = {57, 58, 63,   100,  255,       1000,
                                     -3, -4, -199, -201, INT32_MIN, INT32_MAX};
  if (b < 250) return kOutside[b % (sizeof kOutside / sizeof kOutside[0])];
  return static_cast<int32_t>(in.U32());
}

bool IsPlainAlert(const std::string& message) {
  if (message.empty() || message.size() > 255) return false;
  return std::all_of(message.begin(), message.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

const CommandEntry* EntryOf(int32_t selector) {
  uint32_t index = static_cast<uint32_t>(selector) + 2u;
  return index < kCommandTableSize ? &kCommandTable[index] : nullptr;
}

// The state the process keeps from one input to the next.
struct Session {
  std::string dir;
  std::string book_path;
  host::Host* host = nullptr;
  store_test::TestEnv env;  // the store's environment: the book's file, the input's encoding
  int64_t objects_at_rest = 0;
  int open_files_at_rest = 0;  // at the start of the input
};

// The number of open file descriptors of this process; with `list`, each one's target is
// written to standard error.
int OpenFileCount(bool list = false) {
  int count = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      ++count;
      if (list && e->d_name[0] != '.') {
        char target[512] = "";
        ssize_t n = readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target,
                             sizeof target - 1);
        std::fprintf(stderr, "  fd %s -> %s\n", e->d_name, n > 0 ? target : "?");
      }
    }
    closedir(d);
  }
  return count;
}

Session& TheSession() {
  static Session* session = new Session;
  return *session;
}

void RemoveBookFiles(const std::string& dir) {
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      unlink((dir + "/" + e->d_name).c_str());
    }
    closedir(d);
  }
}

void Setup() {
  Session& s = TheSession();
  if (s.host != nullptr) return;
  // tmpfs when there is one: saves sync, and the fuzzer saves a lot. One folder a process,
  // named by its id; the fuzzer often ends a process without running exit handlers, so the
  // folders of processes that are gone are removed here.
  std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  if (DIR* d = opendir(base.c_str())) {
    while (dirent* e = readdir(d)) {
      int pid = 0;
      if (std::sscanf(e->d_name, "abfuzz-%d", &pid) != 1 || pid <= 0) continue;
      if (kill(pid, 0) == 0 || errno != ESRCH) continue;
      std::string gone = base + "/" + e->d_name;
      RemoveBookFiles(gone + "/book");
      rmdir((gone + "/book").c_str());
      rmdir(gone.c_str());
    }
    closedir(d);
  }
  s.dir = base + "/abfuzz-" + std::to_string(getpid());
  RemoveBookFiles(s.dir + "/book");
  if (mkdir(s.dir.c_str(), 0700) != 0 && errno != EEXIST) Fail("no temporary folder", 0);
  s.book_path = s.dir + "/book/AddressBook.sqlite";
  s.env.SetVariable("ADDRESS_BOOK_FILE", s.book_path);
  store::SetEnvForTesting(&s.env);
  s.host = new host::Host(FourDPack);
  s.host->Init();
  store::ResetSharedBookForTesting();
  s.objects_at_rest = store::LiveObjectCount();
  // The folders go when the process ends normally; a crash leaves them for a look.
  std::atexit([] {
    Session& s = TheSession();
    RemoveBookFiles(s.dir + "/book");
    rmdir((s.dir + "/book").c_str());
    rmdir(s.dir.c_str());
  });
}

host::CallOutcome CallWithLongs(host::Host& h, const char* name, std::vector<int32_t> longs) {
  int32_t selector = 0;
  for (const CommandEntry& e : kCommandTable) {
    if (e.name != nullptr && std::strcmp(e.name, name) == 0) selector = e.selector;
  }
  std::vector<Variable> vars;
  for (int32_t l : longs) vars.push_back(Variable::Longint(l));
  std::vector<Variable*> args;
  for (Variable& v : vars) args.push_back(&v);
  return h.Call(selector, args);
}

void CallWithText(host::Host& h, int32_t selector, int32_t ref, const std::string& text) {
  Variable r = Variable::Longint(ref);
  Variable t = Variable::String(text);
  h.Call(selector, {&r, &t});
}

// A small book to start from, so that the sequence finds records of each kind at once: a
// person in the book with names, e-mails, phones and an address, a person outside it, a group
// in the book holding the first person, a group outside it, and the list of all people.
void Prelude(host::Host& h, Pool& pool) {
  pool.book = CallWithLongs(h, "KOV_AB_GetABRef", {}).result.value_or(0);
  pool.AddRef(pool.book);
  int32_t ada = CallWithLongs(h, "KOV_AB_CreatePerson", {}).result.value_or(0);
  CallWithText(h, 9, ada, "Ada");
  CallWithText(h, 10, ada, "Lovelace");
  {
    Variable r = Variable::Longint(ada);
    Variable home = Variable::String("ada@home.example");
    Variable work = Variable::String("ada@work.example");
    h.Call(17, {&r, &home, &work});
    Variable phones = Variable::StringArray({"111", "222", "333"});
    h.Call(12, {&r, &phones});
    Variable homeAddress = Variable::StringArray({"1 Street", "Town", "ST", "12345", "Land"});
    Variable workAddress = Variable::StringArray({"2 Road"});
    h.Call(11, {&r, &homeAddress, &workAddress});
  }
  CallWithLongs(h, "KOV_AB_AddPerson", {pool.book, ada});
  int32_t bob = CallWithLongs(h, "KOV_AB_CreatePerson", {}).result.value_or(0);
  CallWithText(h, 9, bob, "Bob");
  int32_t group = CallWithLongs(h, "KOV_AB_CreateGroup", {}).result.value_or(0);
  CallWithText(h, 50, group, "Friends");
  CallWithLongs(h, "KOV_AB_AddGroup", {pool.book, group});
  CallWithLongs(h, "KOV_AB_AddGroupMember", {group, ada});
  int32_t loose = CallWithLongs(h, "KOV_AB_CreateGroup", {}).result.value_or(0);
  int32_t all = CallWithLongs(h, "KOV_AB_SelectAllPeople", {pool.book}).result.value_or(0);
  for (int32_t ref : {ada, bob, group, loose, all}) pool.AddRef(ref);
}

// What ends a process here: the reference table lets go of what its references held and
// the book goes. Nothing of the store and no host handle may be left alive after that.
void EndOfProcess(const Session& s) {
  ReleaseAllReferencesForTesting();
  store::ResetSharedBookForTesting();
  if (store::LiveObjectCount() != s.objects_at_rest) {
    std::fprintf(stderr, "command frame fuzz: %lld store objects left over\n",
                 static_cast<long long>(store::LiveObjectCount() - s.objects_at_rest));
    std::abort();
  }
  if (host::LiveHandleCount() != 0) Fail("a host handle left over", 0);
  // The book's file (and SQLite's journal) closed with it.
  if (OpenFileCount() != s.open_files_at_rest) {
    std::fprintf(stderr, "command frame fuzz: %d files open at the start of the input, now:\n",
                 s.open_files_at_rest);
    OpenFileCount(true);
    Fail("a file left open", 0);
  }
}

// A new process on the book file the last one left: the book, its lists of people and
// groups, and the first records of each again by their identifiers.
void Reopened(host::Host& h, Pool& pool) {
  pool = Pool();
  pool.book = CallWithLongs(h, "KOV_AB_GetABRef", {}).result.value_or(0);
  pool.AddRef(pool.book);
  for (const char* list : {"KOV_AB_SelectAllPeople", "KOV_AB_GetAllGroups"}) {
    int32_t array = CallWithLongs(h, list, {pool.book}).result.value_or(0);
    pool.AddRef(array);
    for (int32_t row = 0; row < 4; ++row) {
      Variable a = Variable::Longint(array);
      Variable r = Variable::Longint(row);
      Variable code = Variable::Integer(35);
      Variable uid = Variable::String("");
      h.Call(26, {&a, &r, &code, &uid});
      if (uid.bytes().empty()) break;
      Variable b = Variable::Longint(pool.book);
      pool.AddRef(h.Call(32, {&b, &uid}).result.value_or(0));
    }
  }
}

void CheckCall(int32_t selector, const CommandEntry* entry, const host::CallOutcome& outcome,
               const host::Host& h, Pool& pool) {
  bool runs = entry != nullptr && entry->function != nullptr && selector > 0;
  if (!runs) {
    if (outcome.result.has_value() || h.raw_result() != host::Host::kResultSentinel) {
      Fail("a selector that runs no command set a result", selector);
    }
    if (!outcome.alerts.empty() || !outcome.written.empty()) {
      Fail("a selector that runs no command did something", selector);
    }
    return;
  }
  if ((entry->result != 0) != outcome.result.has_value()) {
    Fail("the function result does not match the declared one", selector);
  }
  for (const std::string& alert : outcome.alerts) {
    if (!IsPlainAlert(alert)) Fail("an alert that is not a short English message", selector);
  }
  if (!outcome.result.has_value()) return;
  int32_t result = *outcome.result;
  switch (selector) {
    case 1:  // the book: the same reference every time
      if (pool.book != 0 && result != pool.book) Fail("a second book reference", selector);
      pool.book = result;
      break;
    case 25:  // row count
      if (result < 0) Fail("a negative row count", selector);
      break;
    case 35:  // set image: 0 or the refusal
      if (result != 0 && result != 10011) Fail("an image status of neither kind", selector);
      break;
    case 36:
      if (result != 0) Fail("get image returned other than 0", selector);
      break;
    case 48:
    case 55:
    case 56:
      if (result != 0 && result != 1) Fail("a yes/no answer that is neither", selector);
      break;
    default:
      break;
  }
  if (entry->result == 'L' && selector != 25) pool.AddRef(result);
  pool.last_result = result;
}

void RunCommand(Input& in, const Session& s, Pool& pool) {
  host::Host& h = *s.host;
  int32_t selector = MakeSelector(in);
  if (selector == kNewProcess) {
    if (Tracing()) std::fprintf(stderr, "new process\n");
    // A book with nothing left unsaved must read the same in the next process.
    bool saved = CallWithLongs(h, "KOV_AB_HasUnsavedChanges", {pool.book}).result == 0;
    nlohmann::json before;
    if (saved) before = abtest::DumpBook(h);
    EndOfProcess(s);
    h.Init();
    Reopened(h, pool);
    if (saved) {
      nlohmann::json after = abtest::DumpBook(h);
      if (after != before) {
        std::fprintf(stderr, "command frame fuzz: the saved book reads otherwise: %s\n",
                     nlohmann::json::diff(before, after).dump().c_str());
        Fail("a saved book reads otherwise in a new process", 0);
      }
    }
    return;
  }
  if (selector == -1 || selector == -200) {
    // As the host does: its call-back table, before commands or again.
    h.Init(selector);
    return;
  }
  const CommandEntry* entry = EntryOf(selector);
  std::string kinds = entry != nullptr ? entry->arguments : "";
  uint8_t shape = in.Byte();
  std::vector<Variable> vars;
  switch (shape & 7) {
    case 5:  // arguments of any kind, as many as declared
      for (size_t i = 0; i < kinds.size(); ++i) vars.push_back(MakeAnyKind(in, pool));
      break;
    case 6:  // too few
      kinds.resize(kinds.empty() ? 0 : in.Byte() % kinds.size());
      for (char k : kinds) vars.push_back(MakeOfKind(k, in, pool));
      break;
    case 7:  // the declared ones and more of any kind
      for (char k : kinds) vars.push_back(MakeOfKind(k, in, pool));
      for (int extra = 1 + in.Byte() % 3; extra > 0; --extra) vars.push_back(MakeAnyKind(in, pool));
      break;
    default:
      for (char k : kinds) vars.push_back(MakeOfKind(k, in, pool));
      break;
  }
  std::vector<Variable*> args;
  for (Variable& v : vars) args.push_back(&v);
  if (Tracing()) {
    std::fprintf(stderr, "call %d with %zu arguments (shape %d)\n", selector, vars.size(),
                 shape & 7);
  }
  host::CallOutcome outcome = h.Call(selector, args);
  CheckCall(selector, entry, outcome, h, pool);
  for (int16_t index : outcome.written) {
    const Variable& v = vars[static_cast<size_t>(index) - 1];
    if (v.kind() == Kind::kString || v.kind() == Kind::kText) {
      if (!v.bytes().empty()) pool.AddString(v.bytes());
    } else if (v.kind() == Kind::kBlob && v.blob_handle() != nullptr) {
      if (pool.blobs.size() < 4) pool.blobs.push_back(v.blob_bytes());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup();
  Session& s = TheSession();
  Input in(data, size);
  // Counted afresh for each input: the fuzzer itself opens and closes files between inputs.
  s.open_files_at_rest = OpenFileCount();

  // The application's text encoding for this input.
  static const char* const kEncodings[] = {nullptr,     "MacRoman",           "UTF-8",
                                           "Shift_JIS", "MacJapanese",        "MacCyrillic",
                                           "MacGreek",  "MacCentralEurRoman", "bogus"};
  const char* encoding = kEncodings[in.Byte() % (sizeof kEncodings / sizeof kEncodings[0])];
  if (encoding != nullptr) {
    s.env.SetVariable("APPLICATION_TEXT_ENCODING", encoding);
  } else {
    s.env.UnsetVariable("APPLICATION_TEXT_ENCODING");
  }

  {
    Pool pool;
    Prelude(*s.host, pool);
    for (int n = 0; n < 48 && !in.done(); ++n) RunCommand(in, s, pool);
  }
  EndOfProcess(s);
  RemoveBookFiles(s.dir + "/book");
  return 0;
}
