// The three-way merge of cards, property by property.
#include "tools/abtool/sync/card_merge.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace absync {
namespace {

// Wraps property lines in a card whose UID and FN are the same for every caller, so two cards
// differ only in the lines passed. Each line must bring its own CRLF, since END:VCARD follows
// directly.
std::string Card(const std::string& lines) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u\r\nFN:Ann\r\n" + lines + "END:VCARD\r\n";
}

// In the case names "here" is the local card and "there" the remote one. With base NOTE:a and
// TITLE:t, a local NOTE:b and a remote TITLE:u give NOTE:b and TITLE:u without conflict, because
// no single property was changed twice.
TEST(CardMergeTest, EachPropertyTakesTheSideThatChangedIt) {
  struct Case {
    const char* name;
    std::string base, local, remote;
    // Decides only a property that both sides changed. The one-sided cases set it against the side
    // that changed ("here only" has false, "there only" has true), so a merge that simply took the
    // later card would fail them.
    bool local_later;
    std::string expected;
    // True where both sides changed NOTE to different values: a became b here and c there. The
    // later side wins, and the conflict is reported whichever side that is.
    bool conflict;
  } cases[] = {
      {"here only", "NOTE:a\r\nTITLE:t\r\n", "NOTE:b\r\nTITLE:t\r\n", "NOTE:a\r\nTITLE:t\r\n",
       false, "NOTE:b\r\nTITLE:t\r\n", false},
      {"there only", "NOTE:a\r\n", "NOTE:a\r\n", "NOTE:c\r\n", true, "NOTE:c\r\n", false},
      {"both, different properties", "NOTE:a\r\nTITLE:t\r\n", "NOTE:b\r\nTITLE:t\r\n",
       "NOTE:a\r\nTITLE:u\r\n", false, "NOTE:b\r\nTITLE:u\r\n", false},
      {"both, the same one, here later", "NOTE:a\r\n", "NOTE:b\r\n", "NOTE:c\r\n", true,
       "NOTE:b\r\n", true},
      {"both, the same one, there later", "NOTE:a\r\n", "NOTE:b\r\n", "NOTE:c\r\n", false,
       "NOTE:c\r\n", true},
      {"removed here", "NOTE:a\r\nTITLE:t\r\n", "TITLE:t\r\n", "NOTE:a\r\nTITLE:t\r\n", false,
       "TITLE:t\r\n", false},
      {"a grouped label follows its property", "item1.EMAIL:a@x\r\nitem1.X-ABLABEL:home\r\n",
       "item1.EMAIL:a@x\r\nitem1.X-ABLABEL:work\r\n",
       "item1.EMAIL:a@x\r\nitem1.X-ABLABEL:home\r\nNOTE:n\r\n", false,
       "item1.EMAIL:a@x\r\nitem1.X-ABLABEL:work\r\nNOTE:n\r\n", false},
  };
  for (const Case& c : cases) {
    MergeOutcome m = MergeCards(Card(c.base), Card(c.local), Card(c.remote), c.local_later);
    // Compares content rather than text, so the merge may write the properties in another order or
    // rename groups without failing the case.
    EXPECT_TRUE(SameProperties(m.card, Card(c.expected))) << c.name << ":\n" << m.card;
    EXPECT_EQ(m.conflict, c.conflict) << c.name;
    // Each flag says whether the merged card differs from what that side already holds. In "here
    // only" the result equals the local card, so local_changed is false and remote_changed is
    // true.
    EXPECT_EQ(m.local_changed, !SameProperties(Card(c.expected), Card(c.local))) << c.name;
    EXPECT_EQ(m.remote_changed, !SameProperties(Card(c.expected), Card(c.remote))) << c.name;
  }
}

// Lines of a person's card in the book's form, for the tables below.
std::string Tel(const std::string& type, const std::string& number) {
  // Tel("HOME", "1") gives TEL;TYPE=HOME,VOICE:1 with its CRLF, so calls can be joined with + to
  // make a list.
  return "TEL;TYPE=" + type + ",VOICE:" + number + "\r\n";
}
// The fixed type comes first here and the caller's second, the other way round from Tel:
// Mail("HOME", "a@x") gives EMAIL;TYPE=INTERNET,HOME:a@x.
std::string Mail(const std::string& type, const std::string& address) {
  return "EMAIL;TYPE=INTERNET," + type + ":" + address + "\r\n";
}
// An entry of a label of the user's own: a group of the line and its X-ABLabel.
std::string Labelled(const std::string& group, const std::string& line, const std::string& label) {
  // The line is passed without its CRLF, unlike the lines given to Card or Person, because it is
  // added here. Labelled("item1", "TEL:1", "boat") gives item1.TEL:1 and then
  // item1.X-ABLabel:boat; the shared prefix is all that ties the label to the number.
  return group + "." + line + "\r\n" + group + ".X-ABLabel:" + label + "\r\n";
}

// Unlike Card, this has an N as well as an FN, and both can be replaced. Even with no lines it is
// a complete card, so a test that wants no base has to pass an empty string instead of Person("").
std::string Person(const std::string& lines, const std::string& name = "N:Lee;Ann;;;\r\n",
                   const std::string& full_name = "FN:Ann Lee\r\n") {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u\r\n" + name + full_name + lines + "END:VCARD\r\n";
}

// The card's lines, unfolded, without BEGIN, VERSION, PRODID and END.
std::vector<std::string> LinesOf(const std::string& card) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < card.size()) {
    size_t end = card.find("\r\n", start);
    // A last line without CRLF runs to the end of the card. start then lands past the end, and the
    // loop stops.
    if (end == std::string::npos) end = card.size();
    std::string line = card.substr(start, end - start);
    start = end + 2;
    // A line that begins with a space or tab continues the one before it: NOTE:ab followed by "
    // cd" becomes NOTE:abcd. Left apart, a continuation with a dot ahead of a colon would look
    // like a grouped line to SharedGroup.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !lines.empty()) {
      lines.back() += line.substr(1);
    } else if (!line.starts_with("BEGIN:") && !line.starts_with("END:") &&
               !line.starts_with("VERSION:") && !line.starts_with("PRODID:")) {
      lines.push_back(line);
    }
  }
  return lines;
}

int CountNamed(const std::string& card, const std::string& name) {
  int count = 0;
  for (const std::string& line : LinesOf(card)) {
    // The name must be followed by a colon or semicolon, so that N matches N:Lee;Ann but not
    // NOTE:n. A line with a group prefix starts with the group and is not counted.
    if (line.starts_with(name + ":") || line.starts_with(name + ";")) ++count;
  }
  return count;
}

// A group name that leads more than one entry of the card (two lines that are no label
// under one group), or empty.
std::string SharedGroup(const std::string& card) {
  // Counts, for each group name, the lines that are entries of their own rather than labels.
  std::map<std::string, int> leading;
  for (const std::string& line : LinesOf(card)) {
    size_t dot = line.find('.');
    if (dot == std::string::npos || dot > line.find_first_of(";:")) continue;
    // The property name lies between the dot and the first semicolon or colon. In item1.TEL:1 the
    // dot is at 5 and the colon at 9, so 9 - 5 - 1 = 3 characters are taken: TEL.
    std::string name = line.substr(dot + 1, line.find_first_of(";:") - dot - 1);
    // These lines describe the entry of their group and are expected beside it, so they don't
    // count as a second entry. The comparison is case-sensitive; the tables checked with this
    // function write X-ABLabel.
    if (name == "X-ABLabel" || name == "X-ABADR") continue;
    if (++leading[line.substr(0, dot)] > 1) return line.substr(0, dot);
  }
  return "";
}

// Phones, e-mail addresses and the other lists merge one entry at a time: a change to one
// entry on each side keeps both, where the list taken whole lost one side's changes.
TEST(CardMergeTest, ListsMergeEntryByEntry) {
  // An entry is merged as a unit, its label together with its value. When HOME 1 becomes WORK 1
  // here and HOME 6 there, the result is the later side's HOME 6 and a conflict, not WORK 6.
  // Entries are expected in the local order with those added there fitted in, unless only the
  // remote order changed.
  struct Case {
    const char* name;
    std::string base, local, remote;  // base empty: none (a first sync)
    // Matters only where both sides touched the same entry, and a removal counts as touching it.
    // With HOME 1 removed here and changed to HOME 6 there, a later remote side brings HOME 6 back
    // and a later local side keeps it out; both are conflicts.
    bool local_later;
    std::string expected;
    bool conflict;
  } cases[] = {
      {"home phone and mail there, work phone and mail here a second later",
       Tel("HOME", "1") + Tel("WORK", "2") + Mail("HOME", "a@home") + Mail("WORK", "a@work"),
       Tel("HOME", "1") + Tel("WORK", "22") + Mail("HOME", "a@home") + Mail("WORK", "b@work"),
       Tel("HOME", "11") + Tel("WORK", "2") + Mail("HOME", "b@home") + Mail("WORK", "a@work"), true,
       Tel("HOME", "11") + Tel("WORK", "22") + Mail("HOME", "b@home") + Mail("WORK", "b@work"),
       false},
      {"added here", Tel("HOME", "1"), Tel("HOME", "1") + Tel("CELL", "3"), Tel("HOME", "1"), false,
       Tel("HOME", "1") + Tel("CELL", "3"), false},
      {"added there", Tel("HOME", "1"), Tel("HOME", "1"), Tel("CELL", "3") + Tel("HOME", "1"), true,
       Tel("CELL", "3") + Tel("HOME", "1"), false},
      {"added on both sides: the local order, then the entries added there", Tel("HOME", "1"),
       Tel("CELL", "3") + Tel("HOME", "1"), Tel("HOME", "1") + Tel("WORK", "4"), false,
       Tel("CELL", "3") + Tel("HOME", "1") + Tel("WORK", "4"), false},
      {"the same entry added on both sides is one", Mail("HOME", "a@x"),
       Mail("HOME", "a@x") + Mail("WORK", "w@x"), Mail("WORK", "w@x") + Mail("HOME", "a@x"), false,
       Mail("HOME", "a@x") + Mail("WORK", "w@x"), false},
      {"a list new on both sides", "NOTE:n\r\n", Tel("HOME", "1") + "NOTE:n\r\n",
       Tel("WORK", "2") + "NOTE:n\r\n", false, Tel("HOME", "1") + Tel("WORK", "2") + "NOTE:n\r\n",
       false},
      {"removed here", Tel("HOME", "1") + Tel("WORK", "2"), Tel("WORK", "2"),
       Tel("HOME", "1") + Tel("WORK", "2"), false, Tel("WORK", "2"), false},
      {"removed there, another changed here", Tel("HOME", "1") + Tel("WORK", "2"),
       Tel("HOME", "1") + Tel("WORK", "22"), Tel("WORK", "2"), false, Tel("WORK", "22"), false},
      {"the last one removed there", Mail("HOME", "a@x"), Mail("HOME", "a@x"), "", true, "", false},
      {"reordered here, added there", Tel("HOME", "1") + Tel("WORK", "2"),
       Tel("WORK", "2") + Tel("HOME", "1"), Tel("HOME", "1") + Tel("WORK", "2") + Tel("CELL", "3"),
       false, Tel("WORK", "2") + Tel("HOME", "1") + Tel("CELL", "3"), false},
      {"one changed on both sides, here later", Tel("HOME", "1") + Tel("WORK", "2"),
       Tel("HOME", "5") + Tel("WORK", "2"), Tel("HOME", "6") + Tel("WORK", "2"), true,
       Tel("HOME", "5") + Tel("WORK", "2"), true},
      {"one changed on both sides, there later", Tel("HOME", "1") + Tel("WORK", "2"),
       Tel("HOME", "5") + Tel("WORK", "2"), Tel("HOME", "6") + Tel("WORK", "2"), false,
       Tel("HOME", "6") + Tel("WORK", "2"), true},
      {"one changed alike on both sides", Tel("HOME", "1"), Tel("HOME", "5"), Tel("HOME", "5"),
       false, Tel("HOME", "5"), false},
      {"removed here, changed there later", Tel("HOME", "1") + Tel("WORK", "2"), Tel("WORK", "2"),
       Tel("HOME", "6") + Tel("WORK", "2"), false, Tel("WORK", "2") + Tel("HOME", "6"), true},
      {"removed here later, changed there", Tel("HOME", "1") + Tel("WORK", "2"), Tel("WORK", "2"),
       Tel("HOME", "6") + Tel("WORK", "2"), true, Tel("WORK", "2"), true},
      {"its label changed here, its number there: one entry", Tel("HOME", "1"), Tel("WORK", "1"),
       Tel("HOME", "6"), false, Tel("HOME", "6"), true},
      {"its label changed here, another number there", Tel("HOME", "1") + Tel("WORK", "2"),
       Tel("CELL", "1") + Tel("WORK", "2"), Tel("HOME", "1") + Tel("WORK", "7"), false,
       Tel("CELL", "1") + Tel("WORK", "7"), false},
      {"no base: entries that differ conflict, the later side wins", "",
       Tel("HOME", "1") + Tel("WORK", "2"), Tel("HOME", "3") + Tel("WORK", "2"), false,
       Tel("HOME", "3") + Tel("WORK", "2"), true},
      {"no base: entries on one side only are kept", "", Tel("HOME", "1") + Mail("HOME", "a@x"),
       Tel("HOME", "1") + Tel("CELL", "3") + Mail("WORK", "w@x"), true,
       Tel("HOME", "1") + Tel("CELL", "3") + Mail("HOME", "a@x") + Mail("WORK", "w@x"), false},
      {"addresses, messaging and web pages are lists too",
       "ADR;TYPE=HOME:;;1 Main St;Springfield;;;\r\nX-AIM;TYPE=HOME:ann\r\n"
       "URL;TYPE=HOME:http://a.example\r\n",
       "ADR;TYPE=HOME:;;1 Main St;Springfield;;;\r\nADR;TYPE=WORK:;;2 Mill Rd;Leeds;;;\r\n"
       "X-AIM;TYPE=HOME:ann\r\nURL;TYPE=HOME:http://a.example\r\nURL;TYPE=WORK:http://"
       "w.example\r\n",
       "ADR;TYPE=HOME:;;9 Main St;Springfield;;;\r\nX-AIM;TYPE=HOME:ann\r\n"
       "X-AIM;TYPE=WORK:ann2\r\nURL;TYPE=HOME:http://b.example\r\n",
       false,
       "ADR;TYPE=HOME:;;9 Main St;Springfield;;;\r\nADR;TYPE=WORK:;;2 Mill Rd;Leeds;;;\r\n"
       "X-AIM;TYPE=HOME:ann\r\nX-AIM;TYPE=WORK:ann2\r\nURL;TYPE=HOME:http://b.example\r\n"
       "URL;TYPE=WORK:http://w.example\r\n",
       false},
      {"labelled entries whose groups are numbered otherwise on each side",
       Labelled("item1", "EMAIL;TYPE=INTERNET:b@x", "club") + Labelled("item2", "TEL:1", "boat"),
       Labelled("item1", "EMAIL;TYPE=INTERNET:b@x", "club") + Labelled("item2", "TEL:11", "boat"),
       Labelled("item1", "EMAIL;TYPE=INTERNET:c@x", "school") +
           Labelled("item2", "EMAIL;TYPE=INTERNET:b@x", "club") +
           Labelled("item3", "TEL:1", "boat"),
       false,
       Labelled("item1", "EMAIL;TYPE=INTERNET:c@x", "school") +
           Labelled("item2", "EMAIL;TYPE=INTERNET:b@x", "club") +
           Labelled("item3", "TEL:11", "boat"),
       false},
      {"labelled entries of one group name on each side, both lists changed",
       Labelled("item1", "EMAIL;TYPE=INTERNET:b@x", "club") + Labelled("item2", "TEL:1", "boat"),
       Labelled("item1", "EMAIL;TYPE=INTERNET:b2@x", "club") + Labelled("item2", "TEL:11", "boat"),
       Labelled("item1", "EMAIL;TYPE=INTERNET:c@x", "school") +
           Labelled("item2", "EMAIL;TYPE=INTERNET:b@x", "club") +
           Labelled("item3", "TEL:1", "boat"),
       false,
       Labelled("item1", "EMAIL;TYPE=INTERNET:b2@x", "club") +
           Labelled("item3", "EMAIL;TYPE=INTERNET:c@x", "school") +
           Labelled("item2", "TEL:11", "boat"),
       false},
      {"a label changed here, one added there", Labelled("item1", "TEL:1", "boat"),
       Labelled("item1", "TEL:1", "yacht"),
       Labelled("item1", "TEL:1", "boat") + Labelled("item2", "TEL:2", "shed"), true,
       Labelled("item1", "TEL:1", "yacht") + Labelled("item2", "TEL:2", "shed"), false},
      {"a grouped line of another program's, its label before it",
       "item4.X-ABLabel:Twitter\r\nitem4.X-SOCIALPROFILE:x:ann\r\n",
       "item4.X-ABLabel:Twitter\r\nitem4.X-SOCIALPROFILE:x:ann\r\n"
       "item5.X-ABLabel:Blog\r\nitem5.X-SOCIALPROFILE:b:ann\r\n",
       "item1.X-ABLabel:Twitter\r\nitem1.X-SOCIALPROFILE:x:ann2\r\n", false,
       "item4.X-ABLabel:Twitter\r\nitem4.X-SOCIALPROFILE:x:ann2\r\n"
       "item5.X-ABLabel:Blog\r\nitem5.X-SOCIALPROFILE:b:ann\r\n",
       false},
  };
  for (const Case& c : cases) {
    // An empty base has to stay an empty string, meaning there was no earlier card. Person("")
    // would be an earlier card without any entries, which is a different case: then HOME 1 here
    // and HOME 3 there would both count as additions to a known card.
    std::string base = c.base.empty() ? std::string() : Person(c.base);
    std::string local = Person(c.local), remote = Person(c.remote), expected = Person(c.expected);
    MergeOutcome m = MergeCards(base, local, remote, c.local_later);
    // Group names in the expected cards are not compared, so a case passes whichever free name the
    // merge gives an entry.
    EXPECT_TRUE(SameProperties(m.card, expected)) << c.name << ":\n" << m.card;
    EXPECT_EQ(m.conflict, c.conflict) << c.name;
    // Taken from the expected card, not from m.card, so a wrong merge can't make its own flags
    // look right.
    EXPECT_EQ(m.local_changed, !SameProperties(expected, local)) << c.name;
    EXPECT_EQ(m.remote_changed, !SameProperties(expected, remote)) << c.name;
    // Both sides may use item1 for different entries, such as b2@x labelled club here and c@x
    // labelled school there. Copied as they stand, the two would share one group and their labels
    // could no longer be told apart. SameProperties ignores group names, so this is checked
    // separately.
    EXPECT_EQ(SharedGroup(m.card), "") << c.name << ":\n" << m.card;
    // Both sides bring an N and an FN. Those are single properties, so the entry-by-entry rule for
    // lists must not keep one from each side.
    EXPECT_EQ(CountNamed(m.card, "N"), 1) << c.name;
    EXPECT_EQ(CountNamed(m.card, "FN"), 1) << c.name;
  }
}

// An entry that both sides hold once the merge is done, whichever way each came to it (a
// change here, an addition there), is written once: the merged list holds no more copies
// of an entry than one side alone holds. Whichever side is the later one.
TEST(CardMergeTest, AnEntryOnBothSidesIsWrittenOnce) {
  // In "two entries changed to one", the base has HOME 1 and HOME 2; here 1 becomes 3 and there 2
  // becomes 3. Both changes are kept and meet in the same entry, so HOME 3 is written once. The
  // last case sets the limit: the local card holds HOME 1 twice, so two copies stay and WORK 2
  // joins them.
  struct Case {
    const char* name;
    std::string base, local, remote, expected;
  } cases[] = {
      {"changed here to the one added there", "EMAIL;TYPE=HOME:a@x\r\n", "EMAIL;TYPE=HOME:b@x\r\n",
       "EMAIL;TYPE=HOME:a@x\r\nEMAIL;TYPE=HOME:b@x\r\n", "EMAIL;TYPE=HOME:b@x\r\n"},
      {"changed there to the one added here", "EMAIL:a@x\r\n", "EMAIL:a@x\r\nEMAIL:b@x\r\n",
       "EMAIL:b@x\r\n", "EMAIL:b@x\r\n"},
      {"a number changed here to the one added there", "TEL;TYPE=CELL:1\r\n", "TEL;TYPE=CELL:2\r\n",
       "TEL;TYPE=CELL:1\r\nTEL;TYPE=CELL:2\r\n", "TEL;TYPE=CELL:2\r\n"},
      {"its label changed here, the same value added there with it", Tel("HOME", "1"),
       Tel("WORK", "1"), Tel("HOME", "1") + Tel("WORK", "1"), Tel("WORK", "1")},
      {"added here, its label changed there to it", Mail("HOME", "a@x"),
       Mail("HOME", "a@x") + Mail("WORK", "a@x"), Mail("WORK", "a@x"), Mail("WORK", "a@x")},
      {"two entries changed to one, one on each side", Tel("HOME", "1") + Tel("HOME", "2"),
       Tel("HOME", "3") + Tel("HOME", "2"), Tel("HOME", "1") + Tel("HOME", "3"), Tel("HOME", "3")},
      {"a labelled entry changed here to the one added there", Labelled("item1", "TEL:1", "boat"),
       Labelled("item1", "TEL:2", "boat"),
       Labelled("item1", "TEL:1", "boat") + Labelled("item2", "TEL:2", "boat"),
       Labelled("item1", "TEL:2", "boat")},
      {"a copy one side holds twice stays", Tel("HOME", "1"), Tel("HOME", "1") + Tel("HOME", "1"),
       Tel("HOME", "1") + Tel("WORK", "2"), Tel("HOME", "1") + Tel("HOME", "1") + Tel("WORK", "2")},
  };
  for (const Case& c : cases) {
    // The table has no column for the later side because the result must not depend on it: each
    // case runs both ways against the same expected card.
    for (bool local_later : {false, true}) {
      std::string local = Person(c.local), remote = Person(c.remote), expected = Person(c.expected);
      MergeOutcome m = MergeCards(Person(c.base), local, remote, local_later);
      EXPECT_TRUE(SameProperties(m.card, expected))
          << c.name << (local_later ? ", here later" : ", there later") << ":\n"
          << m.card;
      // No entry here ends up with two competing values, so there is nothing for the later side to
      // decide.
      EXPECT_FALSE(m.conflict) << c.name;
      EXPECT_EQ(m.local_changed, !SameProperties(expected, local)) << c.name;
      EXPECT_EQ(m.remote_changed, !SameProperties(expected, remote)) << c.name;
      // In the labelled case both sides hold TEL:2 with the label boat, under item1 here and item2
      // there. Dropping the second copy must not leave two numbers under one group.
      EXPECT_EQ(SharedGroup(m.card), "") << c.name << ":\n" << m.card;
    }
  }
}

// A property on one side only is kept when the base lacks it or there is no base at all (a
// first sync once dropped it when the other side was the later one).
TEST(CardMergeTest, APropertyOnOneSideOnlyIsKept) {
  // NOTE is a single property, so different additions on both sides can't both stay as they would
  // in a list: NOTE:a here and NOTE:b there conflict, and the later side's is taken. Equal values,
  // even without a base, are no conflict.
  struct Case {
    const char* name;
    std::string base, local, remote;  // base empty: none
    // "No base, here only" has the remote side as the later one and still expects the local NOTE
    // and BDAY to stay. Being later doesn't turn a missing property into a removal.
    bool local_later;
    std::string expected;
    bool conflict;
  } cases[] = {
      {"added here", "TITLE:t\r\n", "TITLE:t\r\nNOTE:n\r\n", "TITLE:t\r\n", false,
       "TITLE:t\r\nNOTE:n\r\n", false},
      {"added there", "TITLE:t\r\n", "TITLE:t\r\n", "TITLE:t\r\nNOTE:n\r\n", true,
       "TITLE:t\r\nNOTE:n\r\n", false},
      {"added on both sides otherwise", "TITLE:t\r\n", "TITLE:t\r\nNOTE:a\r\n",
       "TITLE:t\r\nNOTE:b\r\n", true, "TITLE:t\r\nNOTE:a\r\n", true},
      {"no base, here only", "", "NOTE:n\r\nBDAY:1990-01-02\r\n", "TITLE:t\r\n", false,
       "NOTE:n\r\nBDAY:1990-01-02\r\nTITLE:t\r\n", false},
      {"no base, there only", "", "TITLE:t\r\n", "NOTE:n\r\nTITLE:t\r\n", true,
       "NOTE:n\r\nTITLE:t\r\n", false},
      {"no base, on both sides otherwise", "", "NOTE:a\r\n", "NOTE:b\r\n", true, "NOTE:a\r\n",
       true},
      {"no base, alike", "", "NOTE:a\r\n", "NOTE:a\r\n", false, "NOTE:a\r\n", false},
  };
  for (const Case& c : cases) {
    // An empty base means no earlier card, so it must not be wrapped by Person, which would supply
    // one with a name in it.
    std::string base = c.base.empty() ? std::string() : Person(c.base);
    std::string local = Person(c.local), remote = Person(c.remote), expected = Person(c.expected);
    MergeOutcome m = MergeCards(base, local, remote, c.local_later);
    EXPECT_TRUE(SameProperties(m.card, expected)) << c.name << ":\n" << m.card;
    EXPECT_EQ(m.conflict, c.conflict) << c.name;
    EXPECT_EQ(m.local_changed, !SameProperties(expected, local)) << c.name;
    EXPECT_EQ(m.remote_changed, !SameProperties(expected, remote)) << c.name;
  }
}

// A side that holds no card (a server's answer of an error page, or of nothing) is no side
// that removed every property: the merge changes neither side.
TEST(CardMergeTest, ASideThatHoldsNoCardChangesNothing) {
  // The card has a WORK number that the base lacks, so it carries a change of its own. That makes
  // the test stricter: the number has to survive in m.card and still not be reported as a change
  // for either side.
  std::string base = Person(Tel("HOME", "1") + "NOTE:n\r\n");
  std::string card = Person(Tel("HOME", "1") + Tel("WORK", "2") + "NOTE:n\r\n");
  // Three ways of not being a card: nothing at all, a web page, and an object of another kind that
  // also starts with BEGIN:.
  for (const std::string none : {"", "<html><body>Sign in</body></html>", "BEGIN:VCALENDAR\r\n"}) {
    for (bool local_later : {false, true}) {
      MergeOutcome m = MergeCards(base, card, none, local_later);
      EXPECT_TRUE(SameProperties(m.card, card)) << none << ":\n" << m.card;
      EXPECT_FALSE(m.local_changed) << none;
      // False although m.card differs from what the remote side sent. When one side has no card
      // the flags are not a plain comparison, and a caller that goes by them writes nothing to
      // either side.
      EXPECT_FALSE(m.remote_changed) << none;
      // The same with the sides exchanged, as a missing local card must not empty the remote one
      // either.
      m = MergeCards(base, none, card, local_later);
      EXPECT_TRUE(SameProperties(m.card, card)) << none << ":\n" << m.card;
      EXPECT_FALSE(m.local_changed) << none;
      EXPECT_FALSE(m.remote_changed) << none;
    }
  }
}

// The name and the full name changed on each side, or differing with no base: the merged
// card holds one N and one FN, as a server requires.
TEST(CardMergeTest, TheMergedCardHasOneNameAndOneFullName) {
  // These fields hold whole cards already built by Person, so they go to MergeCards as they are,
  // and the empty base of the last case means no earlier card.
  struct Case {
    const char* name;
    std::string base, local, remote;
  } cases[] = {
      {"name here, full name there", Person("", "N:Lee;Ann;;;\r\n", "FN:Ann Lee\r\n"),
       Person("", "N:Lee;Anne;;;\r\n", "FN:Ann Lee\r\n"),
       Person("", "N:Lee;Ann;;;\r\n", "FN:Dr Ann Lee\r\n")},
      {"both on both sides", Person("", "N:Lee;Ann;;;\r\n", "FN:Ann Lee\r\n"),
       Person("", "N:Lee;Anne;;;\r\n", "FN:Anne Lee\r\n"),
       Person("", "N:Li;Ann;;;\r\n", "FN:Ann Li\r\n")},
      {"no base", "", Person("", "N:Lee;Anne;;;\r\n", "FN:Anne Lee\r\n"),
       Person("", "N:Li;Ann;;;\r\n", "FN:Ann Li\r\n")},
  };
  for (const Case& c : cases) {
    // Only the number of N and FN lines is checked, which has to be one each whichever side is
    // later.
    for (bool local_later : {false, true}) {
      MergeOutcome m = MergeCards(c.base, c.local, c.remote, local_later);
      EXPECT_EQ(CountNamed(m.card, "N"), 1) << c.name << ":\n" << m.card;
      EXPECT_EQ(CountNamed(m.card, "FN"), 1) << c.name << ":\n" << m.card;
    }
  }
  // The first case again, now for its content. N and FN are merged apart from each other: the
  // changed N comes from here and the changed FN from there. The remote side is the later one, yet
  // its unchanged N doesn't replace the local change.
  MergeOutcome m = MergeCards(Person("", "N:Lee;Ann;;;\r\n", "FN:Ann Lee\r\n"),
                              Person("", "N:Lee;Anne;;;\r\n", "FN:Ann Lee\r\n"),
                              Person("", "N:Lee;Ann;;;\r\n", "FN:Dr Ann Lee\r\n"), false);
  EXPECT_TRUE(SameProperties(m.card, Person("", "N:Lee;Anne;;;\r\n", "FN:Dr Ann Lee\r\n")));
}

// Whether a card changed is asked of its content: the same entries under other group
// names are the same card, entries in another order or of another label are not.
TEST(CardMergeTest, SamePropertiesComparesEntriesNotGroupNames) {
  // Order counts within one property but not between properties: NOTE may move past TEL, while two
  // TEL lines may not change places. A label belongs to its entry, so boat moving from number 1 to
  // number 2 makes another card.
  struct Case {
    const char* name;
    std::string a, b;
    bool same;
  } cases[] = {
      {"groups numbered otherwise",
       Labelled("item1", "TEL:1", "boat") + Labelled("item2", "EMAIL;TYPE=INTERNET:a@x", "club"),
       Labelled("item2", "TEL:1", "boat") + Labelled("item1", "EMAIL;TYPE=INTERNET:a@x", "club"),
       true},
      {"properties in another order", "NOTE:n\r\n" + Tel("HOME", "1"),
       Tel("HOME", "1") + "NOTE:n\r\n", true},
      {"entries in another order", Tel("HOME", "1") + Tel("WORK", "2"),
       Tel("WORK", "2") + Tel("HOME", "1"), false},
      {"another label", Labelled("item1", "TEL:1", "boat"), Labelled("item1", "TEL:1", "shed"),
       false},
      {"a label moved to another entry",
       Labelled("item1", "TEL:1", "boat") + "TEL;TYPE=HOME,VOICE:2\r\n",
       "TEL;TYPE=HOME,VOICE:1\r\n" + Labelled("item1", "TEL:2", "boat"), false},
      {"an entry more", Tel("HOME", "1"), Tel("HOME", "1") + Tel("HOME", "1"), false},
  };
  for (const Case& c : cases) {
    // Asked in both directions, because a check that only looked for a's entries in b would miss
    // the extra copy in "an entry more" one way round.
    EXPECT_EQ(SameProperties(Person(c.a), Person(c.b)), c.same) << c.name;
    EXPECT_EQ(SameProperties(Person(c.b), Person(c.a)), c.same) << c.name;
  }
}

// A list of many entries merged entry by entry: changes at both ends on both sides all
// survive, in order.
TEST(CardMergeTest, AListOfManyEntriesMergesEveryChange) {
  std::string middle;
  // The numbers run from 100000 to 119999, so each entry is distinct and can be matched with only
  // one in the other cards. At this length, comparing every entry with every other would take
  // about 400 million steps.
  for (int i = 0; i < 20000; ++i) middle += Tel("WORK", std::to_string(100000 + i));
  std::string base = Person(Tel("HOME", "1") + middle + Tel("CELL", "2"));
  std::string local = Person(Tel("HOME", "11") + middle + Tel("CELL", "2"));
  // The remote card changes the last entry and adds one after it, while the local card changes the
  // first. The long run between them is the same in all three cards and has to be matched up for
  // either change to find its place.
  std::string remote = Person(Tel("HOME", "1") + middle + Tel("CELL", "22") + Tel("MAIN", "3"));
  MergeOutcome m = MergeCards(base, local, remote, false);
  EXPECT_FALSE(m.conflict);
  EXPECT_TRUE(SameProperties(
      m.card, Person(Tel("HOME", "11") + middle + Tel("CELL", "22") + Tel("MAIN", "3"))));
  // Both sides need writing: the local card lacks CELL 22 and MAIN 3, and the remote card lacks
  // HOME 11.
  EXPECT_TRUE(m.local_changed);
  EXPECT_TRUE(m.remote_changed);
}

// A card of many properties (merging once walked the card for each of its lines): changes
// at either end of it, on both sides, all survive, and the order of properties is kept.
TEST(CardMergeTest, ACardOfManyPropertiesMergesEveryChange) {
  std::string lines;
  for (int i = 0; i < 5000; ++i) {
    // Each line has a property name of its own, from X-P0:v0 to X-P4999:v4999, so the size lies in
    // the number of properties and not in one long list.
    lines += "X-P" + std::to_string(i) + ":v" + std::to_string(i) + "\r\n";
  }
  std::string base = Card("X-FIRST:a\r\n" + lines + "X-LAST:z\r\n");
  std::string local = Card("X-FIRST:b\r\n" + lines + "X-LAST:z\r\n");
  // The remote card changes the last property and adds a NOTE behind it. The local card changed
  // only the first, so no property was changed on both sides.
  std::string remote = Card("X-FIRST:a\r\n" + lines + "X-LAST:y\r\nNOTE:new\r\n");
  MergeOutcome m = MergeCards(base, local, remote, false);
  EXPECT_FALSE(m.conflict);
  EXPECT_TRUE(SameProperties(m.card, Card("X-FIRST:b\r\n" + lines + "X-LAST:y\r\nNOTE:new\r\n")));
  // SameProperties accepts properties in any order, so the order is checked by position in the
  // text: the first property, then the last of the long run, then X-LAST.
  EXPECT_LT(m.card.find("X-FIRST"), m.card.find("X-P4999"));
  EXPECT_LT(m.card.find("X-P4999"), m.card.find("X-LAST"));
  // The merged card differs from the local one in X-LAST and NOTE alone. This shows that
  // SameProperties still sees so small a difference in a card of this size, which gives the
  // equality above its worth.
  EXPECT_FALSE(SameProperties(m.card, local));
}

}  // namespace
}  // namespace absync
