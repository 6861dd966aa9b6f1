// The built abhost, end to end: a probe bundle's commands through the real kit (results,
// alerts in order, written variables, texts at the border), exit statuses and error lines,
// standard input driven step by step, and the real bundle.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/tools/abhost_testutil.h"

namespace {

using abtest::Outcome;
using abtest::RunAbhost;

std::string Method(const char* name) { return abtest::SourceDir() + "/tests/methods/" + name; }

// The path of a book file that does not exist yet (also when a test runs again).
std::string FreshBook(const std::string& name) {
  std::string book = abtest::TempDir() + "/" + name;
  for (const char* end : {"", "-wal", "-shm"}) std::remove((book + end).c_str());
  return book;
}

std::vector<std::string> Probe(std::vector<std::string> more) {
  std::vector<std::string> args = {"--plugin", abtest::ProbeBundle()};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(AbhostTest, FrameThroughTheProbe) {
  Outcome o = RunAbhost(Probe({Method("frame.4dm")}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "double 42\n"
            "rounded 6\n"
            "short -1 1\n"
            // é crosses as its Mac OS Roman byte 0x8E.
            "hex 6361668E\n"
            // and 0x8A comes back as ä.
            "name Zoä\n"
            "next 2024-05-07 01:02:03\n"
            "reversed 3 cba\n"
            "elements 2\n"
            "text 5 vCard!\n"
            "kept ☃ written\n"
            "written\n");
  EXPECT_EQ(o.err,
            "Alert: first\nAlert: second\nAlert: third\nAlert: fourth\n"
            "Alert: 555-1234\nAlert: Zoë\n");
}

TEST(AbhostTest, TextEncodingChangesTheBytes) {
  std::string method = abtest::TempDir() + "/encoding.4dm";
  std::string source =
      "Probe_Hex(\"é€☃\";$hex)\nLOG EVENT(Into system standard outputs;$hex)\n"
      "Probe_FromHex(\"C3A9\";$back)\nLOG EVENT(Into system standard outputs;$back)\n";
  FILE* f = fopen(method.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(source.c_str(), f);
  fclose(f);
  Outcome mac = RunAbhost(Probe({method}));
  EXPECT_EQ(mac.out, "8EDB3F\n√©\n");
  Outcome utf8 = RunAbhost(Probe({"--text-encoding", "UTF-8", method}));
  EXPECT_EQ(utf8.out, "C3A9E282ACE29883\né\n");
  Outcome cyrillic = RunAbhost(Probe({"--text-encoding", "MacCyrillic", method}));
  EXPECT_EQ(cyrillic.status, 0) << cyrillic.err;
}

TEST(AbhostTest, StringsAreCutAt255Characters) {
  Outcome o = RunAbhost(
      Probe({}),
      "$long:=\"x\"*300\n"
      "Probe_Hex($long;$hex)\n"
      "LOG EVENT(Into system standard outputs;String(Length($hex)))\n"
      "$length:=Probe_Text(\"y\"*40000;$echo)\n"
      "LOG EVENT(Into system standard outputs;String($length)+\" \"+String(Length($echo)))\n");
  EXPECT_EQ(o.status, 0) << o.err;
  // 255 bytes arrive (shown as 510 hex digits, of which 255 fit in the string written back).
  EXPECT_EQ(o.out, "255\n32000 32000\n");
}

TEST(AbhostTest, RuntimeErrorStopsWithItsLine) {
  Outcome o = RunAbhost(Probe({Method("runtime_error.4dm")}));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "ran\n");
  EXPECT_EQ(o.err, "Alert: before\n" + Method("runtime_error.4dm") +
                       ":4: argument 1 of Probe_Double must be a number, not a Text\n");
}

TEST(AbhostTest, SyntaxErrorRunsNothing) {
  Outcome o = RunAbhost(Probe({Method("syntax_error.4dm")}));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, Method("syntax_error.4dm") + ":3: expected a value, found end of line\n");
}

TEST(AbhostTest, BadCommandLines) {
  const std::vector<std::vector<std::string>> kBad = {
      {"--no-such-option"},
      {"--book"},
      {"--text-encoding", "no-such-encoding", Method("frame.4dm")},
      {"--text-encoding", "IBM037", Method("frame.4dm")},
      {Method("frame.4dm"), Method("frame.4dm")},
      {abtest::TempDir() + "/missing.4dm"},
      {"--plugin", abtest::TempDir() + "/Nothing.bundle", Method("frame.4dm")},
  };
  for (const auto& args : kBad) {
    Outcome o = RunAbhost(args);
    EXPECT_EQ(o.status, 2) << args[0];
    EXPECT_NE(o.err.find("usage: abhost"), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
  }
}

TEST(AbhostTest, StandardInputRunsEachStatementWhenComplete) {
  abtest::Child child(Probe({}));
  child.Send("$x:=Probe_Double(4)");
  child.Send("LOG EVENT(Into system standard outputs;String($x))");
  EXPECT_EQ(child.ReadLine(), "8");
  child.Send("For ($i;1;2)");
  child.Send("LOG EVENT(Into system standard outputs;\"in loop\")");
  child.Send("End for");
  EXPECT_EQ(child.ReadLine(), "in loop");
  EXPECT_EQ(child.ReadLine(), "in loop");
  child.Send("LOG EVENT(Into system standard outputs;\"x is \"+String($x))");
  EXPECT_EQ(child.ReadLine(), "x is 8");
  child.Send("$y:=$undefined");
  Outcome o = child.Finish();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "stdin:7: variable $undefined has no value\n");
}

// Two processes on one book, driven a statement at a time: what one saves, the other reads
// on its next command.
TEST(AbhostTest, TwoProcessesStepByStep) {
  std::string book = FreshBook("two.sqlite");
  abtest::Child reader({"--book", book});
  abtest::Child writer({"--book", book});
  const std::string count =
      "LOG EVENT(6;String(KOV_AB_GetRowCount(KOV_AB_Search($ab;0;\"Step\";0))))";
  reader.Send("$ab:=KOV_AB_GetABRef");
  reader.Send(count);
  EXPECT_EQ(reader.ReadLine(), "0");

  writer.Send("$ab:=KOV_AB_GetABRef");
  writer.Send("$p:=KOV_AB_CreatePerson");
  writer.Send("KOV_AB_SetLastName($p;\"Step\")");
  writer.Send("KOV_AB_AddPerson($ab;$p)");
  writer.Send(count);
  EXPECT_EQ(writer.ReadLine(), "1");
  reader.Send(count);
  EXPECT_EQ(reader.ReadLine(), "0") << "not saved yet";

  writer.Send("KOV_AB_Save($ab)");
  writer.Send("LOG EVENT(6;\"saved\")");
  EXPECT_EQ(writer.ReadLine(), "saved");
  reader.Send(count);
  EXPECT_EQ(reader.ReadLine(), "1");

  Outcome w = writer.Finish();
  Outcome r = reader.Finish();
  EXPECT_EQ(w.status, 0) << w.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(w.err + r.err, "");
}

// A search index that one process built before another process changed, removed and added
// persons and saved: the next search of the first process finds the records as saved.
TEST(AbhostTest, SearchesSeeWhatAnotherProcessSavedAfterTheIndexWasBuilt) {
  std::string book = FreshBook("index.sqlite");
  abtest::Child reader({"--book", book});
  abtest::Child writer({"--book", book});
  auto rows = [](const std::string& text, int comparison) {
    return "LOG EVENT(6;String(KOV_AB_GetRowCount(KOV_AB_Search($ab;0;\"" + text + "\";" +
           std::to_string(comparison) + "))))";
  };
  reader.Send("$ab:=KOV_AB_GetABRef");
  for (const char* last : {"Straße", "Lee", "Leeds", "Kim"}) {
    reader.Send("$p:=KOV_AB_CreatePerson");
    reader.Send(std::string("KOV_AB_SetLastName($p;\"") + last + "\")");
    reader.Send("KOV_AB_AddPerson($ab;$p)");
  }
  reader.Send("KOV_AB_Save($ab)");
  // The indexes of equality, prefix and substring, built here.
  reader.Send(rows("LEE", 0));
  reader.Send(rows("lee", 3));
  reader.Send(rows("SS", 2));
  EXPECT_EQ(reader.ReadLine(), "1");
  EXPECT_EQ(reader.ReadLine(), "2");
  EXPECT_EQ(reader.ReadLine(), "1");

  writer.Send("$ab:=KOV_AB_GetABRef");
  writer.Send("$r:=KOV_AB_Search($ab;0;\"lee\";0)");
  writer.Send("$uid:=\"\"");
  writer.Send("KOV_AB_GetValue($r;0;35;$uid)");
  writer.Send("$p:=KOV_AB_GetRecRefFromUID($ab;$uid)");
  writer.Send("KOV_AB_SetLastName($p;\"Strasse\")");
  writer.Send("$r:=KOV_AB_Search($ab;0;\"KIM\";0)");
  writer.Send("KOV_AB_GetValue($r;0;35;$uid)");
  writer.Send("KOV_AB_RemoveRecord($ab;KOV_AB_GetRecRefFromUID($ab;$uid))");
  writer.Send("$p:=KOV_AB_CreatePerson");
  writer.Send("KOV_AB_SetLastName($p;\"Leeward\")");
  writer.Send("KOV_AB_AddPerson($ab;$p)");
  writer.Send("KOV_AB_Save($ab)");
  writer.Send("LOG EVENT(6;\"saved\")");
  EXPECT_EQ(writer.ReadLine(), "saved");

  reader.Send(rows("LEE", 0));
  reader.Send(rows("lee", 3));
  reader.Send(rows("SS", 2));
  reader.Send(rows("kim", 0));
  EXPECT_EQ(reader.ReadLine(), "0");
  EXPECT_EQ(reader.ReadLine(), "2") << "Leeds and Leeward";
  EXPECT_EQ(reader.ReadLine(), "2") << "Straße and Strasse";
  EXPECT_EQ(reader.ReadLine(), "0");

  Outcome w = writer.Finish();
  Outcome r = reader.Finish();
  EXPECT_EQ(w.status, 0) << w.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(w.err + r.err, "");
}

// vCard bytes cross the border unchanged: a UTF-8 file read as MacRoman reaches the plug-in
// as its very bytes, and the card the plug-in writes, saved as MacRoman, is its UTF-8 again.
TEST(AbhostTest, VCardBytesCrossUnchanged) {
  std::string in = abtest::TempDir() + "/in.vcf";
  std::string out = abtest::TempDir() + "/out.vcf";
  FILE* f = fopen(in.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs(
      "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Ñandú;Zoë;;;\r\n"
      "FN:Zoë Ñandú\r\nEND:VCARD\r\n",
      f);
  fclose(f);
  Outcome o = RunAbhost({"--book", FreshBook("vcard.sqlite")},
                        "$card:=Document to text(\"" + in +
                            "\";\"MacRoman\")\n"
                            "$p:=KOV_AB_CreatePersonWithVCard($card)\n"
                            "$first:=\"\"\n"
                            "KOV_AB_GetValueFromRecord($p;1;$first)\n"
                            "LOG EVENT(6;$first)\n"
                            "$back:=\"\"\n"
                            "KOV_AB_GetPersonAsVCard($p;$back)\n"
                            "TEXT TO DOCUMENT(\"" +
                            out + "\";$back;\"MacRoman\")\n");
  EXPECT_EQ(o.status, 0) << o.err;
  // The first name read back is Mac OS Roman, shown as UTF-8.
  EXPECT_EQ(o.out, "Zoë\n");
  std::ifstream written(out, std::ios::binary);
  std::string card((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_NE(card.find("N:Ñandú;Zoë;"), std::string::npos) << card;
}

TEST(AbhostTest, RealBundleWithATemporaryBook) {
  Outcome o = RunAbhost({"--book", abtest::TempDir() + "/real.sqlite", Method("book.4dm")});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out.substr(0, 10), "same True\n");
}

// A person added and saved in one process is found by its unique identifier in the next,
// with what was saved; removing it there and saving leaves nothing for a third.
TEST(AbhostTest, PersonCommandsAcrossProcesses) {
  std::string book = FreshBook("persons.sqlite");
  Outcome first = RunAbhost({"--book", book, Method("persons.4dm")});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err,
            "Alert: adding again\nAlert: Couldn't add person\n"
            "Alert: a group shown as a company\nAlert: Error: couldn't set value\n");
  const std::string kExpected =
      "changes before adding: 0\n"
      "changes after adding: 1\n"
      "person 1, company 0\n"
      "person 0, company 1\n"
      "own person before: 0\n"
      "own person is Ada: True\n"
      "unknown identifier: 0\n"
      "changes after saving: 0\n";
  ASSERT_EQ(first.out.substr(0, kExpected.size()), kExpected);
  std::string uid = first.out.substr(kExpected.size());
  ASSERT_FALSE(uid.empty());
  uid.pop_back();
  EXPECT_NE(uid.find(":ABPerson"), std::string::npos) << uid;

  const std::string find = "$p:=KOV_AB_GetRecRefFromUID($ab;\"" + uid + "\")\n";
  Outcome second = RunAbhost({"--book", book},
                             "$out:=Into system standard outputs\n"
                             "$ab:=KOV_AB_GetABRef\n" +
                                 find +
                                 "$name:=\"\"\n"
                                 "KOV_AB_GetValueFromRecord($p;1;$name)\n"
                                 "$company:=KOV_AB_IsACompany($p)\n"
                                 "$me:=KOV_AB_GetMe($ab)=$p\n"
                                 "LOG EVENT($out;$name+\" \"+String($company)+\" \"+String($me))\n"
                                 "KOV_AB_RemoveRecord($ab;$p)\n"
                                 "KOV_AB_RemoveRecord($ab;$p)\n"
                                 "LOG EVENT($out;\"own person: \"+String(KOV_AB_GetMe($ab)))\n"
                                 "KOV_AB_Save($ab)\n");
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "Ada 1 True\nown person: 0\n");
  EXPECT_EQ(second.err, "Alert: Couldn't remove this record.\n");

  Outcome third =
      RunAbhost({"--book", book}, "$ab:=KOV_AB_GetABRef\n" + find +
                                      "LOG EVENT(6;String($p)+\" \"+String(KOV_AB_GetMe($ab)))\n");
  EXPECT_EQ(third.out, "0 0\n") << third.err;
}

// A save into a file that is not an address book shows the alert; the method goes on.
TEST(AbhostTest, FailedSaveAlertsAndTheMethodGoesOn) {
  std::string foreign = abtest::TempDir() + "/notes.txt";
  FILE* f = fopen(foreign.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("somebody's notes\n", f);
  fclose(f);
  Outcome o =
      RunAbhost({"--book", foreign},
                "$ab:=KOV_AB_GetABRef\n"
                "KOV_AB_AddPerson($ab;KOV_AB_CreatePerson)\n"
                "KOV_AB_Save($ab)\n"
                "LOG EVENT(Into system standard outputs;String(KOV_AB_HasUnsavedChanges($ab)))\n");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "Alert: Error: couldn't save\n");
  EXPECT_EQ(o.out, "1\n");
}

// With a UTF-16 application text encoding the host sent Mac OS Roman while the plug-in read
// UTF-16LE: the last name was refused ("lastName is NULL") and `--text-encoding UTF-16` was
// refused. Both sides read it now as the host's order, UTF-16LE; "Œπ∑" holds no zero byte
// there, so it crosses as a C string, and a later run in Mac OS Roman reads it back.
TEST(AbhostTest, Utf16ApplicationEncodingReachesTheStore) {
  const std::string kSetLastName =
      "$ab:=KOV_AB_GetABRef\n"
      "$p:=KOV_AB_CreatePerson\n"
      "KOV_AB_SetLastName($p;\"Œπ∑\")\n"
      "KOV_AB_AddPerson($ab;$p)\n"
      "KOV_AB_Save($ab)\n";
  const std::string kReadBack =
      "$r:=KOV_AB_SelectAllPeople(KOV_AB_GetABRef)\n"
      "$last:=\"\"\n"
      "KOV_AB_GetValue($r;0;0;$last)\n"
      "LOG EVENT(6;String(KOV_AB_GetRowCount($r))+\" \"+$last)\n";
  struct Way {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> environment;
  };
  const Way kWays[] = {
      {"environment", {}, {"APPLICATION_TEXT_ENCODING=UTF-16"}},
      {"option", {"--text-encoding", "UTF-16"}, {}},
  };
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.what);
    std::string book = FreshBook("utf16.sqlite");
    std::vector<std::string> args = {"--book", book};
    args.insert(args.end(), way.args.begin(), way.args.end());
    Outcome set = RunAbhost(args, kSetLastName, way.environment);
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.err, "");
    Outcome read = RunAbhost({"--book", book}, kReadBack);
    EXPECT_EQ(read.out, "1 Œπ∑\n") << read.err;
  }
  // The probe counts the bytes that arrive: two a character, no byte order mark (it was 3).
  Outcome probe = RunAbhost(Probe({}), "LOG EVENT(6;String(Probe_Text(\"Œπ∑\";$echo)))\n",
                            {"APPLICATION_TEXT_ENCODING=UTF-16"});
  EXPECT_EQ(probe.out, "6\n") << probe.err;
}

// The plug-in's alerts are C strings in the Mac character set: they read as Mac OS Roman
// whatever the application's encoding (under UTF-16LE they printed as CJK and lost their
// last byte).
TEST(AbhostTest, AlertsReadAsMacRomanInEveryApplicationEncoding) {
  const std::string kMethod =
      "KOV_AB_SetFirstName(0;\"x\")\n"
      "KOV_AB_AddGroupMember(0;0)\n";
  for (const char* encoding : {"MacRoman", "UTF-16LE", "UTF-32", "MacCyrillic", "UTF-8"}) {
    Outcome o =
        RunAbhost({"--book", FreshBook("alerts.sqlite"), "--text-encoding", encoding}, kMethod);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "Alert: Error: couldn't set value\nAlert: Can't add this member\n")
        << encoding;
  }
  // The probe alerts the bytes it was given (é as UTF-8, C3 A9): they show as the two Mac
  // OS Roman characters of those bytes.
  Outcome probe = RunAbhost(Probe({"--text-encoding", "UTF-8"}), "Probe_Alerts(\"é\";\"x\")\n");
  EXPECT_EQ(probe.err, "Alert: √©\nAlert: x\n");
}

TEST(AbhostTest, TourRunsGreen) {
  Outcome o = RunAbhost(
      {"--book", abtest::TempDir() + "/tour.sqlite", abtest::SourceDir() + "/examples/tour.4dm"});
  EXPECT_EQ(o.status, 0) << o.err;
  Outcome again = RunAbhost(
      {"--book", abtest::TempDir() + "/tour.sqlite", abtest::SourceDir() + "/examples/tour.4dm"});
  EXPECT_EQ(again.status, 0) << again.err;
  // The second run finds the two people of the first, removes them and makes two again.
  EXPECT_NE(again.out.find("removed from an earlier run: 2\n"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("people named Abhost-Tour: 2\n"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("row 0: Zo\u00eb Abhost-Tour, Example Ltd, zoe@home.example"),
            std::string::npos)
      << again.out;
  EXPECT_EQ(again.err, "");
}

}  // namespace
