// The model check: random sequences of the writing commands (text setters, multi-value
// setters, set/replace/remove by code, birthday, image, shown as a company, the book's own
// person), of adding and removing records, of group membership and of saves, applied to the plug-in
// through FourDPack and to a plain model of the book kept here. After each save a new process
// (book_dump) opens the file and reads every value by code; it, and this process's own reading,
// must equal the model. Now and then this process reopens the file itself and goes on with the
// records read from it.
//
// A few seeds run by default, in a few seconds. More with the environment:
//   AB_MODEL_SEEDS=200 AB_MODEL_STEPS=400 [AB_MODEL_FIRST_SEED=1000]
//       build/default/tests/plugin_tests --gtest_filter='ModelCheck*'
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/4DPlugin/book_dump_testutil.h"
#include "tests/4DPlugin/plugin_testutil.h"
#include "tests/testutil/child_process.h"

namespace abtest {
namespace {

using nlohmann::json;

constexpr const char* kHomeLabel = "_$!<Home>!$_";
constexpr const char* kWorkLabel = "_$!<Work>!$_";
// The order in which KOV_AB_SetPhones labels its elements; reading takes 18 to 24 in it too.
const std::array<const char*, 7> kPhoneLabels = {
    "_$!<Work>!$_",    "_$!<Home>!$_",    "_$!<Mobile>!$_", "_$!<Main>!$_",
    "_$!<HomeFAX>!$_", "_$!<WorkFAX>!$_", "_$!<Pager>!$_"};
// Replacing and removing take 18 as the home phone and 19 as the work phone.
const std::array<const char*, 7> kPhoneTags = {"_$!<Home>!$_", "_$!<Work>!$_",    "_$!<Mobile>!$_",
                                               "_$!<Main>!$_", "_$!<HomeFAX>!$_", "_$!<WorkFAX>!$_",
                                               "_$!<Pager>!$_"};
// The pair setters, by the multi-valued property they write (index 0 to 5); 6 is phones.
const std::array<const char*, 6> kPairSetters = {"KOV_AB_SetEmails", "KOV_AB_SetAIM",
                                                 "KOV_AB_SetMSN",    "KOV_AB_SetYAHOO",
                                                 "KOV_AB_SetICQ",    "KOV_AB_SetJABBER"};
// Codes 6 to 17 name the home and work entries of the same properties in the same order.
int PairPropertyOf(int code) { return (code - 6) / 2; }
constexpr int kPhones = 6;
const std::array<const char*, 6> kTextSetters = {"KOV_AB_SetLastName",     "KOV_AB_SetFirstName",
                                                 "KOV_AB_SetOrganization", "KOV_AB_SetJobTitle",
                                                 "KOV_AB_SetHomePage",     "KOV_AB_SetNote"};

using Entries = std::vector<std::pair<std::string, std::string>>;  // (label, value)

// What the model knows of one record.
struct Record {
  int32_t ref = 0;
  bool group = false;
  std::string uid;
  bool in_book = false;
  // A person's values.
  std::map<int, std::string> single;  // codes 0 to 5
  std::map<int, Entries> multi;       // 0 to 5: pair properties (codes 6 to 17); 6: phones
  std::vector<std::pair<std::string, std::array<std::string, 5>>> addresses;
  std::optional<int> flags;  // 0 shown as a person, 1 as a company
  std::string birthday;      // "Y-M-D"
  std::vector<char> image;
  // A group's.
  std::string name;
  std::vector<size_t> members;    // indices of persons
  std::vector<size_t> subgroups;  // indices of groups
};

// A 4D string or text as a command holds it: up to its first zero byte.
std::string UpToZero(const std::string& bytes) { return bytes.substr(0, bytes.find('\0')); }
// A value as reading by code gives it back: at most 255 bytes.
std::string AsRead(const std::string& bytes) { return UpToZero(bytes).substr(0, 255); }

int FirstWithLabel(const Entries& entries, const std::string& label) {
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].first == label) return static_cast<int>(i);
  }
  return -1;
}
int LastWithLabel(const Entries& entries, const std::string& label) {
  for (size_t i = entries.size(); i-- > 0;) {
    if (entries[i].first == label) return static_cast<int>(i);
  }
  return -1;
}

class Model {
 public:
  std::vector<Record> records;
  std::optional<size_t> me;

  json Extras(const Record& r) const {
    json extras;
    extras["company"] = r.flags == 1 ? "1" : "0";
    extras["birthday"] = r.birthday;
    extras["image"] = ImageText(r.image);
    return extras;
  }

  // What KOV_AB_GetValueFromRecord gives for `code` (persons).
  std::string Read(const Record& r, int code) const {
    if (code <= 5) {
      auto it = r.single.find(code);
      return it == r.single.end() ? "" : AsRead(it->second);
    }
    if (code <= 24) {
      int property = code <= 17 ? PairPropertyOf(code) : kPhones;
      std::string label =
          code <= 17 ? ((code % 2 == 0) ? kHomeLabel : kWorkLabel) : kPhoneLabels[code - 18];
      auto it = r.multi.find(property);
      if (it == r.multi.end()) return "";
      int at = FirstWithLabel(it->second, label);
      return at < 0 ? "" : AsRead(it->second[at].second);
    }
    if (code <= 34) {
      const char* label = code <= 29 ? kHomeLabel : kWorkLabel;
      size_t field = static_cast<size_t>((code - 25) % 5);
      for (size_t i = 0; i < r.addresses.size(); ++i) {
        if (r.addresses[i].first == label) return AsRead(r.addresses[i].second[field]);
      }
      return "";
    }
    if (code == 35) return r.uid;
    return "";
  }

  // KOV_AB_SetValue and KOV_AB_ReplaceValue (codes already in their range).
  void Replace(Record& r, int code, const std::string& value) {
    if (code <= 5) {
      r.single[code] = value;
    } else if (code <= 24) {
      int property = code <= 17 ? PairPropertyOf(code) : kPhones;
      std::string tag =
          code <= 17 ? ((code % 2 == 0) ? kHomeLabel : kWorkLabel) : kPhoneTags[code - 18];
      Entries& entries = r.multi[property];
      int at = LastWithLabel(entries, tag);
      if (at >= 0) entries[at].second = value;
    } else if (code <= 34) {
      const char* tag = code <= 29 ? kHomeLabel : kWorkLabel;
      for (size_t i = r.addresses.size(); i-- > 0;) {
        if (r.addresses[i].first == tag) {
          r.addresses[i].second[(code - 25) % 5] = value;
          break;
        }
      }
    }
  }

  void Remove(Record& r, int code) {
    if (code <= 5) {
      r.single.erase(code);
    } else if (code <= 24) {
      int property = code <= 17 ? PairPropertyOf(code) : kPhones;
      std::string tag =
          code <= 17 ? ((code % 2 == 0) ? kHomeLabel : kWorkLabel) : kPhoneTags[code - 18];
      Entries& entries = r.multi[property];
      int at = LastWithLabel(entries, tag);
      if (at >= 0) entries.erase(entries.begin() + at);
    } else if (code == 41 || code == 42) {
      const char* tag = code == 41 ? kHomeLabel : kWorkLabel;
      for (size_t i = r.addresses.size(); i-- > 0;) {
        if (r.addresses[i].first == tag) {
          r.addresses.erase(r.addresses.begin() + static_cast<long>(i));
          break;
        }
      }
    }
  }

  // True when `target` is `from` or one of its subgroups at any depth.
  bool Reaches(size_t from, size_t target) const {
    std::vector<size_t> stack{from};
    std::vector<bool> seen(records.size(), false);
    while (!stack.empty()) {
      size_t g = stack.back();
      stack.pop_back();
      if (g == target) return true;
      if (seen[g]) continue;
      seen[g] = true;
      for (size_t s : records[g].subgroups) stack.push_back(s);
    }
    return false;
  }

  // Takes a record out of the book: out of every group, and a group loses its members.
  void TakeOut(size_t index) {
    Record& r = records[index];
    r.in_book = false;
    if (me == index) me.reset();
    r.members.clear();
    r.subgroups.clear();
    for (Record& other : records) {
      auto drop = [index](std::vector<size_t>& list) {
        list.erase(std::remove(list.begin(), list.end(), index), list.end());
      };
      drop(other.members);
      drop(other.subgroups);
    }
  }

  json Expected() const {
    json doc;
    doc["people"] = json::object();
    doc["groups"] = json::object();
    for (const Record& r : records) {
      if (!r.in_book) continue;
      if (r.group) {
        json entry;
        entry["name"] = Printable(AsRead(r.name));
        std::vector<std::string> members, subgroups;
        for (size_t m : r.members) members.push_back(Printable(records[m].uid));
        for (size_t s : r.subgroups) subgroups.push_back(Printable(records[s].uid));
        std::sort(members.begin(), members.end());
        std::sort(subgroups.begin(), subgroups.end());
        entry["members"] = members;
        entry["subgroups"] = subgroups;
        doc["groups"][Printable(r.uid)] = entry;
      } else {
        json values = json::object();
        for (int16_t code : DumpedCodes()) values[std::to_string(code)] = Printable(Read(r, code));
        values.update(Extras(r));
        doc["people"][Printable(r.uid)] = values;
      }
    }
    doc["me"] = me ? Printable(records[*me].uid) : std::string();
    return doc;
  }
};

// Runs `argv` and returns what it wrote to standard output; fails the test unless it exits 0.
std::string RunAndCapture(const std::vector<std::string>& argv) {
  testutil::ChildOptions options;
  options.args.assign(argv.begin() + 1, argv.end());
  testutil::ChildResult run = testutil::RunChild(argv[0], options);
  EXPECT_TRUE(run.exited(0)) << argv[0] << " failed: " << run.status << ", signal " << run.signal
                             << (run.timed_out ? ", timed out" : "") << "\n"
                             << run.err;
  return run.out;
}

int EnvNumber(const char* name, int fallback) {
  const char* value = getenv(name);
  return value != nullptr && *value != '\0' ? atoi(value) : fallback;
}

class ModelCheck : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    dump_ = AB_BOOK_DUMP;
    ASSERT_EQ(access(dump_.c_str(), X_OK), 0) << dump_;
  }

  // A random value: mostly short, every byte but 0 possible; now and then empty, one byte,
  // the full 255, longer than a string holds, or with a zero byte inside.
  std::string Value() {
    int shape = Pick(20);
    size_t length;
    if (shape == 0) return "";
    if (shape == 1) {
      length = 1;
    } else if (shape == 2) {
      length = 255;
    } else if (shape == 3) {
      length = 256 + Pick(100);
    } else {
      length = 2 + Pick(30);
    }
    std::string s;
    bool ascii = Pick(2) == 0;
    while (s.size() < length) {
      char c = ascii ? static_cast<char>(' ' + Pick(95)) : static_cast<char>(1 + Pick(255));
      if (excluded_.find(c) == std::string::npos) s += c;
    }
    if (shape == 4 && s.size() > 2) s[s.size() / 2] = '\0';
    return s;
  }

  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  Record* RandomRecord(bool group) {
    std::vector<Record*> of_kind;
    for (Record& r : model_.records) {
      if (r.group == group) of_kind.push_back(&r);
    }
    return of_kind.empty() ? nullptr : of_kind[Pick(of_kind.size())];
  }
  size_t IndexOf(const Record* r) const { return static_cast<size_t>(r - model_.records.data()); }

  std::string Uid(int32_t ref) { return ValueOf(ref, 35); }

  void NewRecord(bool group) {
    Record r;
    r.group = group;
    r.ref = RunForResult(group ? "KOV_AB_CreateGroup" : "KOV_AB_CreatePerson");
    r.uid = Uid(r.ref);
    ASSERT_FALSE(r.uid.empty());
    model_.records.push_back(r);
    Log(std::string(group ? "create group " : "create person ") + Name(model_.records.back()));
  }

  void Log(const std::string& step) { log_.push_back(step); }
  // A record as the log names it: p or g and its place in the model.
  std::string Name(const Record& r) const {
    return (r.group ? "g" : "p") + std::to_string(IndexOf(&r));
  }

  // The outcome's alerts must be exactly those the model expects.
  void ExpectAlert(const host::CallOutcome& outcome, bool expected, const std::string& step) {
    EXPECT_EQ(!outcome.alerts.empty(), expected)
        << step << (outcome.alerts.empty() ? "" : ": " + outcome.alerts.front());
  }

  void SetText(Record& p) {
    size_t which = Pick(kTextSetters.size());
    Variable ref = Variable::Longint(p.ref);
    std::string value = Value();
    Variable v = which == 5 ? Variable::Text(value + (Pick(4) == 0 ? std::string(400, 'n') : ""))
                            : Variable::String(value);
    ExpectAlert(Run(kTextSetters[which], {&ref, &v}), false, kTextSetters[which]);
    p.single[static_cast<int>(which)] = UpToZero(v.bytes());
    Log(kTextSetters[which]);
  }

  void SetPair(Record& p) {
    size_t which = Pick(kPairSetters.size());
    Variable ref = Variable::Longint(p.ref);
    Variable home = Variable::String(Value());
    Variable work = Variable::String(Value());
    ExpectAlert(Run(kPairSetters[which], {&ref, &home, &work}), false, kPairSetters[which]);
    Entries entries;
    std::string h = UpToZero(home.bytes()), w = UpToZero(work.bytes());
    bool homeFirst = which == 0;
    if (homeFirst && h.size() >= 2) entries.emplace_back(kHomeLabel, h);
    if (w.size() >= 2) entries.emplace_back(kWorkLabel, w);
    if (!homeFirst && h.size() >= 2) entries.emplace_back(kHomeLabel, h);
    p.multi[static_cast<int>(which)] = entries;
    Log(kPairSetters[which]);
  }

  void SetPhones(Record& p) {
    std::vector<std::string> numbers;
    for (size_t n = Pick(10); n > 0; --n) numbers.push_back(Value());
    Variable ref = Variable::Longint(p.ref);
    Variable phones = Pick(2) ? Variable::StringArray(numbers) : Variable::TextArray(numbers);
    ExpectAlert(Run("KOV_AB_SetPhones", {&ref, &phones}), false, "SetPhones");
    Entries entries;
    for (size_t i = 0; i < numbers.size() && i < kPhoneLabels.size(); ++i) {
      std::string number = AsRead(numbers[i]);
      if (number.size() >= 2) entries.emplace_back(kPhoneLabels[i], number);
    }
    p.multi[kPhones] = entries;
    Log("SetPhones");
  }

  void SetAddresses(Record& p) {
    std::vector<std::string> home, work;
    for (size_t n = Pick(7); n > 0; --n) home.push_back(Value());
    for (size_t n = Pick(7); n > 0; --n) work.push_back(Value());
    Variable ref = Variable::Longint(p.ref);
    Variable h = Variable::StringArray(home);
    Variable w = Variable::StringArray(work);
    ExpectAlert(Run("KOV_AB_SetAddresses", {&ref, &h, &w}), false, "SetAddresses");
    p.addresses.clear();
    for (auto* side : {&home, &work}) {
      std::array<std::string, 5> fields;
      for (size_t i = 0; i < side->size() && i < 5; ++i) fields[i] = AsRead((*side)[i]);
      p.addresses.emplace_back(side == &home ? kHomeLabel : kWorkLabel, fields);
    }
    Log("SetAddresses");
  }

  void WriteByCode(Record& p) {
    bool replace = Pick(3) != 0;
    // Mostly codes in range, now and then one just outside or negative.
    int code =
        Pick(8) == 0 ? static_cast<int>(Pick(50)) - 5 : static_cast<int>(Pick(replace ? 35 : 6));
    Variable ref = Variable::Longint(p.ref);
    Variable c = Variable::Integer(static_cast<int16_t>(code));
    Variable v = Variable::String(Value());
    const char* command = replace ? "KOV_AB_ReplaceValue" : "KOV_AB_SetValue";
    ExpectAlert(Run(command, {&ref, &c, &v}), false, command);
    int highest = replace ? 34 : 5;
    if (code >= 0 && code <= highest) model_.Replace(p, code, UpToZero(v.bytes()));
    Log(std::string(command) + " " + std::to_string(code));
  }

  void RemoveByCode(Record& p) {
    int code = Pick(8) == 0 ? static_cast<int>(Pick(50)) - 5 : static_cast<int>(Pick(43));
    ExpectAlert(RunWithLongs("KOV_AB_RemoveValue", {p.ref, code}), false, "RemoveValue");
    if (code >= 0) model_.Remove(p, code);
    Log("RemoveValue " + std::to_string(code));
  }

  void SetBirthday(Record& p) {
    int day = 1 + static_cast<int>(Pick(28));
    int month = 1 + static_cast<int>(Pick(12));
    int year = 1900 + static_cast<int>(Pick(200));
    Variable ref = Variable::Longint(p.ref);
    Variable date = Variable::Date(static_cast<int16_t>(day), static_cast<int16_t>(month),
                                   static_cast<int16_t>(year));
    ExpectAlert(Run("KOV_AB_SetBirthday", {&ref, &date}), false, "SetBirthday");
    p.birthday = std::to_string(year) + "-" + std::to_string(month) + "-" + std::to_string(day);
    Log("SetBirthday");
  }

  // An image of random bytes, or none (an empty BLOB takes the image away).
  void SetImage(Record& p) {
    std::vector<char> bytes(Pick(4) == 0 ? 0 : 1 + Pick(3000));
    for (char& b : bytes) b = static_cast<char>(Pick(256));
    Variable ref = Variable::Longint(p.ref);
    Variable blob = Variable::Blob(bytes);
    EXPECT_EQ(RunForResult("KOV_AB_SetContactImage", {&ref, &blob}), 0);
    p.image = bytes;
    Log("SetContactImage " + std::to_string(bytes.size()));
  }

  void SetShownAs(Record& p) {
    bool company = Pick(2) == 0;
    const char* command = company ? "KOV_AB_SetViewAsCompany" : "KOV_AB_SetViewAsPerson";
    ExpectAlert(RunWithLongs(command, {p.ref}), false, command);
    p.flags = company ? 1 : 0;
    Log(command);
  }

  // The book's own person must be one of its persons.
  void SetMe(Record& p) {
    ExpectAlert(RunWithLongs("KOV_AB_SetMe", {Book(), p.ref}), false, "SetMe");
    if (p.in_book) model_.me = IndexOf(&p);
    Log("SetMe " + Name(p));
  }

  void AddOrRemove(Record& r) {
    size_t index = IndexOf(&r);
    if (Pick(3) != 0) {
      const char* command = r.group ? "KOV_AB_AddGroup" : "KOV_AB_AddPerson";
      ExpectAlert(RunWithLongs(command, {Book(), r.ref}), r.in_book, command);
      r.in_book = true;
      Log(std::string(command) + " " + Name(r));
    } else {
      ExpectAlert(RunWithLongs("KOV_AB_RemoveRecord", {Book(), r.ref}), !r.in_book, "RemoveRecord");
      if (r.in_book) model_.TakeOut(index);
      Log("RemoveRecord " + Name(r));
    }
  }

  void ChangeGroup(Record& g) {
    size_t gi = IndexOf(&g);
    switch (Pick(4)) {
      case 0: {
        Variable ref = Variable::Longint(g.ref);
        Variable name = Variable::String(Value());
        ExpectAlert(Run("KOV_AB_SetGroupName", {&ref, &name}), false, "SetGroupName");
        g.name = UpToZero(name.bytes());
        Log("SetGroupName");
        return;
      }
      case 1:
      case 2: {
        Record* p = RandomRecord(false);
        if (p == nullptr) return;
        size_t pi = IndexOf(p);
        bool both = g.in_book && p->in_book;
        bool member = std::find(g.members.begin(), g.members.end(), pi) != g.members.end();
        if (Pick(3) != 0) {
          ExpectAlert(RunWithLongs("KOV_AB_AddGroupMember", {g.ref, p->ref}), !both, "AddMember");
          if (both && !member) g.members.push_back(pi);
          Log("AddGroupMember " + Name(g) + " " + Name(*p));
        } else {
          ExpectAlert(RunWithLongs("KOV_AB_RemoveGroupMember", {g.ref, p->ref}), !(both && member),
                      "RemoveMember");
          if (both && member) g.members.erase(std::find(g.members.begin(), g.members.end(), pi));
          Log("RemoveGroupMember " + Name(g) + " " + Name(*p));
        }
        return;
      }
      default: {
        Record* s = RandomRecord(true);
        size_t si = IndexOf(s);
        bool both = g.in_book && s->in_book;
        bool sub = std::find(g.subgroups.begin(), g.subgroups.end(), si) != g.subgroups.end();
        if (Pick(3) != 0) {
          bool allowed = both && !sub && !model_.Reaches(si, gi);
          ExpectAlert(RunWithLongs("KOV_AB_AddSubgroup", {g.ref, s->ref}), !allowed, "AddSubgroup");
          if (allowed) g.subgroups.push_back(si);
          Log("AddSubgroup " + Name(g) + " " + Name(*s));
        } else {
          ExpectAlert(RunWithLongs("KOV_AB_RemoveSubgroup", {g.ref, s->ref}), !(both && sub),
                      "RemoveSubgroup");
          if (both && sub) g.subgroups.erase(std::find(g.subgroups.begin(), g.subgroups.end(), si));
          Log("RemoveSubgroup " + Name(g) + " " + Name(*s));
        }
        return;
      }
    }
  }

  // Every person's values, as this process reads them from its record references.
  void CheckOwnRecords() {
    for (const Record& r : model_.records) {
      if (r.group) continue;
      for (int16_t code : DumpedCodes()) {
        std::string got = ValueOf(r.ref, code);
        if (got != model_.Read(r, code)) {
          ADD_FAILURE() << "record " << r.uid << " code " << code << ": read " << Printable(got)
                        << ", model " << Printable(model_.Read(r, code));
          return;
        }
      }
      json extras = PersonExtras(host_, r.ref);
      if (extras != model_.Extras(r)) {
        ADD_FAILURE() << "record " << r.uid << ": " << json::diff(model_.Extras(r), extras).dump();
        return;
      }
    }
  }

  void CheckSaved() {
    ExpectAlert(RunWithLongs("KOV_AB_Save", {Book()}), false, "Save");
    Log("Save");
    EXPECT_EQ(RunForResult("KOV_AB_HasUnsavedChanges", {&bookVar()}), 0);
    json expected = model_.Expected();
    json own = DumpBook(host_);
    json child = json::parse(RunAndCapture({dump_, book_path_}), nullptr, false);
    // Only the differences are shown: from the model to what was read.
    EXPECT_TRUE(own == expected) << "this process: " << json::diff(expected, own).dump();
    EXPECT_TRUE(child == expected) << "a new process: " << json::diff(expected, child).dump();
    ++saves_;
    saved_ = model_;
  }

  // This process forgets its book and opens the file again: what was not saved is gone, and
  // the records of the book are found again by their identifiers (records outside the book
  // were never in the file). The sequence goes on with them, so later saves write changes
  // to records read from the file.
  void Reopen() {
    ReopenBook();
    Log("Reopen");
    EXPECT_EQ(RunForResult("KOV_AB_HasUnsavedChanges", {&bookVar()}), 0);
    Model reopened;
    std::vector<size_t> new_index(saved_.records.size(), SIZE_MAX);
    for (size_t i = 0; i < saved_.records.size(); ++i) {
      if (!saved_.records[i].in_book) continue;
      new_index[i] = reopened.records.size();
      reopened.records.push_back(saved_.records[i]);
    }
    for (Record& r : reopened.records) {
      Variable book = Variable::Longint(Book());
      Variable uid = Variable::String(r.uid);
      r.ref = RunForResult("KOV_AB_GetRecRefFromUID", {&book, &uid});
      ASSERT_NE(r.ref, 0) << "record " << r.uid << " not found after reopening";
      for (auto* list : {&r.members, &r.subgroups}) {
        for (size_t& index : *list) index = new_index[index];
      }
    }
    if (saved_.me) reopened.me = new_index[*saved_.me];
    model_ = reopened;
    ++reopens_;
    if (!RandomRecord(false)) NewRecord(false);
    if (!RandomRecord(true)) NewRecord(true);
  }

  Variable& bookVar() {
    book_var_ = Variable::Longint(Book());
    return book_var_;
  }

  void RunSequence(uint32_t seed, int steps) {
    rng_.seed(seed);
    model_ = Model();
    saved_ = Model();
    log_.clear();
    for (int i = 0; i < 3; ++i) NewRecord(false);
    NewRecord(true);
    for (int step = 0; step < steps && !HasFailure(); ++step) {
      ++steps_;
      size_t what = Pick(100);
      if (what < 4) {
        if (model_.records.size() < 24) NewRecord(Pick(4) == 0);
      } else if (what < 12) {
        AddOrRemove(model_.records[Pick(model_.records.size())]);
      } else if (what < 22) {
        ChangeGroup(*RandomRecord(true));
      } else if (what < 28) {
        CheckSaved();
      } else if (what < 30) {
        CheckOwnRecords();
      } else if (what < 32) {
        Reopen();
      } else {
        Record& p = *RandomRecord(false);
        switch (Pick(11)) {
          case 0:
          case 1:
            SetText(p);
            break;
          case 2:
            SetPair(p);
            break;
          case 3:
            SetPhones(p);
            break;
          case 4:
            SetAddresses(p);
            break;
          case 5:
            WriteByCode(p);
            break;
          case 6:
            SetBirthday(p);
            break;
          case 7:
            SetImage(p);
            break;
          case 8:
            SetShownAs(p);
            break;
          case 9:
            SetMe(p);
            break;
          default:
            RemoveByCode(p);
            break;
        }
      }
    }
    if (!HasFailure()) CheckOwnRecords();
    if (!HasFailure()) CheckSaved();
    if (HasFailure()) {
      std::string tail;
      size_t from = log_.size() > 40 ? log_.size() - 40 : 0;
      for (size_t i = from; i < log_.size(); ++i) tail += "  " + log_[i] + "\n";
      ADD_FAILURE() << "seed " << seed << ", last steps:\n" << tail;
    }
  }

  std::mt19937 rng_;
  Model model_;
  Model saved_;           // as of the last save
  std::string excluded_;  // bytes Value() never gives
  std::vector<std::string> log_;
  std::string dump_;
  Variable book_var_;
  int saves_ = 0;
  int reopens_ = 0;
  int steps_ = 0;
};

TEST_F(ModelCheck, EveryValueReadByCodeAfterEachSaveEqualsTheModel) {
  int seeds = EnvNumber("AB_MODEL_SEEDS", 3);
  int steps = EnvNumber("AB_MODEL_STEPS", 150);
  int first = EnvNumber("AB_MODEL_FIRST_SEED", 1);
  for (int seed = first; seed < first + seeds && !HasFailure(); ++seed) {
    // Each sequence starts from an empty book file of its own.
    ReopenBook();
    for (const auto& file : std::filesystem::directory_iterator(dir_)) {
      std::filesystem::remove_all(file.path());
    }
    RunSequence(static_cast<uint32_t>(seed), steps);
  }
  std::printf(
      "model check: %d sequences, %d steps, %d saves read back by a new process, %d reopens\n",
      seeds, steps_, saves_, reopens_);
}

// A person's vCard, read back as a new person, gives every value read by code as the
// person itself does.
TEST_F(ModelCheck, VCardOfARandomPersonReadsBackWithEveryValue) {
  int people = EnvNumber("AB_MODEL_SEEDS", 3) * 20;
  // vCard text carries a line break inside a value as "\n", read back as a line feed: a
  // carriage return cannot come back as itself.
  excluded_ = "\r";
  rng_.seed(static_cast<uint32_t>(EnvNumber("AB_MODEL_FIRST_SEED", 1)));
  for (int n = 0; n < people && !HasFailure(); ++n) {
    model_ = Model();
    NewRecord(false);
    Record& p = model_.records.back();
    for (size_t step = 1 + Pick(12); step > 0; --step) {
      switch (Pick(6)) {
        case 0:
          SetText(p);
          break;
        case 1:
          SetPair(p);
          break;
        case 2:
          SetPhones(p);
          break;
        case 3:
          SetAddresses(p);
          break;
        case 4:
          WriteByCode(p);
          break;
        default:
          RemoveByCode(p);
          break;
      }
    }
    Variable ref = Variable::Longint(p.ref);
    Variable card = Variable::Text("");
    Run("KOV_AB_GetPersonAsVCard", {&ref, &card});
    int32_t again = RunForResult("KOV_AB_CreatePersonWithVCard", {&card});
    ASSERT_NE(again, 0) << card.bytes();
    for (int16_t code = 0; code <= 34; ++code) {
      std::string want = ValueOf(p.ref, code);
      std::string got = ValueOf(again, code);
      if (got != want) {
        ADD_FAILURE() << "code " << code << ": " << Printable(got) << " for " << Printable(want)
                      << "\nafter:\n"
                      <<
            [this] {
              std::string steps;
              for (const std::string& s : log_) steps += "  " + s + "\n";
              return steps;
            }() << "card:\n"
                      << card.bytes();
        break;
      }
    }
    log_.clear();
  }
}

}  // namespace
}  // namespace abtest
