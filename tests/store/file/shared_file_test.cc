// Several books on one file, as several processes open it (each book has its own
// connection): what each reads in of the others' saves, and what survives when their
// changes meet.
#include <sqlite3.h>

#include <functional>

#include "store/base/env.h"
#include "store/cf/cf_types.h"
#include "tests/store/file/shared_file_testutil.h"

namespace store_test {
namespace {

using Strings = std::vector<std::string>;

Holder<CFDataRef> Bytes(std::vector<uint8_t> bytes) {
  return Holder<CFDataRef>(CFDataCreate(nullptr, bytes.data(), static_cast<CFIndex>(bytes.size())));
}

std::vector<uint8_t> ImageOf(ABRecordRef person) {
  Holder<CFDataRef> data(ABPersonCopyImageData(AsPerson(person)));
  if (!data) return {};
  const UInt8* bytes = CFDataGetBytePtr(data.get());
  return std::vector<uint8_t>(bytes, bytes + CFDataGetLength(data.get()));
}

Strings PeopleUids(ABAddressBookRef book) {
  Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(book));
  return SortedUids(people.get());
}

class SharedFileTest : public BookTest {
 public:
  // Records a book holds, for the cases of a table.
  Holder<ABRecordRef> g_group_, h_group_;

 protected:
  // Ann (Lee, pilot, an image, in group G, the own person), Bob, Cy, and the empty groups
  // H and K, saved in the file at `path`.
  void Seed(const std::string& path) {
    Holder<ABAddressBookRef> book = OpenBook(path);
    Holder<ABPersonRef> ann = NewPerson("Ann", "Lee", book.get());
    Holder<ABPersonRef> bob = NewPerson("Bob", "Ray", book.get());
    Holder<ABPersonRef> cy = NewPerson("Cy", "Ash", book.get());
    Holder<ABGroupRef> g = NewGroup("G", book.get());
    Holder<ABGroupRef> h = NewGroup("H", book.get());
    Holder<ABGroupRef> k = NewGroup("K", book.get());
    ASSERT_TRUE(ABRecordSetValue(ann.get(), kABJobTitleProperty, Text("pilot").get()));
    ASSERT_TRUE(ABPersonSetImageData(ann.get(), Bytes({1, 2, 3}).get()));
    ASSERT_TRUE(ABGroupAddMember(g.get(), ann.get()));
    ABSetMe(book.get(), ann.get());
    ASSERT_TRUE(ABSave(book.get()));
    ann_ = UidOf(ann.get());
    bob_ = UidOf(bob.get());
    cy_ = UidOf(cy.get());
    g_ = UidOf(g.get());
    h_ = UidOf(h.get());
    k_ = UidOf(k.get());
  }
  Holder<ABRecordRef> Get(ABAddressBookRef book, const std::string& uid) {
    return RecordWithUid(book, uid);
  }

  std::string ann_, bob_, cy_, g_, h_, k_;
};

// One book removes Ann while another changes her; the later save wins. A change to Ann
// herself saved after the removal brings her back whole (her other properties, her groups),
// without the image the removal took; a removal saved after the change removes her. A change
// that only names her (adding her to a group) brings nothing back and leaves no trace.
TEST_F(SharedFileTest, RemovalAgainstChangeInBothOrders) {
  struct Case {
    const char* what;
    std::function<void(ABRecordRef ann, ABRecordRef h)> change;
    bool brings_back;            // when saved after the removal
    std::vector<uint8_t> image;  // Ann's image when she is back
  };
  const Case cases[] = {
      {"a property",
       [](ABRecordRef ann, ABRecordRef) {
         ASSERT_TRUE(ABRecordSetValue(ann, kABNoteProperty, Text("changed").get()));
       },
       true,
       {}},
      {"the image",
       [](ABRecordRef ann, ABRecordRef) {
         ASSERT_TRUE(ABPersonSetImageData(AsPerson(ann), Bytes({9, 8}).get()));
       },
       true,
       {9, 8}},
      {"a group's members",
       [](ABRecordRef ann, ABRecordRef h) {
         ASSERT_TRUE(ABGroupAddMember(AsPerson(h), AsPerson(ann)));
       },
       false,
       {}},
  };
  int file = 0;
  for (const Case& c : cases) {
    for (bool removal_first : {true, false}) {
      SCOPED_TRACE(std::string(c.what) +
                   (removal_first ? ", removal saved first" : ", change saved first"));
      std::string path = Path("conflict-" + std::to_string(++file) + ".sqlite");
      Seed(path);
      Holder<ABAddressBookRef> remover = OpenBook(path);
      Holder<ABAddressBookRef> changer = OpenBook(path);
      Holder<ABRecordRef> ann = Get(changer.get(), ann_);
      c.change(ann.get(), Get(changer.get(), h_).get());
      ASSERT_TRUE(ABRemoveRecord(remover.get(), Get(remover.get(), ann_).get()));

      ABAddressBookRef first = removal_first ? remover.get() : changer.get();
      ABAddressBookRef second = removal_first ? changer.get() : remover.get();
      ASSERT_TRUE(ABSave(first));
      // Before its own save, each book keeps its change on top of the other's.
      bool ann_in_second = Get(second, ann_).get() != nullptr;
      EXPECT_EQ(ann_in_second, removal_first && c.brings_back);
      ASSERT_TRUE(ABSave(second));

      bool back = removal_first && c.brings_back;
      Holder<ABAddressBookRef> fresh = OpenBook(path);
      EXPECT_EQ(FileProblems(path), "ok");
      Holder<ABRecordRef> there = Get(fresh.get(), ann_);
      ASSERT_EQ(there.get() != nullptr, back);
      Strings people = back ? Strings{ann_, bob_, cy_} : Strings{bob_, cy_};
      std::sort(people.begin(), people.end());
      for (ABAddressBookRef book : {fresh.get(), remover.get(), changer.get()}) {
        EXPECT_EQ(PeopleUids(book), people);
        EXPECT_EQ(MemberNames(Get(book, g_).get()), back ? Strings{"Ann"} : Strings{});
        EXPECT_EQ(MemberNames(Get(book, h_).get()), Strings{});
        EXPECT_EQ(ABGetMe(book), nullptr) << "the removal unset the own person";
      }
      if (back) {
        EXPECT_EQ(ValueText(there.get(), kABLastNameProperty), "Lee");
        EXPECT_EQ(ValueText(there.get(), kABJobTitleProperty), "pilot");
        EXPECT_EQ(ImageOf(there.get()), c.image);
        EXPECT_EQ(ImageOf(Get(remover.get(), ann_).get()), c.image);
      }
    }
  }
}

// The own person is one value of the book: the later save wins; a change of it to a person
// that another book removed is dropped.
TEST_F(SharedFileTest, OwnPersonFollowsTheLaterSave) {
  Seed(BookPath());
  Holder<ABAddressBookRef> one = OpenBook();
  Holder<ABAddressBookRef> two = OpenBook();
  ABSetMe(one.get(), AsPerson(Get(one.get(), cy_).get()));
  ABSetMe(two.get(), AsPerson(Get(two.get(), bob_).get()));
  ASSERT_TRUE(ABSave(one.get()));
  ASSERT_TRUE(ABSave(two.get()));
  EXPECT_EQ(UidOf(ABGetMe(one.get())), bob_);

  ABSetMe(one.get(), AsPerson(Get(one.get(), cy_).get()));
  ASSERT_TRUE(ABRemoveRecord(two.get(), Get(two.get(), cy_).get()));
  ASSERT_TRUE(ABSave(two.get()));
  ASSERT_TRUE(ABSave(one.get()));
  EXPECT_EQ(UidOf(ABGetMe(one.get())), bob_);
  Holder<ABAddressBookRef> fresh = OpenBook();
  EXPECT_EQ(UidOf(ABGetMe(fresh.get())), bob_);
  EXPECT_EQ(FileProblems(BookPath()), "ok");
}

// Members and subgroups that two books add and remove in one group all take effect; a
// cycle that their additions would make together is refused at the later save, and that
// book's view follows the file.
TEST_F(SharedFileTest, MembershipChangesOfTwoBooksAllTakeEffect) {
  Seed(BookPath());
  {
    Holder<ABAddressBookRef> book = OpenBook();
    ASSERT_TRUE(ABGroupAddMember(AsPerson(Get(book.get(), g_).get()),
                                 AsPerson(Get(book.get(), bob_).get())));
    ASSERT_TRUE(ABSave(book.get()));
  }
  Holder<ABAddressBookRef> one = OpenBook();
  Holder<ABAddressBookRef> two = OpenBook();
  Holder<ABRecordRef> g1 = Get(one.get(), g_), g2 = Get(two.get(), g_);
  ASSERT_TRUE(ABGroupRemoveMember(AsPerson(g1.get()), AsPerson(Get(one.get(), bob_).get())));
  ASSERT_TRUE(ABGroupAddGroup(AsPerson(g1.get()), AsPerson(Get(one.get(), h_).get())));
  ASSERT_TRUE(ABGroupAddMember(AsPerson(g2.get()), AsPerson(Get(two.get(), cy_).get())));
  ASSERT_TRUE(ABGroupAddGroup(AsPerson(g2.get()), AsPerson(Get(two.get(), k_).get())));
  ASSERT_TRUE(ABSave(one.get()));
  ASSERT_TRUE(ABSave(two.get()));
  Holder<ABAddressBookRef> fresh = OpenBook();
  for (ABAddressBookRef book : {one.get(), two.get(), fresh.get()}) {
    EXPECT_EQ(MemberNames(Get(book, g_).get()), (Strings{"Ann", "Cy"}));
    EXPECT_EQ(SubgroupNames(Get(book, g_).get()), (Strings{"H", "K"}));
  }

  ASSERT_TRUE(
      ABGroupAddGroup(AsPerson(Get(one.get(), h_).get()), AsPerson(Get(one.get(), k_).get())));
  ASSERT_TRUE(
      ABGroupAddGroup(AsPerson(Get(two.get(), k_).get()), AsPerson(Get(two.get(), h_).get())));
  ASSERT_TRUE(ABSave(one.get()));
  ASSERT_TRUE(ABSave(two.get()));
  EXPECT_FALSE(ABHasUnsavedChanges(two.get()));
  Holder<ABAddressBookRef> again = OpenBook();
  for (ABAddressBookRef book : {one.get(), two.get(), again.get()}) {
    EXPECT_EQ(SubgroupNames(Get(book, h_).get()), Strings{"K"});
    EXPECT_EQ(SubgroupNames(Get(book, k_).get()), Strings{});
  }
  EXPECT_EQ(FileProblems(BookPath()), "ok");
}

// Unsaved membership changes end, once another book's save is read in and once saved, as
// the last of them left each pair; a group removed and added again holds nobody.
TEST_F(SharedFileTest, UnsavedMembershipChangesEndAsTheLastLeftThem) {
  Seed(BookPath());
  Holder<ABAddressBookRef> one = OpenBook();
  Holder<ABAddressBookRef> two = OpenBook();
  Holder<ABRecordRef> h = Get(one.get(), h_), k = Get(one.get(), k_);
  ASSERT_TRUE(ABGroupAddGroup(AsPerson(h.get()), AsPerson(k.get())));
  ASSERT_TRUE(ABGroupRemoveGroup(AsPerson(h.get()), AsPerson(k.get())));
  ASSERT_TRUE(
      ABGroupAddMember(AsPerson(Get(one.get(), g_).get()), AsPerson(Get(one.get(), bob_).get())));
  Holder<ABGroupRef> n = NewGroup("N", one.get());
  ASSERT_TRUE(ABGroupAddMember(n.get(), AsPerson(Get(one.get(), cy_).get())));
  ASSERT_TRUE(ABRemoveRecord(one.get(), n.get()));
  ASSERT_TRUE(ABAddRecord(one.get(), n.get()));

  ASSERT_TRUE(
      ABGroupAddMember(AsPerson(Get(two.get(), g_).get()), AsPerson(Get(two.get(), cy_).get())));
  ASSERT_TRUE(ABSave(two.get()));
  EXPECT_EQ(MemberNames(Get(one.get(), g_).get()), (Strings{"Ann", "Cy", "Bob"}));
  EXPECT_EQ(SubgroupNames(h.get()), Strings{});
  ASSERT_TRUE(ABSave(one.get()));
  Holder<ABAddressBookRef> fresh = OpenBook();
  for (ABAddressBookRef book : {one.get(), two.get(), fresh.get()}) {
    EXPECT_EQ(MemberNames(Get(book, g_).get()), (Strings{"Ann", "Cy", "Bob"}));
    EXPECT_EQ(SubgroupNames(Get(book, h_).get()), Strings{});
    EXPECT_EQ(MemberNames(Get(book, UidOf(n.get())).get()), Strings{});
  }
  EXPECT_EQ(FileProblems(BookPath()), "ok");
}

// A book with nothing to save sees another book's save at its next listing, search or
// look-up, whichever comes first.
TEST_F(SharedFileTest, EveryLookupReadsInAnotherBooksSave) {
  struct Case {
    const char* what;
    // True when the lookup shows the writer's save: Dan (last name Zed) added to G, K added
    // to G, group N added with H in it, Dan made the own person.
    std::function<bool(SharedFileTest*, ABAddressBookRef, const std::string& dan)> sees;
  };
  const Case cases[] = {
      {"all people",
       [](SharedFileTest*, ABAddressBookRef book, const std::string&) {
         Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(book));
         return CFArrayGetCount(people.get()) == 4;
       }},
      {"all groups",
       [](SharedFileTest*, ABAddressBookRef book, const std::string&) {
         Holder<CFArrayRef> groups(ABCopyArrayOfAllGroups(book));
         return CFArrayGetCount(groups.get()) == 4;
       }},
      {"search",
       [](SharedFileTest*, ABAddressBookRef book, const std::string&) {
         Holder<ABSearchElementRef> zed(ABPersonCreateSearchElement(
             kABLastNameProperty, nullptr, nullptr, Text("Zed").get(), kABEqual));
         Holder<CFArrayRef> found(ABCopyArrayOfMatchingRecords(book, zed.get()));
         return CFArrayGetCount(found.get()) == 1;
       }},
      {"record by identifier",
       [](SharedFileTest*, ABAddressBookRef book, const std::string& dan) {
         return RecordWithUid(book, dan).get() != nullptr;
       }},
      {"members",
       [](SharedFileTest* test, ABAddressBookRef, const std::string&) {
         return MemberNames(test->g_group_.get()) == Strings{"Ann", "Dan"};
       }},
      {"subgroups",
       [](SharedFileTest* test, ABAddressBookRef, const std::string&) {
         return SubgroupNames(test->g_group_.get()) == Strings{"K"};
       }},
      {"parents",
       [](SharedFileTest* test, ABAddressBookRef, const std::string&) {
         Holder<CFArrayRef> parents(ABGroupCopyParentGroups(AsPerson(test->h_group_.get())));
         return CFArrayGetCount(parents.get()) == 1;
       }},
      {"own person",
       [](SharedFileTest*, ABAddressBookRef book, const std::string& dan) {
         return ABGetMe(book) != nullptr && UidOf(ABGetMe(book)) == dan;
       }},
  };
  int file = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = Path("lookup-" + std::to_string(++file) + ".sqlite");
    Seed(path);
    Holder<ABAddressBookRef> reader = OpenBook(path);
    // Records the reader holds from before the other save.
    g_group_ = Get(reader.get(), g_);
    h_group_ = Get(reader.get(), h_);
    ASSERT_TRUE(g_group_ && h_group_);
    ASSERT_FALSE(c.sees(this, reader.get(), "")) << "before the save";

    Holder<ABAddressBookRef> writer = OpenBook(path);
    Holder<ABPersonRef> dan = NewPerson("Dan", "Zed", writer.get());
    Holder<ABGroupRef> n = NewGroup("N", writer.get());
    ASSERT_TRUE(ABGroupAddMember(AsPerson(Get(writer.get(), g_).get()), dan.get()));
    ASSERT_TRUE(ABGroupAddGroup(n.get(), AsPerson(Get(writer.get(), h_).get())));
    ASSERT_TRUE(ABGroupAddGroup(AsPerson(Get(writer.get(), g_).get()),
                                AsPerson(Get(writer.get(), k_).get())));
    ABSetMe(writer.get(), dan.get());
    ASSERT_TRUE(ABSave(writer.get()));
    EXPECT_TRUE(c.sees(this, reader.get(), UidOf(dan.get())));
    g_group_.reset();
    h_group_.reset();
  }
}

// Images set and removed in one book reach another; that book's own unsaved image and
// properties stay on top until it saves them.
TEST_F(SharedFileTest, ImagesAndUnsavedChangesMeet) {
  Seed(BookPath());
  Holder<ABAddressBookRef> reader = OpenBook();
  Holder<ABAddressBookRef> writer = OpenBook();
  Holder<ABRecordRef> bob_here = Get(reader.get(), bob_);
  Holder<ABRecordRef> bob_there = Get(writer.get(), bob_);
  ASSERT_TRUE(ABRecordSetValue(bob_here.get(), kABNoteProperty, Text("mine").get()));

  ASSERT_TRUE(ABPersonSetImageData(AsPerson(bob_there.get()), Bytes({5, 5, 5}).get()));
  ASSERT_TRUE(ABRecordSetValue(bob_there.get(), kABJobTitleProperty, Text("cook").get()));
  ASSERT_TRUE(ABRecordSetValue(bob_there.get(), kABNoteProperty, Text("theirs").get()));
  ASSERT_TRUE(ABSave(writer.get()));
  ASSERT_EQ(Get(reader.get(), bob_).get(), bob_here.get()) << "the same object, read in";
  EXPECT_EQ(ImageOf(bob_here.get()), (std::vector<uint8_t>{5, 5, 5}));
  EXPECT_EQ(ValueText(bob_here.get(), kABJobTitleProperty), "cook");
  EXPECT_EQ(ValueText(bob_here.get(), kABNoteProperty), "mine");

  ASSERT_TRUE(ABPersonSetImageData(AsPerson(bob_there.get()), nullptr));
  ASSERT_TRUE(ABSave(writer.get()));
  Get(reader.get(), bob_);
  EXPECT_EQ(ImageOf(bob_here.get()), std::vector<uint8_t>{});

  ASSERT_TRUE(ABPersonSetImageData(AsPerson(bob_here.get()), Bytes({7}).get()));
  ASSERT_TRUE(ABPersonSetImageData(AsPerson(bob_there.get()), Bytes({6, 6}).get()));
  ASSERT_TRUE(ABSave(writer.get()));
  Get(reader.get(), bob_);
  EXPECT_EQ(ImageOf(bob_here.get()), std::vector<uint8_t>{7});
  ASSERT_TRUE(ABSave(reader.get()));
  Get(writer.get(), bob_);
  EXPECT_EQ(ImageOf(bob_there.get()), std::vector<uint8_t>{7});
  EXPECT_EQ(ValueText(bob_there.get(), kABNoteProperty), "mine");
  EXPECT_EQ(ValueText(bob_there.get(), kABJobTitleProperty), "cook");
  EXPECT_EQ(FileProblems(BookPath()), "ok");
}

// A book opened while another process holds the file locked starts empty (not as a file
// that is no address book, never written): it reads the file once the lock is gone, and its
// changes are saved into it.
TEST_F(SharedFileTest, BookOpenedUnderALockReadsTheFileLater) {
  Seed(BookPath());
  struct ShortWait : store::Env {
    int SqliteBusyTimeoutMs() override { return 20; }
  } env;
  store::SetEnvForTesting(&env);
  sqlite3* locker = nullptr;
  ASSERT_EQ(sqlite3_open(BookPath().c_str(), &locker), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(locker, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  Holder<ABAddressBookRef> book = OpenBook();
  ASSERT_TRUE(book);
  EXPECT_EQ(PeopleUids(book.get()), Strings{});
  Holder<ABPersonRef> dan = NewPerson("Dan", "Zed", book.get());
  EXPECT_FALSE(ABSave(book.get())) << "locked still";
  sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(locker);

  Strings all{ann_, bob_, cy_, UidOf(dan.get())};
  std::sort(all.begin(), all.end());
  EXPECT_EQ(PeopleUids(book.get()), all);
  EXPECT_EQ(MemberNames(Get(book.get(), g_).get()), Strings{"Ann"});
  EXPECT_TRUE(ABSave(book.get()));
  store::SetEnvForTesting(nullptr);
  Holder<ABAddressBookRef> fresh = OpenBook();
  EXPECT_EQ(PeopleUids(fresh.get()), all);
  EXPECT_EQ(FileProblems(BookPath()), "ok");
}

// A search index built before another book's save answers as a search of the records one by
// one would after it: values changed there, records added and removed there, and this book's
// unsaved values on top.
TEST_F(SharedFileTest, SearchIndexesFollowAnotherBooksSave) {
  Seed(BookPath());
  Holder<ABAddressBookRef> reader = OpenBook();
  Holder<ABAddressBookRef> writer = OpenBook();
  auto found = [&](const std::string& value, ABSearchComparison comparison) {
    Holder<ABSearchElementRef> element(ABPersonCreateSearchElement(
        kABLastNameProperty, nullptr, nullptr, Text(value).get(), comparison));
    Holder<CFArrayRef> records(ABCopyArrayOfMatchingRecords(reader.get(), element.get()));
    Strings names = FirstNames(records.get());
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(found("a", kABContainsSubStringCaseInsensitive), (Strings{"Bob", "Cy"}));
  EXPECT_EQ(found("LEE", kABEqualCaseInsensitive), Strings{"Ann"});
  ASSERT_TRUE(
      ABRecordSetValue(Get(reader.get(), bob_).get(), kABLastNameProperty, Text("Lane").get()));

  ASSERT_TRUE(
      ABRecordSetValue(Get(writer.get(), ann_).get(), kABLastNameProperty, Text("Arden").get()));
  ASSERT_TRUE(
      ABRecordSetValue(Get(writer.get(), bob_).get(), kABLastNameProperty, Text("Ray-Lee").get()));
  ASSERT_TRUE(ABRemoveRecord(writer.get(), Get(writer.get(), cy_).get()));
  NewPerson("Dan", "Lee", writer.get());
  ASSERT_TRUE(ABSave(writer.get()));
  EXPECT_EQ(found("a", kABContainsSubStringCaseInsensitive), (Strings{"Ann", "Bob"}));
  EXPECT_EQ(found("LEE", kABEqualCaseInsensitive), Strings{"Dan"});
  EXPECT_EQ(found("le", kABPrefixMatchCaseInsensitive), Strings{"Dan"});
  EXPECT_EQ(found("LEE", kABNotEqualCaseInsensitive), (Strings{"Ann", "Bob"}));
  ASSERT_TRUE(ABSave(reader.get()));
  EXPECT_EQ(found("lane", kABEqualCaseInsensitive), Strings{"Bob"});
}

// Another book's save of many records read in: their changes that leave the last names as
// they were leave the last names' index whole (at a million persons, building it again
// stalls the next search for most of a second); changes of last names reach the searches.
TEST_F(SharedFileTest, ReadingInOtherPropertiesKeepsTheIndex) {
  Holder<ABAddressBookRef> writer = OpenBook();
  // More records than an index follows one by one before it builds itself again.
  const int count = 200;
  for (int i = 0; i < count; ++i) {
    NewPerson("P" + std::to_string(i), i % 2 ? "Odd" : "Even", writer.get());
  }
  ASSERT_TRUE(ABSave(writer.get()));
  Holder<ABAddressBookRef> reader = OpenBook();
  // Read whole first: a new book's first search reads from the file only what it finds,
  // and builds no index.
  Holder<CFArrayRef> everyone(ABCopyArrayOfAllPeople(reader.get()));
  auto odd = [&] {
    Holder<ABSearchElementRef> element(ABPersonCreateSearchElement(
        kABLastNameProperty, nullptr, nullptr, Text("od").get(), kABPrefixMatchCaseInsensitive));
    Holder<CFArrayRef> records(ABCopyArrayOfMatchingRecords(reader.get(), element.get()));
    return CFArrayGetCount(records.get());
  };
  ASSERT_EQ(odd(), count / 2);
  const uint64_t builds = store::SearchIndexBuildsForTesting();

  Holder<CFArrayRef> people(ABCopyArrayOfAllPeople(writer.get()));
  auto each = [&](const std::function<void(ABRecordRef, int)>& change) {
    for (CFIndex i = 0; i < CFArrayGetCount(people.get()); ++i) {
      change(static_cast<ABRecordRef>(CFArrayGetValueAtIndex(people.get(), i)),
             static_cast<int>(i));
    }
    ASSERT_TRUE(ABSave(writer.get()));
  };
  each([&](ABRecordRef person, int) {
    ASSERT_TRUE(ABRecordSetValue(person, kABJobTitleProperty, Text("pilot").get()));
  });
  EXPECT_EQ(odd(), count / 2);
  EXPECT_EQ(store::SearchIndexBuildsForTesting(), builds);

  each([&](ABRecordRef person, int i) {
    if (i % 4 == 1) {
      ASSERT_TRUE(ABRecordSetValue(person, kABLastNameProperty, Text("Even").get()));
    }
  });
  EXPECT_EQ(odd(), count / 4);
}

// A book that skips the full check while the WAL index is unchanged still sees every save
// of another book, whatever checkpoints (copying the WAL into the file, and starting it
// over) other connections run between them.
TEST_F(SharedFileTest, SavesAreSeenAcrossCheckpoints) {
  Seed(BookPath());
  Holder<ABAddressBookRef> reader = OpenBook();
  Holder<ABAddressBookRef> writer = OpenBook();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(BookPath().c_str(), &other), SQLITE_OK);
  const char* checkpoints[] = {"PRAGMA wal_checkpoint(PASSIVE)", "PRAGMA wal_checkpoint(FULL)",
                               "PRAGMA wal_checkpoint(RESTART)", "PRAGMA wal_checkpoint(TRUNCATE)"};
  int saves = 0;
  for (const char* checkpoint : checkpoints) {
    for (bool before_the_save : {true, false}) {
      SCOPED_TRACE(std::string(checkpoint) + (before_the_save ? ", then a save" : ", after one"));
      EXPECT_EQ(ValueText(Get(reader.get(), bob_).get(), kABNoteProperty),
                saves == 0 ? "<null>" : std::to_string(saves));
      auto run = [&] { return sqlite3_exec(other, checkpoint, nullptr, nullptr, nullptr); };
      if (before_the_save) {
        ASSERT_EQ(run(), SQLITE_OK);
      }
      ASSERT_TRUE(ABRecordSetValue(Get(writer.get(), bob_).get(), kABNoteProperty,
                                   Text(std::to_string(++saves)).get()));
      ASSERT_TRUE(ABSave(writer.get()));
      if (!before_the_save) {
        ASSERT_EQ(run(), SQLITE_OK);
      }
      EXPECT_EQ(ValueText(Get(reader.get(), bob_).get(), kABNoteProperty), std::to_string(saves));
    }
  }
  sqlite3_close(other);
}

int64_t QueryNumber(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  int64_t value = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    value = sqlite3_column_int64(statement, 0);
  }
  sqlite3_finalize(statement);
  return value;
}

// A book that saved last must not take its own last counter for the file's once another
// program has written between its saves: its next save still stamps above every stamp and
// counter that program left, so that books that read up to them find it.
TEST_F(SharedFileTest, ASaveStampsAboveWhatAnotherProgramWroteSinceTheLast) {
  struct Case {
    const char* what;
    const char* sql;  // ?1: Cy's identifier
  };
  const Case kCases[] = {
      {"the counter raised", "UPDATE meta SET value = value + 40 WHERE key = 'seq'"},
      {"a row stamped above the counter", "UPDATE records SET seq = seq + 60 WHERE uid = ?1"},
      {"a deletion stamped above the counter",
       "INSERT OR REPLACE INTO tombstones(uid, seq) VALUES('gone', "
       "(SELECT value FROM meta WHERE key = 'seq') + 80)"},
  };
  Seed(BookPath());
  Holder<ABAddressBookRef> writer = OpenBook();
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(BookPath().c_str(), &other), SQLITE_OK);
  int saves = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(ABRecordSetValue(Get(writer.get(), bob_).get(), kABNoteProperty,
                                 Text(std::to_string(++saves)).get()));
    ASSERT_TRUE(ABSave(writer.get()));
    sqlite3_stmt* write = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(other, c.sql, -1, &write, nullptr), SQLITE_OK);
    sqlite3_bind_text(write, 1, cy_.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(write), SQLITE_DONE);
    sqlite3_finalize(write);
    const int64_t highest = QueryNumber(
        other,
        "SELECT max((SELECT value FROM meta WHERE key = 'seq'), (SELECT max(seq) FROM records), "
        "coalesce((SELECT max(seq) FROM tombstones), 0))");
    ASSERT_TRUE(ABRecordSetValue(Get(writer.get(), bob_).get(), kABNoteProperty,
                                 Text(std::to_string(++saves)).get()));
    ASSERT_TRUE(ABSave(writer.get()));
    const int64_t stamp = QueryNumber(other, "SELECT seq FROM records WHERE uid = '" + bob_ + "'");
    EXPECT_EQ(stamp, highest + 1);
    EXPECT_EQ(QueryNumber(other, "SELECT value FROM meta WHERE key = 'seq'"), stamp);
  }
  sqlite3_close(other);
}

}  // namespace
}  // namespace store_test
