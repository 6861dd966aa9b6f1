// The three-way merge of cards, property by property.
#include "tools/abtool/sync/card_merge.h"

#include <gtest/gtest.h>

namespace absync {
namespace {

// Every line in `lines` has to bring its own \r\n, because END:VCARD is appended straight after
// it. UID and FN stay the same, so two cards differ only in the lines passed in.
std::string Card(const std::string& lines) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u\r\nFN:Ann\r\n" + lines + "END:VCARD\r\n";
}

TEST(CardMergeTest, EachPropertyTakesTheSideThatChangedIt) {
  struct Case {
    const char* name;
    std::string base, local, remote;
    bool local_later;
    std::string expected;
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
    // `local_later` matters only when both sides changed the same property: "there only" passes
    // true and still expects the remote note.
    MergeOutcome m = MergeCards(Card(c.base), Card(c.local), Card(c.remote), c.local_later);
    EXPECT_TRUE(SameProperties(m.card, Card(c.expected))) << c.name << ":\n" << m.card;
    EXPECT_EQ(m.conflict, c.conflict) << c.name;
    // The expected flags are derived rather than listed: a side counts as changed when the merge
    // result differs from what it had. In "here only" the result equals the local card, so
    // local_changed is false and remote_changed is true.
    EXPECT_EQ(m.local_changed, !SameProperties(Card(c.expected), Card(c.local))) << c.name;
    EXPECT_EQ(m.remote_changed, !SameProperties(Card(c.expected), Card(c.remote))) << c.name;
  }
}

// A card of many properties (merging once walked the card for each of its lines): changes
// at either end of it, on both sides, all survive, and the order of properties is kept.
TEST(CardMergeTest, ACardOfManyPropertiesMergesEveryChange) {
  // These lines are identical in all three versions, so the merge has to carry them through
  // untouched between the edited ends.
  std::string lines;
  for (int i = 0; i < 5000; ++i) {
    lines += "X-P" + std::to_string(i) + ":v" + std::to_string(i) + "\r\n";
  }
  std::string base = Card("X-FIRST:a\r\n" + lines + "X-LAST:z\r\n");
  std::string local = Card("X-FIRST:b\r\n" + lines + "X-LAST:z\r\n");
  std::string remote = Card("X-FIRST:a\r\n" + lines + "X-LAST:y\r\nNOTE:new\r\n");
  MergeOutcome m = MergeCards(base, local, remote, false);
  EXPECT_FALSE(m.conflict);
  EXPECT_TRUE(SameProperties(m.card, Card("X-FIRST:b\r\n" + lines + "X-LAST:y\r\nNOTE:new\r\n")));
  // Order is checked by position in the text, separately from the SameProperties comparison.
  EXPECT_LT(m.card.find("X-FIRST"), m.card.find("X-P4999"));
  EXPECT_LT(m.card.find("X-P4999"), m.card.find("X-LAST"));
  // Shows that SameProperties can tell large cards apart, so the match above means something.
  EXPECT_FALSE(SameProperties(m.card, local));
}

}  // namespace
}  // namespace absync
