// Several processes saving one book at once, for a bounded time (AB_SOAK_SECONDS, 5 by
// default; AB_SOAK_PROCESSES, 4 by default). Each process owns a part of the book, so that
// what the file must hold at the end follows from what each process last saved:
//   - one property of every shared person (the note, the job title, the department or the
//     nickname, by process), set again and again;
//   - its own persons (first name "P<n>-..."), made, renamed, given or stripped of an image,
//     and removed;
//   - its own group's members (shared persons and its own), and its own persons' places in
//     the shared group;
//   - process 0 alone: the own person.
// Besides, every process changes, removes and makes contested persons and groups (first
// name "C-...", group name "CG..."): their values, their members and their subgroups, which
// may close cycles across processes; what they end as is not foreseen, but it must be one
// book that every process reads alike.
// Half of the processes wait only a few milliseconds for the lock, so that some of their
// saves fail and a later one must carry their changes. Every process checks, whenever it
// reads the book, that its unsaved values are on top and that the others' values never go
// back to older ones. At the end the file passes the integrity check, no row names a missing
// record, every process's last successful save is there, and once all have saved, every
// process's book (read in, not opened again) is the book a fresh opening reads.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "store/base/env.h"
#include "store/cf/cf_types.h"
#include "tests/store/file/shared_file_testutil.h"
#include "tests/testutil/child_process.h"

namespace store_test {
namespace {

const CFStringRef* const kOwnedProperty[] = {&kABNoteProperty, &kABJobTitleProperty,
                                             &kABDepartmentProperty, &kABNicknameProperty};
constexpr int kSharedPersons = 12;

int EnvInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

// What a process owns, as it has it in memory or as its last successful save wrote it.
struct Owned {
  std::map<std::string, std::string> property;  // shared person -> value of its property
  struct Person {
    std::string first, last, image;  // image: the bytes, empty for none
  };
  std::map<std::string, Person> persons;
  std::set<std::string> in_group;   // members of its own group
  std::set<std::string> in_shared;  // its persons in the shared group
  std::string me;                   // process 0

  void Write(std::ostream& out) const {
    for (const auto& [uid, value] : property) out << "property " << uid << ' ' << value << '\n';
    for (const auto& [uid, p] : persons) {
      out << "person " << uid << ' ' << p.first << ' ' << p.last << ' '
          << (p.image.empty() ? "-" : p.image) << '\n';
    }
    for (const std::string& uid : in_group) out << "member " << uid << '\n';
    for (const std::string& uid : in_shared) out << "shared " << uid << '\n';
    out << "me " << (me.empty() ? "-" : me) << '\n';
  }
  void Read(std::istream& in) {
    std::string kind;
    while (in >> kind) {
      std::string uid;
      in >> uid;
      if (kind == "property") {
        in >> property[uid];
      } else if (kind == "person") {
        Person& p = persons[uid];
        in >> p.first >> p.last >> p.image;
        if (p.image == "-") p.image.clear();
      } else if (kind == "member") {
        in_group.insert(uid);
      } else if (kind == "shared") {
        in_shared.insert(uid);
      } else if (kind == "me") {
        me = uid == "-" ? "" : uid;
      }
    }
  }
};

// Every record of a book and its values, groups and own person, one line each, sorted: two
// books that read alike give the same text.
std::string ViewOf(ABAddressBookRef book) {
  std::vector<std::string> lines;
  const CFStringRef values[] = {kABFirstNameProperty,    kABLastNameProperty,   kABNoteProperty,
                                kABJobTitleProperty,     kABDepartmentProperty, kABNicknameProperty,
                                kABOrganizationProperty, kABHomePageProperty};
  Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(book));
  for (CFIndex i = 0; i < CFArrayGetCount(people.get()); ++i) {
    ABRecordRef person = CFArrayGetValueAtIndex(people.get(), i);
    std::string line = "person " + UidOf(person);
    for (CFStringRef property : values) line += " " + ValueText(person, property);
    Holder<CFDataRef> image(ABPersonCopyImageData(AsPerson(person)));
    if (image) {
      line += " image " + std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(image.get())),
                                      static_cast<size_t>(CFDataGetLength(image.get())));
    }
    lines.push_back(line);
  }
  Holder<CFArrayRef> groups(ABCopyArrayOfAllGroups(book));
  for (CFIndex i = 0; i < CFArrayGetCount(groups.get()); ++i) {
    ABRecordRef group = CFArrayGetValueAtIndex(groups.get(), i);
    std::string line = "group " + UidOf(group) + " " + ValueText(group, kABGroupNameProperty);
    Holder<CFArrayRef> members(ABGroupCopyArrayOfAllMembers(AsPerson(group)));
    for (const std::string& uid : SortedUids(members.get())) line += " m:" + uid;
    Holder<CFArrayRef> subgroups(ABGroupCopyArrayOfAllSubgroups(AsPerson(group)));
    for (const std::string& uid : SortedUids(subgroups.get())) line += " g:" + uid;
    lines.push_back(line);
  }
  ABPersonRef me = ABGetMe(book);
  lines.push_back("me " + (me ? UidOf(me) : std::string("-")));
  std::sort(lines.begin(), lines.end());
  std::string view;
  for (const std::string& line : lines) view += line + "\n";
  return view;
}

// The contested records of a book: persons whose first name, or groups whose name, starts
// with `prefix`.
std::vector<std::string> Contested(ABAddressBookRef book, bool groups, const char* prefix) {
  Holder<CFArrayRef> records(groups ? ABCopyArrayOfAllGroups(book) : ABCopyArrayOfAllPeople(book));
  std::vector<std::string> uids;
  for (CFIndex i = 0; i < CFArrayGetCount(records.get()); ++i) {
    ABRecordRef record = CFArrayGetValueAtIndex(records.get(), i);
    if (ValueText(record, groups ? kABGroupNameProperty : kABFirstNameProperty).rfind(prefix, 0) ==
        0) {
      uids.push_back(UidOf(record));
    }
  }
  return uids;
}

// The lines of one view that the other lacks ("-") and those it has more ("+").
std::string Differences(const std::string& view, const std::string& expected) {
  auto lines = [](const std::string& text) {
    std::set<std::string> set;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) set.insert(line);
    return set;
  };
  std::set<std::string> have = lines(view), want = lines(expected);
  std::string differences;
  for (const std::string& line : want) {
    if (!have.count(line)) differences += "- " + line + "\n";
  }
  for (const std::string& line : have) {
    if (!want.count(line)) differences += "+ " + line + "\n";
  }
  return differences;
}

bool WaitForFile(const std::string& path, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

struct Figures {
  int saves = 0, failed = 0, others_seen = 0, errors = 0;
};

class SoakTest : public BookTest {
 protected:
  // The work of process `n`, in a child; returns the exit status.
  int Work(int n, double seconds, const std::string& result_path) {
    struct ShortWait : store::Env {
      int SqliteBusyTimeoutMs() override { return 5; }
    } short_wait;
    if (n % 2 == 1) store::SetEnvForTesting(&short_wait);
    std::mt19937 random(static_cast<unsigned>(EnvInt("AB_SOAK_SEED", 1) * 100 + n));
    auto pick = [&](size_t size) { return static_cast<size_t>(random() % size); };
    Figures figures;
    std::ostringstream errors;
    Owned owned, saved;
    const CFStringRef property = *kOwnedProperty[n];
    std::map<std::string, std::map<int, int>> seen;  // shared person -> process -> step
    int step = 0, made = 0;
    {
      Holder<ABAddressBookRef> book(store::OpenBookForTesting(BookPath().c_str()));
      Holder<ABGroupRef> group = NewGroup("G" + std::to_string(n), book.get());
      const std::string group_uid = UidOf(group.get());
      group.reset();
      auto get = [&](const std::string& uid) { return RecordWithUid(book.get(), uid); };
      auto own_uids = [&] {
        std::vector<std::string> uids;
        for (const auto& entry : owned.persons) uids.push_back(entry.first);
        return uids;
      };
      auto check = [&] {
        Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(book.get()));
        for (const std::string& uid : shared_) {
          Holder<ABRecordRef> person = get(uid);
          if (!person) {
            errors << "shared person missing\n";
            continue;
          }
          auto mine = owned.property.find(uid);
          std::string value = ValueText(person.get(), property);
          if (mine != owned.property.end() && value != mine->second) {
            errors << "own value " << mine->second << " read as " << value << '\n';
          }
          for (int other = 0; other < processes_; ++other) {
            if (other == n) continue;
            std::string theirs = ValueText(person.get(), *kOwnedProperty[other]);
            int at = theirs == "<null>" ? 0 : std::atoi(theirs.c_str() + theirs.find('-') + 1);
            int& last = seen[uid][other];
            if (at < last) errors << "value of " << other << " went back to " << theirs << '\n';
            if (at > last) ++figures.others_seen;
            last = std::max(last, at);
          }
        }
        for (const auto& [uid, p] : owned.persons) {
          Holder<ABRecordRef> person = get(uid);
          if (!person || ValueText(person.get(), kABLastNameProperty) != p.last) {
            errors << "own person " << p.first << " not as made\n";
          }
        }
      };
      auto save = [&] {
        if (ABSave(book.get())) {
          ++figures.saves;
          saved = owned;
        } else {
          ++figures.failed;
        }
      };
      while (!ABSave(book.get())) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
      while (std::chrono::steady_clock::now() < end) {
        ++step;
        for (size_t op = 0, ops = 1 + pick(4); op < ops; ++op) {
          std::vector<std::string> mine = own_uids();
          size_t kind = pick(12);
          if (kind == 7 && n != 0) kind = 0;
          switch (kind) {
            case 0:
            case 1: {  // my property of a shared person
              const std::string& uid = shared_[pick(shared_.size())];
              std::string value = "p" + std::to_string(n) + "-" + std::to_string(step);
              if (ABRecordSetValue(get(uid).get(), property, Text(value).get())) {
                owned.property[uid] = value;
              }
              break;
            }
            case 2: {  // a new person, perhaps in the shared group
              if (mine.size() >= 12) break;
              std::string first = "P" + std::to_string(n) + "-" + std::to_string(++made);
              Holder<ABPersonRef> person = NewPerson(first, "L0", book.get());
              std::string uid = UidOf(person.get());
              owned.persons[uid] = {first, "L0", ""};
              if (pick(2) == 0 &&
                  ABGroupAddMember(AsPerson(get(shared_group_).get()), person.get())) {
                owned.in_shared.insert(uid);
              }
              break;
            }
            case 3: {  // renamed, or given or stripped of an image
              if (mine.empty()) break;
              const std::string& uid = mine[pick(mine.size())];
              Holder<ABRecordRef> person = get(uid);
              Owned::Person& p = owned.persons[uid];
              if (pick(2) == 0) {
                p.last = "L" + std::to_string(step);
                ABRecordSetValue(person.get(), kABLastNameProperty, Text(p.last).get());
              } else {
                p.image =
                    pick(3) == 0 ? "" : "img" + std::to_string(n) + "x" + std::to_string(step);
                Holder<CFDataRef> data(
                    p.image.empty()
                        ? nullptr
                        : CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(p.image.data()),
                                       static_cast<CFIndex>(p.image.size())));
                ABPersonSetImageData(AsPerson(person.get()), data.get());
              }
              break;
            }
            case 4: {  // removed
              if (mine.size() <= 3) break;
              const std::string uid = mine[pick(mine.size())];
              if (!ABRemoveRecord(book.get(), get(uid).get())) break;
              owned.persons.erase(uid);
              owned.in_group.erase(uid);
              owned.in_shared.erase(uid);
              if (owned.me == uid) owned.me.clear();
              break;
            }
            case 5: {  // my group's members
              std::vector<std::string> candidates = mine;
              candidates.insert(candidates.end(), shared_.begin(), shared_.end());
              const std::string& uid = candidates[pick(candidates.size())];
              Holder<ABRecordRef> g = get(group_uid), person = get(uid);
              if (owned.in_group.count(uid)) {
                if (ABGroupRemoveMember(AsPerson(g.get()), AsPerson(person.get()))) {
                  owned.in_group.erase(uid);
                }
              } else if (ABGroupAddMember(AsPerson(g.get()), AsPerson(person.get()))) {
                owned.in_group.insert(uid);
              }
              break;
            }
            case 6: {  // my persons in the shared group
              if (mine.empty()) break;
              const std::string& uid = mine[pick(mine.size())];
              Holder<ABRecordRef> g = get(shared_group_), person = get(uid);
              if (owned.in_shared.count(uid)) {
                if (ABGroupRemoveMember(AsPerson(g.get()), AsPerson(person.get()))) {
                  owned.in_shared.erase(uid);
                }
              } else if (ABGroupAddMember(AsPerson(g.get()), AsPerson(person.get()))) {
                owned.in_shared.insert(uid);
              }
              break;
            }
            case 7: {  // the own person
              if (mine.empty() || pick(4) == 0) {
                ABSetMe(book.get(), nullptr);
                owned.me.clear();
              } else {
                owned.me = mine[pick(mine.size())];
                ABSetMe(book.get(), AsPerson(get(owned.me).get()));
              }
              break;
            }
            case 8: {  // a value of a contested person
              std::vector<std::string> contested = Contested(book.get(), false, "C-");
              if (contested.empty()) break;
              std::string value = "c" + std::to_string(n) + "-" + std::to_string(step);
              ABRecordSetValue(get(contested[pick(contested.size())]).get(),
                               pick(2) ? kABOrganizationProperty : kABHomePageProperty,
                               Text(value).get());
              break;
            }
            case 9: {  // a contested person or group removed, or a new one
              bool groups = pick(3) == 0;
              std::vector<std::string> contested =
                  Contested(book.get(), groups, groups ? "CG" : "C-");
              std::string name = std::string(groups ? "CG" : "C-") + std::to_string(n) + "-" +
                                 std::to_string(step);
              if (contested.size() > 4 || (contested.size() > 1 && pick(2) == 0)) {
                ABRemoveRecord(book.get(), get(contested[pick(contested.size())]).get());
              } else if (groups) {
                NewGroup(name, book.get());
              } else {
                NewPerson(name, "C", book.get());
              }
              break;
            }
            case 10:
            case 11: {  // a contested group's members or subgroups
              std::vector<std::string> groups = Contested(book.get(), true, "CG");
              if (groups.empty()) break;
              Holder<ABRecordRef> g = get(groups[pick(groups.size())]);
              std::vector<std::string> others =
                  kind == 10 ? Contested(book.get(), false, "C-") : groups;
              if (others.empty()) break;
              Holder<ABRecordRef> other = get(others[pick(others.size())]);
              if (kind == 10 && !ABGroupRemoveMember(AsPerson(g.get()), AsPerson(other.get()))) {
                ABGroupAddMember(AsPerson(g.get()), AsPerson(other.get()));
              }
              if (kind == 11 && !ABGroupRemoveGroup(AsPerson(g.get()), AsPerson(other.get()))) {
                ABGroupAddGroup(AsPerson(g.get()), AsPerson(other.get()));
              }
              break;
            }
          }
        }
        if (pick(3) == 0) check();
        save();
      }
      // A last save that waits as long as it takes (within bounds) carries what failed.
      auto last = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (ABHasUnsavedChanges(book.get()) && std::chrono::steady_clock::now() < last) {
        save();
        if (ABHasUnsavedChanges(book.get())) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }
      check();
      {
        std::ofstream out(result_path);
        out << "figures " << figures.saves << ' ' << figures.failed << ' ' << figures.others_seen
            << '\n';
        out << "group " << group_uid << '\n';
        saved.Write(out);
      }
      // Once every process has saved for the last time, this book reads in the rest: it must
      // read as the file does.
      std::ofstream(result_path + ".done").flush();
      if (!ABHasUnsavedChanges(book.get()) && WaitForFile(Path("all-done"), 120)) {
        std::ofstream(result_path + ".view") << ViewOf(book.get());
      }
    }
    store::SetEnvForTesting(nullptr);
    std::string problems = errors.str();
    if (!problems.empty()) {
      std::ofstream(result_path + ".errors") << problems;
      return 3;
    }
    return 0;
  }

  std::vector<std::string> shared_;
  std::string shared_group_;
  int processes_ = 4;
};

TEST_F(SoakTest, ProcessesSavingAtOnceLoseNothing) {
  processes_ = std::min(EnvInt("AB_SOAK_PROCESSES", 4), 4);
  const double seconds = EnvInt("AB_SOAK_SECONDS", 5);
  {
    Holder<ABAddressBookRef> book = OpenBook();
    for (int i = 0; i < kSharedPersons; ++i) {
      Holder<ABPersonRef> person = NewPerson("Shared" + std::to_string(i), "S", book.get());
      shared_.push_back(UidOf(person.get()));
    }
    Holder<ABGroupRef> group = NewGroup("Shared", book.get());
    shared_group_ = UidOf(group.get());
    ASSERT_TRUE(ABSave(book.get()));
  }

  {
    Holder<ABAddressBookRef> book = OpenBook();
    std::vector<Holder<ABPersonRef>> persons;
    for (int i = 0; i < 4; ++i)
      persons.push_back(NewPerson("C-" + std::to_string(i), "C", book.get()));
    std::vector<Holder<ABGroupRef>> groups;
    for (int i = 0; i < 3; ++i) groups.push_back(NewGroup("CG" + std::to_string(i), book.get()));
    ASSERT_TRUE(ABGroupAddMember(groups[0].get(), persons[0].get()));
    ASSERT_TRUE(ABGroupAddGroup(groups[0].get(), groups[1].get()));
    ASSERT_TRUE(ABSave(book.get()));
  }

  std::vector<std::unique_ptr<testutil::ChildProcess>> children;
  for (int n = 0; n < processes_; ++n) {
    children.push_back(std::make_unique<testutil::ChildProcess>());
    ASSERT_TRUE(children.back()->StartFunction(
        [&] { return Work(n, seconds, Path("result-" + std::to_string(n))); }));
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds + 60);
  for (int n = 0; n < processes_; ++n) {
    WaitForFile(Path("result-" + std::to_string(n) + ".done"), static_cast<int>(seconds) + 60);
  }
  std::ofstream(Path("all-done")).flush();
  for (size_t n = 0; n < children.size(); ++n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    testutil::ChildResult ended = children[n]->Wait(std::max<int>(0, left.count()));
    if (ended.timed_out) {
      ADD_FAILURE() << "process " << n << " did not finish in time";
      continue;
    }
    std::ifstream errors(Path("result-" + std::to_string(n) + ".errors"));
    std::stringstream text;
    text << errors.rdbuf();
    EXPECT_TRUE(ended.exited(0)) << "process " << n << " status " << ended.status << ", signal "
                                 << ended.signal << ":\n"
                                 << text.str();
  }

  EXPECT_EQ(FileProblems(BookPath()), "ok");
  Holder<ABAddressBookRef> book = OpenBook();
  const std::string view = ViewOf(book.get());
  int views = 0;
  for (int n = 0; n < processes_; ++n) {
    std::ifstream in(Path("result-" + std::to_string(n) + ".view"));
    if (!in) continue;  // its last save failed: it holds changes the file has not
    std::stringstream text;
    text << in.rdbuf();
    ++views;
    EXPECT_EQ(Differences(text.str(), view), "") << "process " << n << " reads another book";
  }
  EXPECT_GT(views, 0);
  Figures total;
  std::set<std::string> all_own;
  for (int n = 0; n < processes_; ++n) {
    SCOPED_TRACE("process " + std::to_string(n));
    std::ifstream in(Path("result-" + std::to_string(n)));
    Figures figures;
    std::string word, group_uid;
    in >> word >> figures.saves >> figures.failed >> figures.others_seen >> word >> group_uid;
    ASSERT_TRUE(in) << "no result";
    Owned saved;
    saved.Read(in);
    total.saves += figures.saves;
    total.failed += figures.failed;
    total.others_seen += figures.others_seen;
    EXPECT_GT(figures.saves, 0);
    if (processes_ > 1) {
      EXPECT_GT(figures.others_seen, 0) << "read in no other process's save";
    }

    const CFStringRef property = *kOwnedProperty[n];
    for (const std::string& uid : shared_) {
      auto value = saved.property.find(uid);
      EXPECT_EQ(ValueText(RecordWithUid(book.get(), uid).get(), property),
                value == saved.property.end() ? "<null>" : value->second);
    }
    // Its persons are those it last saved, as it saved them, and no other.
    Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(book.get()));
    const std::string prefix = "P" + std::to_string(n) + "-";
    std::set<std::string> present;
    for (CFIndex i = 0; i < CFArrayGetCount(people.get()); ++i) {
      ABRecordRef person = CFArrayGetValueAtIndex(people.get(), i);
      if (ValueText(person, kABFirstNameProperty).rfind(prefix, 0) == 0) {
        present.insert(UidOf(person));
      }
    }
    std::set<std::string> expected;
    for (const auto& [uid, p] : saved.persons) {
      expected.insert(uid);
      all_own.insert(uid);
      Holder<ABRecordRef> person = RecordWithUid(book.get(), uid);
      if (!person) continue;
      EXPECT_EQ(ValueText(person.get(), kABLastNameProperty), p.last);
      Holder<CFDataRef> image(ABPersonCopyImageData(AsPerson(person.get())));
      std::string bytes =
          image ? std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(image.get())),
                              static_cast<size_t>(CFDataGetLength(image.get())))
                : "";
      EXPECT_EQ(bytes, p.image) << p.first;
    }
    EXPECT_EQ(present, expected);

    Holder<CFArrayRef> members(
        ABGroupCopyArrayOfAllMembers(AsPerson(RecordWithUid(book.get(), group_uid).get())));
    std::vector<std::string> in_group = SortedUids(members.get());
    EXPECT_EQ(std::set<std::string>(in_group.begin(), in_group.end()), saved.in_group);
    Holder<CFArrayRef> shared_members(
        ABGroupCopyArrayOfAllMembers(AsPerson(RecordWithUid(book.get(), shared_group_).get())));
    std::set<std::string> in_shared;
    for (const std::string& uid : SortedUids(shared_members.get())) {
      if (expected.count(uid) || present.count(uid)) in_shared.insert(uid);
    }
    EXPECT_EQ(in_shared, saved.in_shared);
    if (n == 0) {
      ABPersonRef me = ABGetMe(book.get());
      EXPECT_EQ(me ? UidOf(me) : "", saved.me);
    }
  }
  Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(book.get()));
  EXPECT_EQ(CFArrayGetCount(people.get()) -
                static_cast<CFIndex>(Contested(book.get(), false, "C-").size()),
            static_cast<CFIndex>(kSharedPersons + all_own.size()));
  std::printf(
      "soak: %d processes for %.0f s, %d saves (%d more failed on the lock and were "
      "carried by a later save), %d values of other processes read in; nothing lost; "
      "%d books read as the file, with %zu contested persons and %zu groups\n",
      processes_, seconds, total.saves, total.failed, total.others_seen, views,
      Contested(book.get(), false, "C-").size(), Contested(book.get(), true, "CG").size());
  RecordProperty("saves", total.saves);
  RecordProperty("failed_saves", total.failed);
}

}  // namespace
}  // namespace store_test
