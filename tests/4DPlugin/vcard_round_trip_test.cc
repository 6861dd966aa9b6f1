// A person given every value the commands can set, written out with KOV_AB_GetPersonAsVCard
// and read back with KOV_AB_CreatePersonWithVCard, reads back the same through every code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/4DPlugin/writing_testutil.h"

namespace abtest {
namespace {

class VCardRoundTripTest : public WritingTest {
 protected:
  int32_t ThroughVCard(int32_t person) {
    Variable ref = Variable::Longint(person);
    Variable text = Variable::Text("");
    EXPECT_TRUE(Run("KOV_AB_GetPersonAsVCard", {&ref, &text}).alerts.empty());
    card_ = text.bytes();
    Variable in = Variable::Text(card_);
    return RunForResult("KOV_AB_CreatePersonWithVCard", {&in});
  }

  PA_Date Birthday(int32_t person) {
    Variable ref = Variable::Longint(person);
    Variable date = Variable::Date(9, 9, 9);
    Run("KOV_AB_GetBirthdayDate", {&ref, &date});
    return date.date();
  }

  std::vector<char> Image(int32_t person) {
    Variable ref = Variable::Longint(person);
    Variable blob = Variable::Blob({});
    Run("KOV_AB_GetContactImage", {&ref, &blob});
    return blob.blob_bytes();
  }

  std::string card_;
};

TEST_F(VCardRoundTripTest, EveryCodeReadsTheSameAfterARoundTrip) {
  // East of GMT by 12 hours in December: noon GMT is already the next day there.
  env_.SetVariable("TZ", "Pacific/Auckland");
  int32_t p = NewPerson();
  // Mac OS Roman bytes: e-acute, u-umlaut, and a note with 4D's line breaks.
  const std::vector<std::pair<const char*, std::string>> texts = {
      {"KOV_AB_SetFirstName", "Ren\x8E"},
      {"KOV_AB_SetLastName", "M\x9Fller; Jr, \\"},
      {"KOV_AB_SetOrganization", "Acme, Inc."},
      {"KOV_AB_SetJobTitle", "Chief; of staff"},
      {"KOV_AB_SetHomePage", "http://acme.example/x"},
  };
  for (const auto& [command, value] : texts) {
    Variable ref = Variable::Longint(p);
    Variable text = Variable::String(value);
    EXPECT_TRUE(Run(command, {&ref, &text}).alerts.empty()) << command;
  }
  {
    Variable ref = Variable::Longint(p);
    Variable note = Variable::Text("line one\nline two, three; four");
    EXPECT_TRUE(Run("KOV_AB_SetNote", {&ref, &note}).alerts.empty());
  }
  SetPhones(
      p, Variable::TextArray({"+1 555 0100", "+1 555 0101", "0612", "x", "0800", "0801", "0802"}));
  // The work address is empty: two entries all the same, as the command always makes them.
  SetAddresses(p, Variable::TextArray({"1 Main St\nFlat 2", "Par\x8Es", "IDF", "75005", "France"}),
               Variable::TextArray({}));
  for (const char* command : {"KOV_AB_SetEmails", "KOV_AB_SetAIM", "KOV_AB_SetMSN", "KOV_AB_SetICQ",
                              "KOV_AB_SetYAHOO", "KOV_AB_SetJABBER"}) {
    EXPECT_TRUE(SetPair(command, p, "home@x.example", "work@x.example").alerts.empty());
  }
  // An entry left with the empty text: the entry stays, only its value is gone.
  WriteByCode("KOV_AB_ReplaceValue", p, 7, "");
  {
    Variable ref = Variable::Longint(p);
    Variable day = Variable::Date(24, 12, 1970);
    EXPECT_TRUE(Run("KOV_AB_SetBirthday", {&ref, &day}).alerts.empty());
    Variable blob = Variable::Blob({'\xFF', '\xD8', '\xFF', '\0', '\x80', 'j'});
    Variable image_ref = Variable::Longint(p);
    EXPECT_EQ(Run("KOV_AB_SetContactImage", {&image_ref, &blob}).result, 0);
  }
  RunWithLongs("KOV_AB_SetViewAsCompany", {p});

  int32_t copy = ThroughVCard(p);
  ASSERT_NE(copy, 0) << card_;
  for (int16_t code = 0; code <= 34; ++code) {
    EXPECT_EQ(ValueOf(copy, code), ValueOf(p, code)) << "code " << code << "\n" << card_;
  }
  EXPECT_EQ(ValueOf(copy, 0), "M\x9Fller; Jr, \\");
  EXPECT_EQ(ValueOf(copy, 22), "0800");
  PA_Date day = Birthday(copy);
  EXPECT_EQ(day.fDay, 24);
  EXPECT_EQ(day.fMonth, 12);
  EXPECT_EQ(day.fYear, 1970);
  EXPECT_EQ(Image(copy), Image(p));
  Variable copy_ref = Variable::Longint(copy);
  EXPECT_EQ(RunForResult("KOV_AB_IsACompany", {&copy_ref}), 1);
  // The empty work e-mail and the empty work address are still there to be replaced.
  for (int32_t person : {p, copy}) {
    WriteByCode("KOV_AB_ReplaceValue", person, 7, "new@x.example");
    WriteByCode("KOV_AB_ReplaceValue", person, 31, "Lyon");
  }
  EXPECT_EQ(ValueOf(copy, 7), "new@x.example");
  EXPECT_EQ(ValueOf(copy, 31), "Lyon");
}

// Birthdays past year 9999 once came back from the person's own card as none, and the null
// date and year 0 were written as BDAY lines that no reader takes.
TEST_F(VCardRoundTripTest, BirthdaysOfEveryYearSurviveTheCardOrLeaveNoLine) {
  env_.SetVariable("TZ", "Europe/Paris");
  const struct {
    int16_t day, month, year;
    const char* line;  // the card's BDAY line; null: none
  } cases[] = {
      {24, 12, 1970, "\r\nBDAY:1970-12-24\r\n"},
      {1, 1, 10000, "\r\nBDAY:+10000-01-01\r\n"},
      {29, 2, 10000, "\r\nBDAY:+10000-02-29\r\n"},
      {31, 12, 32767, "\r\nBDAY:+32767-12-31\r\n"},
      {0, 0, 0, nullptr},  // the null date: 31 December of the year -1
      {1, 3, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.day) + "/" + std::to_string(c.month) + "/" +
                 std::to_string(c.year));
    int32_t p = NewPerson();
    Variable ref = Variable::Longint(p);
    Variable day = Variable::Date(c.day, c.month, c.year);
    EXPECT_TRUE(Run("KOV_AB_SetBirthday", {&ref, &day}).alerts.empty());
    int32_t copy = ThroughVCard(p);
    ASSERT_NE(copy, 0) << card_;
    PA_Date got = Birthday(copy);
    if (c.line == nullptr) {
      EXPECT_EQ(card_.find("BDAY"), std::string::npos) << card_;
      EXPECT_EQ(got.fYear, 0);
      EXPECT_EQ(got.fMonth, 0);
      EXPECT_EQ(got.fDay, 0);
      continue;
    }
    EXPECT_NE(card_.find(c.line), std::string::npos) << card_;
    EXPECT_EQ(got.fDay, c.day);
    EXPECT_EQ(got.fMonth, c.month);
    EXPECT_EQ(got.fYear, c.year);
  }
}

// URLs and phone numbers were written with the escapes of text (a\;b\,c), which do not
// apply to a uri or a phone number in vCard 3.0.
TEST_F(VCardRoundTripTest, UrlsAndPhonesAreWrittenAsTheyAreAndReadInEitherForm) {
  const std::string url = "http://example.com/a;b,c?x=1";
  const std::string phone = "+1 555 0100;ext=2";
  int32_t p = NewPerson();
  Variable ref = Variable::Longint(p);
  Variable home_page = Variable::String(url);
  EXPECT_TRUE(Run("KOV_AB_SetHomePage", {&ref, &home_page}).alerts.empty());
  SetPhones(p, Variable::TextArray({phone}));
  int32_t copy = ThroughVCard(p);
  ASSERT_NE(copy, 0) << card_;
  EXPECT_NE(card_.find("\r\nURL:" + url + "\r\n"), std::string::npos) << card_;
  EXPECT_NE(card_.find(":" + phone + "\r\n"), std::string::npos) << card_;
  EXPECT_EQ(card_.find('\\'), std::string::npos) << card_;
  EXPECT_EQ(ValueOf(copy, 4), url);
  EXPECT_EQ(ValueOf(copy, 18), phone);
  // Cards of other writers, and ours of before, escape them: read as the same values.
  Variable escaped = Variable::Text(
      "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Doe;J;;;\r\nURL:http://example.com/a\\;b\\,c?x=1\r\n"
      "TEL;TYPE=WORK:+1 555 0100\\;ext=2\r\nEND:VCARD\r\n");
  int32_t other = RunForResult("KOV_AB_CreatePersonWithVCard", {&escaped});
  ASSERT_NE(other, 0);
  EXPECT_EQ(ValueOf(other, 4), url);
  EXPECT_EQ(ValueOf(other, 18), phone);
}

}  // namespace
}  // namespace abtest
