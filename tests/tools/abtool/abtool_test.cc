// abtool as a user runs it: the built program on book files of a temporary folder, with
// abhost as the second program on the same book where that matters.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/testutil/child_process.h"
#include "tests/tools/abtool/abtool_testutil.h"

namespace {

namespace fs = std::filesystem;
using abtest::Child;
using abtest::Outcome;
using abtest::Read;
using abtest::Sql;

// A status of -1 in the result means that abtool was killed by a signal or could not be started;
// the tests count on that to tell a crash from a reported failure.
Outcome Abtool(const std::vector<std::string>& args, const std::string& input = "") {
  return abtest::RunProgram(abtest::AbtoolPath(), args, input);
}

void Write(const std::string& path, const std::string& text) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, and a
  // program started next reads the whole text.
  std::ofstream(path, std::ios::binary) << text;
}

// Tests edit this card by searching for its phone, name and note and replacing a fixed number of
// characters, so a change of those texts needs a change there too.
const char kAnn[] =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:ann-1\r\nN:Side;Ann;;;\r\nFN:Ann Side\r\n"
    "TEL;TYPE=CELL:+1 555 0100\r\nNOTE:first note\r\nEND:VCARD\r\n";

// A fresh folder for one test, and book paths in it.
class AbtoolTest : public ::testing::Test {
 protected:
  // The folder is named after the running test, so tests do not meet each other's books. It is
  // cleared first because an earlier run may have left one where the temporary directory is
  // shared.
  void SetUp() override {
    dir_ =
        abtest::TempDir() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string Book(const std::string& name = "book.sqlite") const { return Path(name); }

  // Every .vcf of the collected real vCards.
  static std::vector<std::string> RealCards() {
    std::vector<std::string> files;
    for (const auto& entry :
         fs::recursive_directory_iterator(abtest::SourceDir() + "/tests/data/vcards")) {
      if (entry.path().extension() == ".vcf") files.push_back(entry.path().string());
    }
    // Directory iteration has no fixed order; sorting makes each run import the cards in the same
    // order.
    std::sort(files.begin(), files.end());
    return files;
  }

  // The names in `folder`, sorted.
  static std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // A book of Ann, imported, with nothing beside it.
  void BookOfAnn(const std::string& book) {
    Write(Path("ann.vcf"), kAnn);
    ASSERT_EQ(Abtool({"--book", book, "import", Path("ann.vcf")}).status, 0);
    fs::remove(book + "-wal");
    fs::remove(book + "-shm");
  }

  std::string dir_;
};

// Runs each command line with a book path that does not exist yet, and looks for a telling piece
// of text in the stream that belongs to the exit status.
TEST_F(AbtoolTest, BadCommandLinesExitTwoAndHelpAndVersionExitZero) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;  // in standard output (0) or error (2)
  } cases[] = {
      {{}, 2, "no command"},
      {{"frob"}, 2, "unknown command frob"},
      {{"--frob", "check"}, 2, "unknown option --frob"},
      {{"--book"}, 2, "--book needs a path"},
      {{"import"}, 2, "no file to import"},
      {{"import", "--strange", "a.vcf"}, 2, "unknown option --strange"},
      {{"export", "a.vcf", "b.vcf"}, 2, "only one file"},
      {{"backup"}, 2, "no backup file"},
      {{"check", "extra"}, 2, "takes no arguments"},
      {{"--help"}, 0, "import"},
      {{"import", "--help"}, 0, "X-ADDRESSBOOKSERVER-MEMBER"},
      {{"backup", "--help"}, 0, "ADDRESS_BOOK_FILE"},
      {{"--version"}, 0, "abtool " AB_VERSION},
  };
  for (const Case& c : cases) {
    // The book option goes in front of every case, so that the check after the loop can tell
    // whether any of them made the file. The case of a lone --book thus becomes a second --book
    // without its path.
    std::vector<std::string> args = {"--book", Book()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = Abtool(args);
    EXPECT_EQ(o.status, c.status) << c.says;
    EXPECT_NE((c.status == 0 ? o.out : o.err).find(c.says), std::string::npos) << o.out << o.err;
  }
  EXPECT_FALSE(fs::exists(Book())) << "a bad command line opened the book";
  Outcome host = abtest::RunAbhost({"--version"});
  EXPECT_EQ(host.status, 0);
  EXPECT_EQ(host.out, "abhost " AB_VERSION "\n");
}

// The export of a book, imported into an empty one, gives the same book: its export is the
// same bytes (every person with every property, image and identifier, every group with its
// members), in the same order.
TEST_F(AbtoolTest, ExportImportedIntoAnEmptyBookGivesTheSameBook) {
  std::vector<std::string> args = {"--book", Book("a.sqlite"), "import"};
  std::vector<std::string> files = RealCards();
  // Guards against an empty or misplaced data folder, with which the comparison below would prove
  // little.
  ASSERT_GT(files.size(), 50u);
  args.insert(args.end(), files.begin(), files.end());
  Outcome first = Abtool(args);
  // Exit 1 is accepted, as an import that skips a card ends with it; only a crash or a failed
  // start stops the test.
  ASSERT_NE(first.status, -1) << first.err;
  // Groups of persons and subgroups of our own, in both group card forms, after the cards.
  Write(Path("groups.vcf"),
        "BEGIN:VCARD\r\nVERSION:4.0\r\nKIND:group\r\nFN:Friends\r\nUID:urn:uuid:"
        "11111111-2222-4333-8444-555555555555\r\nMEMBER:urn:uuid:ann-1\r\n"
        "MEMBER:urn:uuid:66666666-7777-4888-9999-000000000000\r\nEND:VCARD\r\n"
        "BEGIN:VCARD\r\nVERSION:3.0\r\nX-ADDRESSBOOKSERVER-KIND:group\r\nN:Inner;;;;\r\n"
        "UID:66666666-7777-4888-9999-000000000000\r\n"
        "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:ann-1\r\nEND:VCARD\r\n" +
            std::string(kAnn));
  Outcome groups = Abtool({"--book", Book("a.sqlite"), "import", Path("groups.vcf")});
  ASSERT_EQ(groups.status, 0) << groups.err;
  // The file holds three cards: two groups and Ann. Friends names both Ann and Inner before their
  // cards appear, so members have to be matched up independently of the order of the cards.
  EXPECT_EQ(groups.out, "imported 1, updated 0, groups 2, skipped 0\n");

  ASSERT_EQ(Abtool({"--book", Book("a.sqlite"), "export", Path("a.vcf")}).status, 0);
  Outcome again = Abtool({"--book", Book("b.sqlite"), "import", Path("a.vcf")});
  EXPECT_EQ(again.status, 0) << again.err;
  // What abtool exported itself must read back without a single complaint.
  EXPECT_EQ(again.err, "");
  Outcome out = Abtool({"--book", Book("b.sqlite"), "export"});
  ASSERT_EQ(out.status, 0);
  std::string exported = Read(Path("a.vcf"));
  // One export went to a file and the other to standard output, so this also shows that both ways
  // write the same bytes.
  EXPECT_EQ(out.out, exported);
  // Friends came in as a 4.0 card with MEMBER lines; its subgroup is expected back in the 3.0 form
  // of the line.
  EXPECT_NE(
      exported.find("X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:66666666-7777-4888-9999-000000000000"),
      std::string::npos);
  EXPECT_NE(exported.find("PHOTO;ENCODING=b"), std::string::npos) << "no image went through";
  struct stat info {};
  ASSERT_EQ(stat(Path("a.vcf").c_str(), &info), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Group cards of another program, in both forms, keep the lines the book does not model:
// the export writes each back as it came, also after the group was renamed and given a
// member in abhost, and through a second book; the check finds nothing wrong with them.
TEST_F(AbtoolTest, AGroupCardKeepsAnotherProgramsLinesThroughTheBook) {
  const std::vector<std::string> kept = {
      "UID:club-1",
      "NOTE:meets on Tuesdays\\, at eight",
      "X-OTHER-APP;TYPE=pref:a;b;c",
      "CATEGORIES:sport,weekly",
      "X-OTHER-APP-LONG:" + std::string(120, 'z'),
      "item1.X-ABLabel:_$!<Other>!$_",
      "UID:urn:uuid:team-2",
      "X-TEAM-COLOR:blue",
      "ANNIVERSARY:20200101",
      "FN;LANGUAGE=fr:Equipe",
  };
  // The long line is 17 + 120 = 137 characters and is folded here after 60 of them: a line break
  // and one space, which are no part of the value. Team names Club as its member by the bare UID
  // that Club's card carries.
  Write(Path("groups.vcf"),
        std::string(kAnn) +
            "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:bo-2\r\nN:Other;Bo;;;\r\nEND:VCARD\r\n"
            "BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:-//Other//EN\r\nN:Club;;;;\r\nFN:Club\r\n"
            "X-ADDRESSBOOKSERVER-KIND:group\r\n" +
            kept[0] + "\r\n" + kept[1] + "\r\nX-ADDRESSBOOKSERVER-MEMBER:urn:uuid:ann-1\r\n" +
            kept[2] + "\r\n" + kept[3] + "\r\n" + kept[4].substr(0, 60) + "\r\n " +
            kept[4].substr(60) + "\r\n" + kept[5] +
            "\r\nEND:VCARD\r\n"
            "BEGIN:VCARD\r\nVERSION:4.0\r\nKIND:group\r\nFN:Team\r\n" +
            kept[6] + "\r\nMEMBER:urn:uuid:club-1\r\n" + kept[7] + "\r\n" + kept[8] + "\r\n" +
            kept[9] + "\r\nEND:VCARD\r\n");
  Outcome imported = Abtool({"--book", Book("a.sqlite"), "import", Path("groups.vcf")});
  ASSERT_EQ(imported.status, 0) << imported.err;
  // Ann and Bo are the persons, Club and Team the groups.
  EXPECT_EQ(imported.out, "imported 2, updated 0, groups 2, skipped 0\n");

  // abhost finds Club and Bo by a search, reads the identifier from the first row and turns it
  // into a record reference, which the calls that rename and add need.
  Child host({"--book", Book("a.sqlite")});
  host.Send("$ab:=KOV_AB_GetABRef");
  host.Send("$r:=KOV_AB_SearchGroups($ab;40;\"Club\";0)");
  host.Send("$uid:=\"\"");
  host.Send("KOV_AB_GetValue($r;0;35;$uid)");
  host.Send("$club:=KOV_AB_GetRecRefFromUID($ab;$uid)");
  host.Send("$r:=KOV_AB_Search($ab;0;\"Other\";0)");
  host.Send("KOV_AB_GetValue($r;0;35;$uid)");
  host.Send("$bo:=KOV_AB_GetRecRefFromUID($ab;$uid)");
  host.Send("KOV_AB_SetGroupName($club;\"Club 2\")");
  host.Send("KOV_AB_AddGroupMember($club;$bo)");
  host.Send("KOV_AB_Save($ab)");
  host.Send("$r:=KOV_AB_GetAllGroupMembers($club)");
  host.Send("LOG EVENT(Into system standard outputs;String(KOV_AB_GetRowCount($r)))");
  // Ann came with the card and Bo was just added. The count is printed after the save, so reading
  // it also shows that the script got that far.
  EXPECT_EQ(host.ReadLine(), "2");
  Outcome hosted = host.Finish();
  EXPECT_EQ(hosted.status, 0) << hosted.err;

  auto unfolded = [](std::string text) {
    // Takes out each line break with the space after it, three characters, until none is left.
    // Without this a kept line that the export folded would not be found in one piece.
    for (size_t at; (at = text.find("\r\n ")) != std::string::npos;) text.erase(at, 3);
    return text;
  };
  ASSERT_EQ(Abtool({"--book", Book("a.sqlite"), "export", Path("a.vcf")}).status, 0);
  std::string exported = unfolded(Read(Path("a.vcf")));
  for (const std::string& line : kept) {
    // The line breaks on both sides make this a match of the whole line, so a longer line that
    // contains the text does not count.
    EXPECT_NE(exported.find("\r\n" + line + "\r\n"), std::string::npos) << "lost " << line;
  }
  EXPECT_NE(exported.find("\r\nFN:Club 2\r\n"), std::string::npos) << exported;
  // Club's UID must appear only as it came, without a second one in the urn:uuid form beside it.
  EXPECT_EQ(exported.find("UID:urn:uuid:club-1"), std::string::npos) << "a UID written twice";
  EXPECT_EQ(exported.find("-//Other//EN"), std::string::npos) << "the PRODID is ours";

  ASSERT_EQ(Abtool({"--book", Book("b.sqlite"), "import", Path("a.vcf")}).status, 0);
  // Compares with the file as written, folds included, and not with the unfolded text.
  EXPECT_EQ(Abtool({"--book", Book("b.sqlite"), "export"}).out, Read(Path("a.vcf")));
  Outcome check = Abtool({"--book", Book("a.sqlite"), "check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// A card whose UID names a record updates it, property by property, while another program
// changes another property of the same person and saves: both changes survive, and the
// other program sees the import at its next search.
TEST_F(AbtoolTest, ReimportUpdatesTheRecordAndKeepsAnotherProgramsChange) {
  Write(Path("ann.vcf"), kAnn);
  ASSERT_EQ(Abtool({"--book", Book(), "import", Path("ann.vcf")}).out,
            "imported 1, updated 0, groups 0, skipped 0\n");
  // This host stays open through the whole import, so its search result and its copy of the person
  // are older than what abtool saves.
  Child host({"--book", Book()});
  host.Send("$ab:=KOV_AB_GetABRef");
  host.Send("$r:=KOV_AB_Search($ab;0;\"Side\";0)");
  host.Send("LOG EVENT(Into system standard outputs;String(KOV_AB_GetRowCount($r)))");
  ASSERT_EQ(host.ReadLine(), "1");

  // abtool reads the card (the book as it is now), then the host saves a job title.
  Child tool({"--book", Book(), "import", "-"}, abtest::AbtoolPath());
  std::string changed = kAnn;
  changed.replace(changed.find("+1 555 0100"), 11, "+1 555 0199");
  changed.erase(changed.find("NOTE:first note\r\n"), 17);
  tool.Send(changed);
  // Gives abtool time to start and take in the card. Its standard input is still open, so it
  // cannot have reached the end of the cards yet.
  usleep(300 * 1000);
  host.Send("$uid:=\"\"");
  host.Send("KOV_AB_GetValue($r;0;35;$uid)");
  host.Send("$p:=KOV_AB_GetRecRefFromUID($ab;$uid)");
  host.Send("KOV_AB_SetJobTitle($p;\"from abhost\")");
  host.Send("KOV_AB_Save($ab)");
  host.Send("LOG EVENT(Into system standard outputs;\"saved\")");
  // Waiting for this line puts the host's save before the import's: abtool gets the end of its
  // input only from Finish below.
  ASSERT_EQ(host.ReadLine(), "saved");
  Outcome imported = tool.Finish();
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out, "imported 0, updated 1, groups 0, skipped 0\n");

  // The host's next search reads in the new phone and the note's removal.
  host.Send("$r:=KOV_AB_Search($ab;0;\"Side\";0)");
  host.Send("$job:=\"\"");
  host.Send("$note:=\"\"");
  host.Send("KOV_AB_GetValue($r;0;3;$job)");
  host.Send("KOV_AB_GetValue($r;0;13;$note)");
  host.Send(
      "LOG EVENT(Into system standard "
      "outputs;String(KOV_AB_GetRowCount($r))+\"|\"+$job+\"|\"+$note)");
  // One row, the job title set by abhost, and nothing after the last bar because the import
  // removed the note.
  EXPECT_EQ(host.ReadLine(), "1|from abhost|");
  host.Finish();
  std::string card = Abtool({"--book", Book(), "export"}).out;
  EXPECT_NE(card.find("+1 555 0199"), std::string::npos) << card;
  EXPECT_EQ(card.find("+1 555 0100"), std::string::npos) << card;
  EXPECT_EQ(card.find("first note"), std::string::npos) << card;
  EXPECT_NE(card.find("TITLE:from abhost"), std::string::npos) << card;
}

// A save that fails (another program holds the book's write lock past the wait) changes
// nothing, and says so.
TEST_F(AbtoolTest, FailedSaveChangesNothingAndSaysSo) {
  // The book has to hold Ann before the lock is taken, so that there is something the failed
  // import could have changed.
  Write(Path("ann.vcf"), kAnn);
  ASSERT_EQ(Abtool({"--book", Book(), "import", Path("ann.vcf")}).status, 0);
  std::string before = Abtool({"--book", Book(), "export"}).out;
  std::string changed = kAnn;
  // Both the formatted name and the name parts change, under the same UID, so this card is an
  // update. The second card has no UID and would be a new person; neither may get through.
  changed.replace(changed.find("Ann Side"), 8, "Ann Other");
  changed.replace(changed.find("Side;Ann"), 8, "Other;Ann");
  Write(Path("change.vcf"), changed + "BEGIN:VCARD\r\nVERSION:3.0\r\nN:New;Bo;;;\r\nEND:VCARD\r\n");

  sqlite3* locker = nullptr;
  ASSERT_EQ(sqlite3_open(Book().c_str(), &locker), SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock without writing anything. Others can still read the book,
  // so the import gets as far as its save and fails there.
  ASSERT_EQ(sqlite3_exec(locker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  Outcome failed = Abtool({"--book", Book(), "import", Path("change.vcf")});
  // The lock goes before the checks, and as nothing was written under it, any difference in the
  // export would come from the import.
  sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(locker);
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("could not save the book"), std::string::npos) << failed.err;
  EXPECT_NE(failed.err.find("nothing was imported"), std::string::npos) << failed.err;
  // A count on standard output would claim success for cards that were never stored.
  EXPECT_EQ(failed.out.find("imported 1"), std::string::npos) << failed.out;
  EXPECT_EQ(Abtool({"--book", Book(), "export"}).out, before);
}

// Whatever the bytes, no crash: each fuzz input and each broken kind of card is read, the
// good cards are imported, and each bad one is reported with its place and why.
TEST_F(AbtoolTest, BadInputIsSkippedWithItsPlaceAndGoodCardsAreImported) {
  Write(
      Path("mixed.vcf"),
      std::string("not a card at all\r\n\r\n"  // line 1
                  "BEGIN:VCARD\r\nVERSION:4.0\r\nKIND:location\r\nFN:Room 1\r\nEND:VCARD\r\n"  // 3
                  "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Good;One;;;\r\nEND:VCARD\r\n") +  // line 8
          std::string("\x00\xff\xfe garbage\r\n", 13) +                              // line 12
          "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Good;Two;;;\r\nEND:VCARD\r\n");
  Outcome mixed = Abtool({"--book", Book(), "import", Path("mixed.vcf")});
  EXPECT_EQ(mixed.status, 1);
  EXPECT_EQ(mixed.out, "imported 2, updated 0, groups 0, skipped 3\n");
  std::string file = Path("mixed.vcf");
  EXPECT_NE(mixed.err.find(file + ":1: skipped: no card"), std::string::npos) << mixed.err;
  EXPECT_NE(mixed.err.find(file + ":3: card 1: skipped: not a person (KIND:location)"),
            std::string::npos)
      << mixed.err;
  EXPECT_NE(mixed.err.find(file + ":12: skipped: no card"), std::string::npos) << mixed.err;

  Write(Path("binary.vcf"), std::string("\x7f"
                                        "ELF\x02\x01\x01\x00\x00\x00",
                                        10) +
                                std::string(5000, '\x01'));
  Outcome binary = Abtool({"--book", Book(), "import", Path("binary.vcf"), Path("missing.vcf")});
  EXPECT_EQ(binary.status, 1);
  EXPECT_NE(binary.err.find("missing.vcf: cannot open"), std::string::npos) << binary.err;
  EXPECT_EQ(binary.out, "imported 0, updated 0, groups 0, skipped 1\n");

  // A first file that cannot be read stops nothing after it.
  fs::create_directories(Path("folder.vcf"));
  Write(Path("good.vcf"), "BEGIN:VCARD\r\nVERSION:3.0\r\nN:After;Bo;;;\r\nEND:VCARD\r\n");
  for (const char* first : {"absent.vcf", "folder.vcf"}) {
    const std::string book = Book(std::string("first-") + first + ".sqlite");
    Outcome o = Abtool({"--book", book, "import", Path(first), Path("good.vcf")});
    EXPECT_EQ(o.status, 1) << first;
    EXPECT_EQ(o.out, "imported 1, updated 0, groups 0, skipped 0\n") << first;
    EXPECT_NE(o.err.find(Path(first) + ": cannot"), std::string::npos) << o.err;
    EXPECT_NE(Abtool({"--book", book, "export"}).out.find("N:After;Bo"), std::string::npos);
  }

  std::vector<std::string> args = {"--book", Book("fuzz.sqlite"), "import"};
  for (const char* corpus : {"vcard_reader", "vcard_person"}) {
    for (const auto& entry :
         fs::directory_iterator(abtest::SourceDir() + "/tests/fuzz/corpus/" + corpus)) {
      args.push_back(entry.path().string());
    }
  }
  Outcome fuzz = Abtool(args);
  ASSERT_TRUE(fuzz.status == 0 || fuzz.status == 1) << fuzz.err;
  ASSERT_EQ(fuzz.out.rfind("imported ", 0), 0u) << fuzz.out;
  Outcome check = Abtool({"--book", Book("fuzz.sqlite"), "check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// The backup is one file holding the book as the last save left it, what is still in the
// WAL of a program that keeps the book open included; it is never written over without
// --force.
TEST_F(AbtoolTest, BackupHoldsTheLastSaveWhileAnotherProgramKeepsTheBookOpen) {
  Write(Path("ann.vcf"), kAnn);
  ASSERT_EQ(Abtool({"--book", Book(), "import", Path("ann.vcf")}).status, 0);
  Child host({"--book", Book()});
  host.Send("$ab:=KOV_AB_GetABRef");
  host.Send("$p:=KOV_AB_CreatePerson");
  host.Send("KOV_AB_SetLastName($p;\"Walled\")");
  host.Send("KOV_AB_AddPerson($ab;$p)");
  host.Send("KOV_AB_Save($ab)");
  host.Send("LOG EVENT(Into system standard outputs;\"saved\")");
  ASSERT_EQ(host.ReadLine(), "saved");
  // The test needs a WAL beside the book: it is there because the host still has the book open.
  ASSERT_TRUE(fs::exists(Book() + "-wal"));

  // A WAL left beside the target by another database would be read into the copy.
  {
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(Path("other.sqlite").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other,
                           "PRAGMA journal_mode=WAL; CREATE TABLE records(x); "
                           "INSERT INTO records VALUES (1)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Copied while the other database is open, since SQLite removes the WAL when the last
    // connection closes.
    fs::copy_file(Path("other.sqlite-wal"), Path("copy.sqlite-wal"));
    sqlite3_close(other);
  }
  Outcome backup = Abtool({"--book", Book(), "backup", Path("copy.sqlite")});
  ASSERT_EQ(backup.status, 0) << backup.err;
  struct stat info {};
  ASSERT_EQ(stat(Path("copy.sqlite").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The foreign WAL put there above must be gone, or the next program to open the copy would find
  // it.
  EXPECT_FALSE(fs::exists(Path("copy.sqlite-wal")));
  // Even --force must not let a book be replaced by its own backup.
  EXPECT_EQ(Abtool({"--book", Book(), "backup", "--force", Book()}).status, 1) << "onto itself";
  std::string book_export = Abtool({"--book", Book(), "export"}).out;
  EXPECT_NE(book_export.find("Walled"), std::string::npos);
  // The name saved by the open host is in the book's export, and the copy has to give the same
  // bytes.
  EXPECT_EQ(Abtool({"--book", Path("copy.sqlite"), "export"}).out, book_export);
  EXPECT_EQ(Abtool({"--book", Path("copy.sqlite"), "check"}).status, 0);

  // A further save makes the book differ from the copy, so that the next steps can tell an
  // untouched backup from a replaced one.
  host.Send("KOV_AB_SetLastName($p;\"Later\")");
  host.Send("KOV_AB_Save($ab)");
  host.Send("LOG EVENT(Into system standard outputs;\"saved\")");
  ASSERT_EQ(host.ReadLine(), "saved");
  Outcome refused = Abtool({"--book", Book(), "backup", Path("copy.sqlite")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("exists (replace it with --force)"), std::string::npos) << refused.err;
  // The refusal must leave the old backup as it was, still without the later name.
  EXPECT_EQ(Abtool({"--book", Path("copy.sqlite"), "export"}).out, book_export);
  EXPECT_EQ(Abtool({"--book", Book(), "backup", "--force", Path("copy.sqlite")}).status, 0);
  EXPECT_NE(Abtool({"--book", Path("copy.sqlite"), "export"}).out.find("Later"), std::string::npos);
  host.Finish();

  Outcome missing = Abtool({"--book", Path("none.sqlite"), "backup", Path("x.sqlite")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no book at"), std::string::npos);
  // Neither the mistyped book nor the target may come into being as an empty file.
  EXPECT_FALSE(fs::exists(Path("none.sqlite")));
  EXPECT_FALSE(fs::exists(Path("x.sqlite")));
}

// A book of several MB (more than one piece of the backup's writes; an import big enough
// for the save's larger page cache): the backup is the same book, and so is the import.
TEST_F(AbtoolTest, LargeBookImportedAndBackedUpWhole) {
  std::string cards;
  // The notes alone come to 20000 * 600 = 12,000,000 bytes, a little under the 12,582,912 that the
  // size check below asks for; names, identifiers and overhead make up the rest. A shorter note or
  // fewer cards may fail that check.
  const std::string note(600, 'n');
  for (int i = 0; i < 20000; ++i) {
    char uid[40];
    // The unsigned product wraps at 32 bits and scatters the identifiers, so they do not arrive in
    // sorted order: 0 gives 00000000 and 1 gives 9e3779b1. The last part holds the index itself
    // and keeps them distinct. The text is 36 characters long and fits the buffer with its closing
    // zero.
    std::snprintf(uid, sizeof uid, "%08x-0000-4000-8000-%012d", i * 2654435761u, i);
    cards += "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + std::string(uid) + "\r\nN:Person" +
             std::to_string(i) + ";Ann;;;\r\nFN:Ann Person" + std::to_string(i) +
             "\r\nNOTE:" + note + "\r\nEND:VCARD\r\n";
  }
  Write(Path("many.vcf"), cards);
  Outcome imported = Abtool({"--book", Book(), "import", Path("many.vcf")});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out, "imported 20000, updated 0, groups 0, skipped 0\n");
  // Makes sure the book is larger than three pieces of 4 MiB; a smaller one would not test what
  // the test is for.
  ASSERT_GT(fs::file_size(Book()), 3 * (4u << 20));
  ASSERT_EQ(Abtool({"--book", Book(), "backup", Path("copy.sqlite")}).status, 0);
  EXPECT_EQ(fs::file_size(Path("copy.sqlite")), fs::file_size(Book()));
  EXPECT_EQ(Abtool({"--book", Path("copy.sqlite"), "check"}).status, 0);
  std::string book_export = Abtool({"--book", Book(), "export"}).out;
  EXPECT_EQ(Abtool({"--book", Path("copy.sqlite"), "export"}).out, book_export);
  ASSERT_EQ(Abtool({"--book", Book("again.sqlite"), "import", Path("many.vcf")}).status, 0);
  // A second import of the same cards into another empty book has to export to the same bytes.
  EXPECT_EQ(Abtool({"--book", Book("again.sqlite"), "export"}).out, book_export);
}

// A large import is written as it is read, in one save: cards that update records made
// before a part was written, and a group whose members came in earlier parts, end as the
// last card left them, and the file holds one save.
TEST_F(AbtoolTest, LargeImportIsOneSaveWhateverCardsComeLater) {
  auto card = [](int i, const std::string& note) {
    char uid[40];
    std::snprintf(uid, sizeof uid, "%08x-0000-4000-8000-%012d", i * 2654435761u, i);
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + std::string(uid) + "\r\nN:Person" +
           std::to_string(i) + ";Ann;;;\r\nFN:Ann Person" + std::to_string(i) + "\r\nNOTE:" + note +
           "\r\nEND:VCARD\r\n";
  };
  std::string cards;
  for (int i = 0; i < 21000; ++i) cards += card(i, "first");
  for (int i = 0; i < 1000; ++i) cards += card(i * 20, "second");
  char first[40], last[40];
  std::snprintf(first, sizeof first, "%08x-0000-4000-8000-%012d", 5 * 2654435761u, 5);
  std::snprintf(last, sizeof last, "%08x-0000-4000-8000-%012d", 20500 * 2654435761u, 20500);
  cards += "BEGIN:VCARD\r\nVERSION:4.0\r\nKIND:group\r\nFN:Team\r\nMEMBER:urn:uuid:" +
           std::string(first) + "\r\nMEMBER:urn:uuid:" + std::string(last) + "\r\nEND:VCARD\r\n";
  Write(Path("many.vcf"), cards);
  Outcome imported = Abtool({"--book", Book(), "import", Path("many.vcf")});
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out, "imported 21000, updated 1000, groups 1, skipped 0\n");
  Outcome exported = Abtool({"--book", Book(), "export"});
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = exported.out.find(text); at != std::string::npos;
         at = exported.out.find(text, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count("NOTE:second"), 1000u);
  EXPECT_EQ(count("NOTE:first"), 20000u);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(Book().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  for (auto [sql, expected] : {std::pair{"SELECT value FROM meta WHERE key = 'seq'", 1},
                               std::pair{"SELECT count(DISTINCT seq) FROM records", 1},
                               std::pair{"SELECT count(*) FROM records", 21001},
                               std::pair{"SELECT count(*) FROM memberships", 2}}) {
    sqlite3_stmt* select = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &select, nullptr), SQLITE_OK) << sql;
    ASSERT_EQ(sqlite3_step(select), SQLITE_ROW) << sql;
    EXPECT_EQ(sqlite3_column_int(select, 0), expected) << sql;
    sqlite3_finalize(select);
  }
  sqlite3_close(db);
}

// Each kind of damage gives its line and exit 1; the check writes nothing.
TEST_F(AbtoolTest, CheckNamesEachDamageAndWritesNothing) {
  Write(Path("cards.vcf"),
        std::string(kAnn) +
            "BEGIN:VCARD\r\nVERSION:3.0\r\nX-ADDRESSBOOKSERVER-KIND:group\r\nFN:G\r\n"
            "UID:aaaaaaaa-0000-4000-8000-000000000001\r\nX-ADDRESSBOOKSERVER-MEMBER:urn:uuid:ann-"
            "1\r\n"
            "X-ADDRESSBOOKSERVER-MEMBER:urn:uuid:aaaaaaaa-0000-4000-8000-000000000002\r\nEND:"
            "VCARD\r\n"
            "BEGIN:VCARD\r\nVERSION:3.0\r\nX-ADDRESSBOOKSERVER-KIND:group\r\nFN:H\r\n"
            "UID:aaaaaaaa-0000-4000-8000-000000000002\r\nEND:VCARD\r\n");
  ASSERT_EQ(Abtool({"--book", Book("healthy.sqlite"), "import", Path("cards.vcf")}).status, 0);
  Outcome healthy = Abtool({"--book", Book("healthy.sqlite"), "check"});
  EXPECT_EQ(healthy.status, 0) << healthy.out;
  EXPECT_NE(healthy.out.find("healthy"), std::string::npos);

  const char* g = "AAAAAAAA-0000-4000-8000-000000000001:ABGroup";
  const char* h = "AAAAAAAA-0000-4000-8000-000000000002:ABGroup";
  struct Case {
    std::string damage;  // SQL
    const char* says;
  } cases[] = {
      {"UPDATE records SET props = x'01ff' WHERE kind = 1", "properties do not decode"},
      {"UPDATE records SET props = x'01020205' WHERE kind = 1", "does not decode"},
      {"UPDATE records SET kind = 7 WHERE kind = 1", "unknown kind 7"},
      {"UPDATE records SET uid = '' WHERE kind = 1", "empty identifier"},
      {"UPDATE records SET uid = 'nonsense' WHERE kind = 1", "malformed identifier"},
      {"INSERT INTO memberships(group_uid, member_uid) VALUES ('" + std::string(g) +
           "', 'gone:ABPerson')",
       "holds a missing record"},
      {"INSERT INTO memberships(group_uid, member_uid) VALUES ('" + std::string(h) + "', '" + g +
           "')",
       "in a cycle"},
      {"UPDATE meta SET value = 0 WHERE key = 'seq'", "save counter (0) is below the stamp"},
      {"PRAGMA user_version = 9", "newer schema (version 9"},
      {"PRAGMA application_id = 5", "no address book"},
  };
  for (const Case& c : cases) {
    for (const char* suffix : {"", "-wal"}) {
      fs::remove(Book("damaged.sqlite") + suffix);
      if (fs::exists(Book("healthy.sqlite") + suffix)) {
        fs::copy_file(Book("healthy.sqlite") + suffix, Book("damaged.sqlite") + suffix);
      }
    }
    Sql(Book("damaged.sqlite"), c.damage);
    std::string bytes = Read(Book("damaged.sqlite"));
    Outcome o = Abtool({"--book", Book("damaged.sqlite"), "check"});
    EXPECT_EQ(o.status, 1) << c.damage << "\n" << o.out << o.err;
    EXPECT_NE(o.out.find(c.says), std::string::npos) << c.damage << "\n" << o.out << o.err;
    EXPECT_EQ(Read(Book("damaged.sqlite")), bytes) << "the check wrote to the book";
    EXPECT_FALSE(fs::exists(Book("damaged.sqlite") + "-shm")) << "the check left its index";
  }
}

// A progress bar on a terminal for an import of some thousands of cards, and none of it
// when standard error is no terminal.
TEST_F(AbtoolTest, ProgressBarOnlyOnATerminal) {
  std::string cards;
  for (int i = 0; i < 3000; ++i) {
    cards += "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Many;N" + std::to_string(i) + ";;;\r\nEND:VCARD\r\n";
  }
  Write(Path("many.vcf"), cards);
  Outcome piped = Abtool({"--book", Book("piped.sqlite"), "import", Path("many.vcf")});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.err, "");

  testutil::ChildOptions on_terminal;
  on_terminal.args = {"--book", Book("tty.sqlite"), "import", Path("many.vcf")};
  on_terminal.terminal = true;
  testutil::ChildResult run = testutil::RunChild(abtest::AbtoolPath(), on_terminal, "", 60000);
  const std::string& seen = run.out;
  EXPECT_TRUE(run.exited(0)) << seen;
  EXPECT_NE(seen.find("\rimport ["), std::string::npos) << seen;
  EXPECT_NE(seen.find("imported 3000, updated 0, groups 0, skipped 0"), std::string::npos) << seen;
}

// Starts abtool as `uid` (with no supplementary groups), its output into files of `folder`,
// which that user may write; null when it did not start.
std::unique_ptr<testutil::ChildProcess> StartAbtoolAs(uid_t uid, const std::string& folder,
                                                      const std::vector<std::string>& args) {
  testutil::ChildOptions options;
  options.args = args;
  options.user = static_cast<int>(uid);
  options.group = static_cast<int>(uid);
  options.pipes = false;
  options.output_file = folder + "/stdout";
  options.error_file = folder + "/stderr";
  auto child = std::make_unique<testutil::ChildProcess>();
  if (!child->Start(abtest::AbtoolPath(), options)) return nullptr;
  return child;
}

// The outcome of a run StartAbtoolAs began.
Outcome WaitForAbtoolAs(std::unique_ptr<testutil::ChildProcess> child, const std::string& folder) {
  Outcome outcome;
  if (!child) return outcome;
  outcome.status = child->Wait(120000).status;
  outcome.out = Read(folder + "/stdout");
  outcome.err = Read(folder + "/stderr");
  fs::remove(folder + "/stdout");
  fs::remove(folder + "/stderr");
  return outcome;
}

Outcome AbtoolAs(uid_t uid, const std::string& folder, const std::vector<std::string>& args) {
  return WaitForAbtoolAs(StartAbtoolAs(uid, folder, args), folder);
}

// Reads a FIFO of the test's folder whole on a thread of its own, as another program would.
// It holds the FIFO open from the start, so that it ends even when the FIFO is replaced.
class FifoReader {
 public:
  explicit FifoReader(const std::string& path, bool make = true) {
    if (make) {
      EXPECT_EQ(mkfifo(path.c_str(), 0640), 0);
    }
    fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // waits for no writer
    EXPECT_GE(fd_, 0);
    thread_ = std::thread([this] {
      char buffer[65536];
      for (;;) {
        struct pollfd ready = {fd_, POLLIN, 0};
        int events = poll(&ready, 1, 50);
        ssize_t n = events > 0 ? read(fd_, buffer, sizeof buffer) : 0;
        if (n > 0) read_.append(buffer, static_cast<size_t>(n));
        // The writer came and went (end of file), or it never will.
        if ((events > 0 && n == 0) || (events == 0 && stop_)) break;
      }
    });
  }
  ~FifoReader() {
    if (thread_.joinable()) Finish();
  }
  // What was read, once the writer is done with it.
  std::string Finish() {
    stop_ = true;
    thread_.join();
    close(fd_);
    return read_;
  }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::string read_;
  std::thread thread_;
};

// Once abtool's import ends, and no other program has the book open, only the book's file
// (and the journal of what the import changed) is left: its WAL is copied in, and SQLite
// removes the WAL and its index.
TEST_F(AbtoolTest, OnlyTheBookIsLeftOnceAnImportEnds) {
  Write(Path("ann.vcf"), kAnn);
  ASSERT_EQ(Abtool({"--book", Book(), "import", Path("ann.vcf")}).status, 0);
  EXPECT_EQ(Names(dir_),
            (std::vector<std::string>{"ann.vcf", "book.sqlite", "book.sqlite.journal"}));
  EXPECT_NE(Abtool({"--book", Book(), "export"}).out.find("FN:Ann Side"), std::string::npos);
}

// Read-only commands on a missing path: an error naming it, and no book or folder made.
TEST_F(AbtoolTest, ReadOnlyCommandsNeverMakeABookOrAFolder) {
  const std::string book = Path("none/deeper/book.sqlite");
  for (const std::vector<std::string>& command : {std::vector<std::string>{"check"},
                                                  {"export"},
                                                  {"export", Path("out.vcf")},
                                                  {"backup", Path("copy.sqlite")}}) {
    std::vector<std::string> args = {"--book", book};
    args.insert(args.end(), command.begin(), command.end());
    Outcome o = Abtool(args);
    EXPECT_EQ(o.status, 1) << command[0];
    EXPECT_NE(o.err.find("no book at " + book), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "") << command[0];
  }
  EXPECT_EQ(Names(dir_), std::vector<std::string>{}) << "a read-only command made a file";
}

// A book the user may only read (mode 0400 in a folder of another user, with and without a
// program holding it open): check, export and backup work, and leave nothing beside it.
TEST_F(AbtoolTest, ReadOnlyCommandsWorkOnABookTheUserMayOnlyRead) {
  constexpr uid_t kNobody = 65534;
  const bool root = geteuid() == 0;
  fs::create_directories(Path("books"));
  fs::create_directories(Path("out"));
  const std::string book = Path("books/book.sqlite");
  BookOfAnn(book);
  fs::permissions(Path("out"), fs::perms::all);
  // The test folders are this user's; another may pass through them.
  fs::permissions(abtest::TempDir(), fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_exec);
  if (root) {
    ASSERT_EQ(chown(book.c_str(), kNobody, kNobody), 0);
  }
  fs::permissions(book, fs::perms::owner_read);
  fs::permissions(Path("books"), fs::perms::owner_read | fs::perms::owner_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  const std::string bytes = Read(book);
  auto run = [&](const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--book", book};
    all.insert(all.end(), args.begin(), args.end());
    return root ? AbtoolAs(kNobody, Path("out"), all) : Abtool(all);
  };
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held open by another program" : "no program has it open");
    std::unique_ptr<Child> host;
    if (held) {
      // The book's owner has it open: a -wal and a -shm are beside it, readable by the reader.
      fs::permissions(book, fs::perms::owner_read | fs::perms::others_read);
      host = std::make_unique<Child>(std::vector<std::string>{"--book", book});
      host->Send("$ab:=KOV_AB_GetABRef");
      host->Send("$r:=KOV_AB_Search($ab;0;\"Side\";0)");
      host->Send("LOG EVENT(Into system standard outputs;String(KOV_AB_GetRowCount($r)))");
      ASSERT_EQ(host->ReadLine(), "1");
      ASSERT_TRUE(fs::exists(book + "-shm"));
      fs::permissions(book + "-shm",
                      fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    }
    std::vector<std::string> beside = Names(Path("books"));
    Outcome check = run({"check"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_NE(check.out.find("healthy"), std::string::npos) << check.out;
    Outcome exported = run({"export", Path("out/ann.vcf")});
    EXPECT_EQ(exported.status, 0) << exported.err;
    EXPECT_NE(Read(Path("out/ann.vcf")).find("FN:Ann Side"), std::string::npos);
    fs::remove(Path("out/copy.sqlite"));
    Outcome backup = run({"backup", Path("out/copy.sqlite")});
    EXPECT_EQ(backup.status, 0) << backup.err;
    EXPECT_NE(Abtool({"--book", Path("out/copy.sqlite"), "export"}).out.find("FN:Ann Side"),
              std::string::npos);
    EXPECT_EQ(Names(Path("books")), beside) << "a file was left beside the book";
    EXPECT_EQ(Read(book), bytes);
    if (host) host->Finish();
  }
}

// A book the user may only read, with no program holding it open, is read as a file that
// nobody writes: a program that saves it meanwhile is not missed. The export waits at its
// FIFO, once it has read the book, while another program saves; then it fails and says so.
TEST_F(AbtoolTest, ASaveWhileAReadOnlyBookIsReadIsNotMissed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a second user to read the book";
  constexpr uid_t kNobody = 65534;
  fs::create_directories(Path("books"));
  fs::create_directories(Path("out"));
  const std::string book = Path("books/book.sqlite");
  BookOfAnn(book);
  fs::permissions(Path("out"), fs::perms::all);
  fs::permissions(abtest::TempDir(), fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(book, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  ASSERT_EQ(mkfifo(Path("out/fifo").c_str(), 0666), 0);
  ASSERT_EQ(chmod(Path("out/fifo").c_str(), 0666), 0);
  std::unique_ptr<testutil::ChildProcess> child =
      StartAbtoolAs(kNobody, Path("out"), {"--book", book, "export", Path("out/fifo")});
  ASSERT_TRUE(child);
  const pid_t pid = child->pid();
  // Its book read, it waits for the FIFO's reader.
  bool waiting = false;
  for (int i = 0; i < 1000 && !waiting; ++i) {
    waiting = Read("/proc/" + std::to_string(pid) + "/wchan") == "wait_for_partner";
    if (!waiting) usleep(10 * 1000);
  }
  EXPECT_TRUE(waiting) << "the export never came to its FIFO";
  Write(Path("bo.vcf"), "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Later;Bo;;;\r\nEND:VCARD\r\n");
  ASSERT_EQ(Abtool({"--book", book, "import", Path("bo.vcf")}).status, 0);
  FifoReader reader(Path("out/fifo"), false);
  Outcome o = WaitForAbtoolAs(std::move(child), Path("out"));
  reader.Finish();
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_NE(o.err.find("was saved by another program while it was read"), std::string::npos)
      << o.err;
}

// Export of a book it cannot read whole exits 1 and names the damage as check does, writing
// no file; with --salvage it writes what it can still read, counts it, and still exits 1.
TEST_F(AbtoolTest, ExportOfADamagedOrForeignBookFailsAndNamesTheDamage) {
  const std::string good = Book("good.sqlite");
  std::string cards;
  for (int i = 0; i < 400; ++i) {
    cards += "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Person" + std::to_string(i) +
             ";Ann;;;\r\nNOTE:" + std::string(300, 'n') + "\r\nEND:VCARD\r\n";
  }
  Write(Path("many.vcf"), cards);
  ASSERT_EQ(Abtool({"--book", good, "import", Path("many.vcf")}).status, 0);
  const std::string whole = Read(good);
  // The page size, as the file's header gives it (1 for 65536).
  const size_t page_size =
      (static_cast<unsigned char>(whole[16]) << 8 | static_cast<unsigned char>(whole[17])) == 1
          ? 65536
          : (static_cast<unsigned char>(whole[16]) << 8 | static_cast<unsigned char>(whole[17]));
  ASSERT_GE(page_size, 512u);
  ASSERT_EQ(whole.size() % page_size, 0u);
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> make;
    const char* says;
  } cases[] = {
      {"a text file", [](const std::string& p) { Write(p, "BEGIN:VCARD\r\nEND:VCARD\r\n"); },
       "not an SQLite file"},
      {"a foreign SQLite file",
       [](const std::string& p) { Sql(p, "CREATE TABLE t(x); INSERT INTO t VALUES(1)"); },
       "no address book"},
      {"a book cut inside a page",
       [&](const std::string& p) { Write(p, whole.substr(0, whole.size() - 1000)); },
       "cut short: its"},
      {"a book cut by whole pages",
       [&](const std::string& p) { Write(p, whole.substr(0, whole.size() - 3 * page_size)); },
       "cut short: its header counts"},
      {"a damaged header",
       [&](const std::string& p) {
         std::string bytes = whole;
         bytes[16] = 0, bytes[17] = 3;
         Write(p, bytes);
       },
       "no page size"},
      {"a directory", [](const std::string& p) { fs::create_directories(p); }, "is a directory"},
      {"a record that does not decode",
       [&](const std::string& p) {
         Write(p, whole);
         Sql(p, "UPDATE records SET props = x'01ff' WHERE id = 200");
       },
       "not decode"},
      {"a newer schema",
       [&](const std::string& p) {
         Write(p, whole);
         Sql(p, "PRAGMA user_version = 9");
       },
       "newer schema"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string book = Book(std::string("damaged-") + std::to_string(&c - cases));
    c.make(book);
    Outcome o = Abtool({"--book", book, "export", Path("out.vcf")});
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(fs::exists(Path("out.vcf")));
    Outcome check = Abtool({"--book", book, "check"});
    EXPECT_EQ(check.status, 1);
    EXPECT_NE((check.out + check.err).find(c.says), std::string::npos) << check.out << check.err;
  }

  // Cut by whole pages, or inside its last page: the pages before the cut still read.
  const std::string by_pages = Book("damaged-3");
  Outcome pages = Abtool({"--book", by_pages, "export", "--salvage", Path("pages.vcf")});
  EXPECT_EQ(pages.status, 1) << pages.err;
  EXPECT_NE(Read(Path("pages.vcf")).find("N:Person1;Ann"), std::string::npos) << pages.err;
  const std::string cut = Book("damaged-2");
  Outcome salvaged = Abtool({"--book", cut, "export", "--salvage", Path("out.vcf")});
  EXPECT_EQ(salvaged.status, 1) << salvaged.err;
  EXPECT_NE(salvaged.out.find(" persons, 0 groups of a damaged book"), std::string::npos)
      << salvaged.out;
  EXPECT_NE(salvaged.err.find("cut short"), std::string::npos) << salvaged.err;
  std::string written = Read(Path("out.vcf"));
  size_t count = 0;
  for (size_t at = 0; (at = written.find("BEGIN:VCARD", at)) != std::string::npos; ++at) ++count;
  EXPECT_GT(count, 0u);
  EXPECT_NE(salvaged.out.find("exported " + std::to_string(count) + " persons"), std::string::npos)
      << salvaged.out;
}

// export FILE and backup --force FILE write into what FILE names: a FIFO as a stream (it
// stays a FIFO), a symbolic link's target (the link stays), a regular file replaced with its
// mode kept, a new name made 0600; standard output through /proc as /dev/stdout names it.
// Nothing else is left.
TEST_F(AbtoolTest, ExportAndBackupWriteIntoWhatThePathNames) {
  BookOfAnn(Book());
  const std::string exported = Abtool({"--book", Book(), "export"}).out;
  ASSERT_NE(exported.find("FN:Ann Side"), std::string::npos);
  fs::create_directories(Path("out"));
  auto is_export = [&](const std::string& bytes) { return bytes == exported; };
  auto is_backup = [](const std::string& bytes) {
    return bytes.rfind(std::string("SQLite format 3\0", 16), 0) == 0 && bytes.size() % 4096 == 0;
  };
  struct Command {
    std::vector<std::string> args;
    std::function<bool(const std::string&)> wrote;
  } commands[] = {{{"export"}, is_export}, {{"backup", "--force"}, is_backup}};
  for (const Command& command : commands) {
    SCOPED_TRACE(command.args[0]);
    auto run = [&](const std::string& target) {
      std::vector<std::string> args = {"--book", Book()};
      args.insert(args.end(), command.args.begin(), command.args.end());
      args.push_back(target);
      return Abtool(args);
    };
    fs::remove_all(Path("out"));
    fs::create_directories(Path("out"));
    {
      FifoReader reader(Path("out/fifo"));
      Outcome o = run(Path("out/fifo"));
      std::string read = reader.Finish();
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_TRUE(command.wrote(read)) << read.size() << " bytes";
      EXPECT_TRUE(fs::is_fifo(Path("out/fifo"))) << "the FIFO was replaced";
      EXPECT_EQ(fs::status(Path("out/fifo")).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
    Write(Path("out/target.vcf"), "old\n");
    fs::permissions(Path("out/target.vcf"),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    fs::create_symlink("target.vcf", Path("out/link.vcf"));
    fs::create_symlink("made.vcf", Path("out/dangling.vcf"));
    Write(Path("out/plain.vcf"), "old\n");
    fs::permissions(Path("out/plain.vcf"),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    struct Target {
      const char* written;  // the name given
      const char* holds;    // what holds the new content afterwards
      fs::perms mode;
    } targets[] = {
        {"link.vcf", "target.vcf",
         fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read},
        {"dangling.vcf", "made.vcf", fs::perms::owner_read | fs::perms::owner_write},
        {"plain.vcf", "plain.vcf",
         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read},
        {"new.vcf", "new.vcf", fs::perms::owner_read | fs::perms::owner_write},
    };
    for (const Target& t : targets) {
      SCOPED_TRACE(t.written);
      Outcome o = run(Path("out/") + t.written);
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_TRUE(command.wrote(Read(Path("out/") + t.holds)));
      EXPECT_EQ(fs::status(Path("out/") + t.holds).permissions() & fs::perms::all, t.mode);
    }
    EXPECT_TRUE(fs::is_symlink(Path("out/link.vcf")));
    EXPECT_TRUE(fs::is_symlink(Path("out/dangling.vcf")));
    EXPECT_EQ(Names(Path("out")),
              (std::vector<std::string>{"dangling.vcf", "fifo", "link.vcf", "made.vcf", "new.vcf",
                                        "plain.vcf", "target.vcf"}));
    Outcome itself = run(Book());
    EXPECT_EQ(itself.status, 1);
    EXPECT_NE(itself.err.find("is the book itself"), std::string::npos) << itself.err;
    // What /dev/stdout is, by a link of the test's own (a fault would replace only the link).
    fs::create_symlink("/proc/self/fd/1", Path("out/stdout"));
    Outcome to_stdout = run(Path("out/stdout"));
    EXPECT_TRUE(fs::is_symlink(Path("out/stdout")));
    EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
    EXPECT_TRUE(command.wrote(to_stdout.out)) << to_stdout.out.size() << " bytes";
  }
}

// Starts abtool with `args`, its output into files of `folder`.
bool StartAbtool(testutil::ChildProcess* child, const std::string& folder,
                 const std::vector<std::string>& args) {
  testutil::ChildOptions options;
  options.args = args;
  options.pipes = false;
  options.output_file = folder + "/stdout";
  options.error_file = folder + "/stderr";
  return child->Start(abtest::AbtoolPath(), options);
}

// An export or backup killed at any moment leaves the file it replaces as it was (or whole
// and new) and nothing beside it; a later run removes what a killed run of a file system
// without files of no name left (NAME.tmp-PID-XXXXXX of a process that is gone).
TEST_F(AbtoolTest, AKilledExportOrBackupLeavesNothingBehind) {
  std::string cards;
  for (int i = 0; i < 20000; ++i) {
    cards += "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Person" + std::to_string(i) +
             ";Ann;;;\r\nNOTE:" + std::string(600, 'n') + "\r\nEND:VCARD\r\n";
  }
  Write(Path("many.vcf"), cards);
  ASSERT_EQ(Abtool({"--book", Book(), "import", Path("many.vcf")}).status, 0);
  fs::create_directories(Path("out"));
  fs::create_directories(Path("logs"));
  struct Case {
    std::vector<std::string> args;
    std::string target;
  } cases[] = {{{"export"}, "all.vcf"}, {{"backup", "--force"}, "copy.sqlite"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const std::string folder = Path("out-" + c.args[0]), target = folder + "/" + c.target;
    fs::create_directories(folder);
    std::vector<std::string> args = {"--book", Book()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(target);
    ASSERT_EQ(Abtool(args).status, 0);
    const std::string whole = Read(target);
    Write(target, "old\n");
    int killed = 0;
    for (int delay_ms : {1, 2, 4, 8, 12, 16, 24, 32, 48, 64}) {
      testutil::ChildProcess child;
      ASSERT_TRUE(StartAbtool(&child, Path("logs"), args));
      usleep(static_cast<useconds_t>(delay_ms) * 1000);
      child.Kill(SIGKILL);
      testutil::ChildResult ended = child.Wait(60000);
      ASSERT_FALSE(ended.timed_out);
      if (ended.signal != 0) ++killed;
      EXPECT_EQ(Names(folder), std::vector<std::string>{c.target}) << "after " << delay_ms;
      std::string now = Read(target);
      EXPECT_TRUE(now == "old\n" || now == whole) << "after " << delay_ms << ": " << now.size();
      Write(target, "old\n");
    }
    EXPECT_GT(killed, 0) << "no run was killed before its end";
  }

  // What a killed run of the other scheme leaves: removed once its process is gone, kept
  // while it lives.
  testutil::ChildProcess ended;
  ASSERT_TRUE(ended.StartFunction([] { return 0; }));
  const pid_t gone = ended.pid();
  ASSERT_TRUE(ended.Wait(10000).exited(0));
  const std::string dead = "all.vcf.tmp-" + std::to_string(gone) + "-AbCd12";
  const std::string alive = "all.vcf.tmp-" + std::to_string(getpid()) + "-AbCd12";
  Write(Path("out/" + dead), "half");
  Write(Path("out/" + alive), "half");
  ASSERT_EQ(Abtool({"--book", Book(), "export", Path("out/all.vcf")}).status, 0);
  EXPECT_FALSE(fs::exists(Path("out/" + dead)));
  EXPECT_TRUE(fs::exists(Path("out/" + alive)));
}

}  // namespace
