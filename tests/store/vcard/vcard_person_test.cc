/*
 * Checks the mapping between vCard bytes and person records in both directions. PersonFrom turns
 * bytes into a person and VCardOf turns a person into bytes; the other helpers flatten a person's
 * values to text, so that two persons can be compared as strings. Most tests read a card or fill a
 * person, write it, read the result and compare the two snapshots. Two things differ by design
 * after such a trip and are taken out before comparing: the record's identifier, and the time of
 * day of a birthday that was not read from a card.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "store/address_book.h"
#include "store/cf/object.h"
#include "store/engine/private_properties.h"
#include "store/store_testing.h"
#include "store/vcard/vcard_reader.h"
#include "tests/store/file/test_env.h"
#include "tests/store/vcard/vcard_testutil.h"

namespace store::vcard {
namespace {

// A null value, or one that is not a string, gives an empty string, so callers can pass the result
// of a lookup without checking it.
std::string Utf8(CFTypeRef value) {
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) return std::string();
  CFStringRef s = static_cast<CFStringRef>(value);
  CFIndex used = 0;
  CFRange all = CFRangeMake(0, CFStringGetLength(s));
  // With no buffer the call only measures: used becomes the number of UTF-8 bytes, which sizes the
  // string that the second call fills. Text that has no UTF-8 form, such as half a surrogate pair,
  // becomes a question mark.
  CFStringGetBytes(s, all, kCFStringEncodingUTF8, '?', false, nullptr, 0, &used);
  std::string out(static_cast<size_t>(used), '\0');
  CFStringGetBytes(s, all, kCFStringEncodingUTF8, '?', false, reinterpret_cast<UInt8*>(out.data()),
                   used, &used);
  return out;
}

// The Holder is empty when the bytes hold no card, so tests assert on it before they use the
// person.
Holder<ABPersonRef> PersonFrom(const std::string& bytes) {
  Holder<CFDataRef> data(CFDataCreate(kCFAllocatorDefault,
                                      reinterpret_cast<const UInt8*>(bytes.data()),
                                      static_cast<CFIndex>(bytes.size())));
  return Holder<ABPersonRef>(ABPersonCreateWithVCardRepresentation(data.get()));
}

// An empty string stands for a refused write; a written card is never empty, as it has at least
// its BEGIN and END lines.
std::string VCardOf(ABPersonRef person) {
  Holder<CFDataRef> data(ABPersonCopyVCardRepresentation(person));
  if (!data) return std::string();
  return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data.get())),
                     static_cast<size_t>(CFDataGetLength(data.get())));
}

// A property that is not set and one set to empty text both give an empty string, so comparisons
// made through this helper do not tell them apart.
std::string Text(ABPersonRef person, CFStringRef property) {
  Holder<CFTypeRef> value(ABRecordCopyValue(person, property));
  return Utf8(value.get());
}

// The entries of a multi-string as "label=value", primary marked with "*".
std::vector<std::string> Entries(ABPersonRef person, CFStringRef property) {
  std::vector<std::string> out;
  Holder<CFTypeRef> held(ABRecordCopyValue(person, property));
  // The cast is not checked: property must be one that holds a multi-value.
  ABMultiValueRef multi = static_cast<ABMultiValueRef>(held.get());
  // No multi-value and one without entries both give an empty list.
  if (multi == nullptr) return out;
  // The primary entry is known by its identifier and not by its place, which is why each entry's
  // identifier is fetched and compared below.
  Holder<CFStringRef> primary(ABMultiValueCopyPrimaryIdentifier(multi));
  for (unsigned int i = 0; i < ABMultiValueCount(multi); ++i) {
    Holder<CFTypeRef> value(ABMultiValueCopyValueAtIndex(multi, i));
    Holder<CFStringRef> label(ABMultiValueCopyLabelAtIndex(multi, i));
    Holder<CFStringRef> id(ABMultiValueCopyIdentifierAtIndex(multi, i));
    std::string entry = Utf8(label.get()) + "=";
    // An address is a dictionary and is flattened to street|city|state|zip|country|code. A missing
    // key leaves its field empty but keeps the bar, so Halle without a state reads as
    // Halle||06789.
    if (value && CFGetTypeID(value.get()) == CFDictionaryGetTypeID()) {
      CFDictionaryRef address = static_cast<CFDictionaryRef>(value.get());
      const CFStringRef keys[] = {kABAddressStreetKey,  kABAddressCityKey,
                                  kABAddressStateKey,   kABAddressZIPKey,
                                  kABAddressCountryKey, kABAddressCountryCodeKey};
      for (size_t k = 0; k < 6; ++k) {
        if (k > 0) entry += "|";
        entry += Utf8(CFDictionaryGetValue(address, keys[k]));
      }
    } else {
      entry += Utf8(value.get());
    }
    if (primary && id && CFEqual(primary.get(), id.get())) entry += "*";
    out.push_back(entry);
  }
  return out;
}

// Gives the date and time in GMT, or an empty string when no birthday is set. A birthday read from
// a card shows 12:00 here.
std::string Birthday(ABPersonRef person) {
  Holder<CFTypeRef> value(ABRecordCopyValue(person, kABBirthdayProperty));
  if (!value) return std::string();
  // The null time zone makes this GMT whatever zone the machine is in, so expected texts can be
  // fixed strings.
  CFGregorianDate d = CFAbsoluteTimeGetGregorianDate(
      CFDateGetAbsoluteTime(static_cast<CFDateRef>(value.get())), nullptr);
  // The longest year used in these tests has nine digits: 999999999-12-31 12:00 takes 21
  // characters, well within the buffer. Years below 1000 are padded to four digits.
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", static_cast<int>(d.year), d.month,
                d.day, d.hour, d.minute);
  return text;
}

// No image counts as 0 bytes, which leaves -1 free to mean "not checked" in the table of expected
// values.
CFIndex ImageSize(ABPersonRef person) {
  Holder<CFDataRef> image(ABPersonCopyImageData(person));
  return image ? CFDataGetLength(image.get()) : 0;
}

// Every value the mapping models, and the kept lines but the identifier, as text.
std::string Snapshot(ABPersonRef person) {
  // Each value goes on a line behind its name, so a failed comparison of two snapshots shows which
  // property differs.
  std::string out;
  const std::pair<const char*, CFStringRef> texts[] = {
      {"last", kABLastNameProperty},     {"first", kABFirstNameProperty},
      {"middle", kABMiddleNameProperty}, {"title", kABTitleProperty},
      {"suffix", kABSuffixProperty},     {"nick", kABNicknameProperty},
      {"org", kABOrganizationProperty},  {"dept", kABDepartmentProperty},
      {"job", kABJobTitleProperty},      {"home page", kABHomePageProperty},
      {"note", kABNoteProperty},
  };
  for (const auto& [name, property] : texts)
    out += std::string(name) + ": " + Text(person, property) + "\n";
  const std::pair<const char*, CFStringRef> multis[] = {
      {"email", kABEmailProperty},        {"phone", kABPhoneProperty},
      {"address", kABAddressProperty},    {"aim", kABAIMInstantProperty},
      {"msn", kABMSNInstantProperty},     {"icq", kABICQInstantProperty},
      {"yahoo", kABYahooInstantProperty}, {"jabber", kABJabberInstantProperty},
      {"urls", kABURLsProperty},
  };
  // The entries keep their order and the primary mark, so a trip that reorders entries or loses
  // the primary one changes the snapshot.
  for (const auto& [name, property] : multis) {
    for (const std::string& e : Entries(person, property))
      out += std::string(name) + ": " + e + "\n";
  }
  out += "birthday: " + Birthday(person) + "\n";
  Holder<CFTypeRef> flags(ABRecordCopyValue(person, kABPersonFlags));
  // A person without flags counts as 0, the same as one whose flags are 0.
  SInt32 f = 0;
  if (flags) CFNumberGetValue(static_cast<CFNumberRef>(flags.get()), kCFNumberSInt32Type, &f);
  out += "flags: " + std::to_string(f) + "\n";
  // Only the size of the image is compared, not its bytes.
  out += "image: " + std::to_string(ImageSize(person)) + "\n";
  std::string extras = Text(person, kVCardExtrasProperty);
  size_t start = 0;
  // The kept lines are joined by CRLF with none behind the last. There end is set to the size, and
  // start becomes size + 2, which ends the loop.
  while (start < extras.size()) {
    size_t end = extras.find("\r\n", start);
    if (end == std::string::npos) end = extras.size();
    std::string line = extras.substr(start, end - start);
    // A kept identifier, grouped or not, is never written back.
    std::string head = line.substr(0, line.find_first_of(";:"));
    // Drops the group in front of the name: item1.X-ABUID becomes X-ABUID, while a name without a
    // dot is taken whole.
    std::string name = head.substr(head.rfind('.') == std::string::npos ? 0 : head.rfind('.') + 1);
    if (name != "X-ABUID") out += "kept: " + line + "\n";
    start = end + 2;
  }
  return out;
}

// A written card without its X-ABUID line (a new record has a new identifier).
std::string WithoutUid(std::string card) {
  // The CRLF in front ties the match to the start of a line; the first line of a card is BEGIN, so
  // X-ABUID always has one before it.
  size_t at = card.find("\r\nX-ABUID:");
  if (at == std::string::npos) return card;
  size_t end = card.find("\r\n", at + 2);
  // A line that begins with a space continues the one before. As long as the next line does, end
  // moves on to that line's end, so that no piece of the identifier is left behind to be joined to
  // the line above.
  while (end != std::string::npos && end + 2 < card.size() && card[end + 2] == ' ') {
    end = card.find("\r\n", end + 2);  // a folded identifier
  }
  // Takes out the CRLF before the identifier and leaves the one behind it, so the lines on either
  // side are still parted by exactly one.
  return card.erase(at, end - at);
}

// What a corpus file must give. A null text is not checked, while an empty one demands that the
// value is empty or missing.
struct Expected {
  const char* file;
  const char* last;
  const char* first;
  // The three lists are compared only when last is not null; an empty list then demands that the
  // property has no entries.
  std::vector<std::string> emails;
  std::vector<std::string> phones;
  std::vector<std::string> addresses;  // label=street|city|state|zip|country|code
  // -1 when the image is not checked; 0 demands that there is none.
  CFIndex image_size;
  const char* birthday;  // "YYYY-MM-DD 12:00", or "" for none
  const char* note;      // nullptr: not checked
  const char* organization;
};

// The address book's built-in labels are stored in this marked form, while a label of the user's
// own is plain text, such as Club or Boat further down.
const char* const kHome = "_$!<Home>!$_";

TEST(VCardPersonTest, ReadsTheValuesOfRealCards) {
  // Text outside ASCII is written as UTF-8 bytes in hex escapes. Where a digit follows such an
  // escape the literal is split in two, because a hex escape takes in every hex digit behind it:
  // the 1 after \x89 would otherwise become part of the same escape.
  const std::vector<Expected> table = {
      {"apple-ccs-calendarserver/8424B7F0-C878-4722-B522-EBB07CF48AD7.vcf",
       "\xE3\x83\x90\xE3\x82\xA4\xE3\x83\x88",
       "\xE3\x83\x80\xE3\x83\x96\xE3\x83\xAB",
       {"_$!<Work>!$_=doublebytes@example.com*"},
       {"_$!<Work>!$_=777-777-7777*", "_$!<Mobile>!$_=8888888888"},
       {"_$!<Work>!$_=1-23-4 Irohacho #2|Tokyo|Japan|33-3333|Japan|us*"},
       0,
       "",
       "\xE6\x97\xA5\xE6\x9C\xAC\xE3\x81\xA7\xE3\x81\x99\xE3\x82\x88\xE3\x80\x82",
       ""},
      {"ez-vcard/John_Doe_IPHONE.vcf",
       "Doe",
       "John",
       {"_$!<Other>!$_=john.doe@ibm.com*"},
       {"_$!<Mobile>!$_=905-555-1234*", "_$!<Home>!$_=905-666-1234", "_$!<Work>!$_=905-777-1234",
        "_$!<HomeFAX>!$_=905-888-1234", "_$!<WorkFAX>!$_=905-999-1234",
        "_$!<Pager>!$_=905-111-1234", "_$!<AssistantPhone>!$_=905-222-1234"},
       {"_$!<Home>!$_=Silicon Alley 5,|New York|New York|12345|United States of America|*",
        "_$!<Work>!$_=Street4\nBuilding 6\nFloor 8|New York||12345|USA|"},
       32531,
       "2012-06-06 12:00",
       nullptr,
       "IBM"},
      {"ez-vcard/John_Doe_MS_OUTLOOK.vcf",
       "Doe",
       "John",
       {"_$!<Other>!$_=john.doe@ibm.cm*"},
       {"_$!<Work>!$_=(905) 555-1234", "_$!<Home>!$_=(905) 666-1234"},
       {"_$!<Work>!$_=Cresent moon drive|Albaney|New York|12345|United States of America|*",
        "_$!<Home>!$_=Silicon Alley 5,|New York|New York|12345|United States of America|"},
       -1,
       "1980-03-22 12:00",
       nullptr,
       "IBM"},
      {"aosp-vcard/v21_japanese_2.vcf",
       "\xE5\xAE\x89\xE8\x97\xA4",
       "\xE3\x83\xAD\xE3\x82\xA4\xE3\x83\x89"
       "1",
       {},
       {},
       {std::string(kHome) + "=\xE6\x9D\xB1\xE4\xBA\xAC\xE9\x83\xBD\xE6\xB8\x8B\xE8\xB0\xB7\xE5\x8C"
                             "\xBA\xE6\xA1\x9C\xE4\xB8\x98\xE7\x94\xBA"
                             "26-1"
                             "\xE3\x82\xBB\xE3\x83\xAB\xE3\x83\xAA\xE3\x82\xA2\xE3\x83\xB3\xE3\x82"
                             "\xBF\xE3\x83\xAF\xE3\x83\xBC"
                             "6\xE9\x9A\x8E|||150-8512||"},
       0,
       "",
       "\xE3\x83\xA1\xE3\x83\xA2",
       ""},
      {"thunderbird/v3-uri-binary-png.vcf",
       nullptr,
       nullptr,
       {},
       {},
       {},
       11019,
       nullptr,
       nullptr,
       nullptr},
      {"thunderbird/v3-binary-jpeg.vcf",
       nullptr,
       nullptr,
       {},
       {},
       {},
       5321,
       nullptr,
       nullptr,
       nullptr},
      {"eds/photo-1.vcf", nullptr, nullptr, {}, {}, {}, 2780, nullptr, nullptr, nullptr},
      {"kcontacts/vcard8.vcf",
       nullptr,
       nullptr,
       {},
       {},
       {},
       -1,
       nullptr,
       "line one\nline two\nline three\n",
       nullptr},
      // clang-format off
      {"ez-vcard/rfc6350-example.vcf", "Perreault", "Simon",
       {"_$!<Work>!$_=simon.perreault@viagenie.ca"},
       {"_$!<Work>!$_=+1-418-656-9254;ext=102*", "_$!<Mobile>!$_=+1-418-262-6501"},
       {"_$!<Work>!$_=Suite D2-630\n2875 Laurier|Quebec|QC|G1V 2M2|Canada|"},
       0, "", nullptr, "Viagenie"},
      {"folkerkinzel-vcards/v3Utf16Bom.vcf", "Kinzel", "Folker",
       {"_$!<Other>!$_=email1@wumms.de", "_$!<Other>!$_=email2@folker-kinzel.de"},
       {"_$!<Other>!$_=0123-45678"},
       {"_$!<Other>!$_=Berliner Str. 85|Halle||06789|DE|"},
       0, "1978-03-11 12:00", nullptr, ""},
      {"eds/5.vcf", "", "\xE5\x8D\x81\xE5\x9F\x8E\xE7\x9B\xAE\xE7\xAE\xA1\xE7\x90\x86\xE5\xA4\xA7\xE5\x9E\x8B\xE7\x9F\xA5\xE5\xBA\xA7",
       {"_$!<Other>!$_=weird@weird.com"},
       {"_$!<Work>!$_=\xE5\x8D\x81\xE5\x9F\x8E\xE7\x9B\xAE\xE7\xAE\xA1\xE7\x90\x86\xE5\xA4\xA7\xE5\x9E\x8B\xE7\x9F\xA5\xE5\xBA\xA7",
        "_$!<WorkFAX>!$_=\xE5\x8D\x81\xE5\x9F\x8E\xE7\x9B\xAE\xE7\xAE\xA1\xE7\x90\x86\xE5\xA4\xA7\xE5\x9E\x8B\xE7\x9F\xA5\xE5\xBA\xA7",
        "_$!<Home>!$_=\xE5\x8D\x81\xE5\x9F\x8E\xE7\x9B\xAE\xE7\xAE\xA1\xE7\x90\x86\xE5\xA4\xA7\xE5\x9E\x8B\xE7\x9F\xA5\xE5\xBA\xA7",
        "_$!<Mobile>!$_=\xE5\x8D\x81\xE5\x9F\x8E\xE7\x9B\xAE\xE7\xAE\xA1\xE7\x90\x86\xE5\xA4\xA7\xE5\x9E\x8B\xE7\x9F\xA5\xE5\xBA\xA7"},
       {"_$!<Work>!$_=\xE5\x8D\x81\xE5\x9F\x8E\xE7\x9B\xAE\xE7\xAE\xA1\xE7\x90\x86\xE5\xA4\xA7\xE5\x9E\x8B\xE7\x9F\xA5\xE5\xBA\xA7\n"
        "\xE5\x8D\x81\xE5\x9F\x8E\xE7\x9B\xAE\xE7\xAE\xA1\xE7\x90\x86\xE5\xA4\xA7\xE5\x9E\x8B\xE7\x9F\xA5\xE5\xBA\xA7\n"
        "\xE5\x8D\x81\xE5\x9F\x8E\xE7\x9B\xAE\xE7\xAE\xA1\xE7\x90\x86\xE5\xA4\xA7\xE5\x9E\x8B\xE7\x9F\xA5\xE5\xBA\xA7\n"
        "\xE5\x8D\x81\xE5\x9F\x8E\xE7\x9B\xAE\xE7\xAE\xA1\xE7\x90\x86\xE5\xA4\xA7\xE5\x9E\x8B\xE7\x9F\xA5\xE5\xBA\xA7|||||*"},
       0, "", nullptr, "\xE5\x8D\x81\xE5\x9F\x8E\xE7\x9B\xAE\xE7\xAE\xA1\xE7\x90\x86\xE5\xA4\xA7\xE5\x9E\x8B\xE7\x9F\xA5\xE5\xBA\xA7"},
      {"kcontacts/vcard9.vcf", nullptr, nullptr, {}, {}, {}, 0, "",
       "\xD0\x94\xD0\xBB\xD0\xB8\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB9 \xD0\xBA\xD0\xBE\xD0\xBC\xD0\xBC\xD0\xB5\xD0\xBD\xD1\x82\xD0\xB0\xD1\x80\xD0\xB8\xD0\xB9 "
       "\xD0\xBD\xD0\xB0 \xD1\x80\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xBE\xD0\xBC \xD1\x8F\xD0\xB7\xD1\x8B\xD0\xBA\xD0\xB5, \xD1\x87\xD1\x82\xD0\xBE\xD0\xB1\xD1\x8B "
       "\xD0\xB2 \xD1\x80\xD0\xB5\xD0\xB7\xD1\x83\xD0\xBB\xD1\x8C\xD1\x82\xD0\xB0\xD1\x82\xD0\xB5 \xD0\xBF\xD0\xBE\xD0\xBB\xD1\x83\xD1\x87\xD0\xB8\xD0\xBB\xD0\xB0\xD1\x81\xD1\x8C "
       "\xD1\x81\xD1\x82\xD1\x80\xD0\xBE\xD0\xBA\xD0\xB0 \xD0\xB1\xD0\xBE\xD0\xBB\xD0\xB5\xD0\xB5 70 \xD1\x81\xD0\xB8\xD0\xBC\xD0\xB2\xD0\xBE\xD0\xBB\xD0\xBE\xD0\xB2.",
       nullptr},
      {"ez-vcard/John_Doe_GMAIL.vcf", "Doe", "John",
       {"_$!<Home>!$_=john.doe@ibm.com"},
       {"_$!<Mobile>!$_=905-555-1234", "_$!<Home>!$_=905-666-1234"},
       {"_$!<Home>!$_=Crescent moon drive\n555-asd\nNice Area, Albaney, New York 12345\nUnited States of America|||||"},
       -1, "1980-03-22 12:00", nullptr, "IBM"},
      // clang-format on
  };
  for (const Expected& row : table) {
    // Names the corpus file in every failure below, which would otherwise show only the line of
    // this loop.
    SCOPED_TRACE(row.file);
    Holder<ABPersonRef> person = PersonFrom(ReadFile(CorpusPath(row.file)));
    ASSERT_TRUE(person);
    ABPersonRef p = person.get();
    if (row.last) {
      EXPECT_EQ(Text(p, kABLastNameProperty), row.last);
    }
    if (row.first) {
      EXPECT_EQ(Text(p, kABFirstNameProperty), row.first);
    }
    // The lists cannot be null themselves, so last decides for them: the rows that are only about
    // a photo or a note leave last null and skip these checks.
    if (row.last) {
      EXPECT_EQ(Entries(p, kABEmailProperty), row.emails);
      EXPECT_EQ(Entries(p, kABPhoneProperty), row.phones);
      EXPECT_EQ(Entries(p, kABAddressProperty), row.addresses);
    }
    // A row with 0 is checked too, and fails if an image turns up where the card has none or only
    // a link.
    if (row.image_size >= 0) {
      EXPECT_EQ(ImageSize(p), row.image_size);
    }
    // An empty string is not null, so it is compared and demands that no birthday was read.
    if (row.birthday) {
      EXPECT_EQ(Birthday(p), row.birthday);
    }
    if (row.note) {
      EXPECT_EQ(Text(p, kABNoteProperty), row.note);
    }
    if (row.organization) {
      EXPECT_EQ(Text(p, kABOrganizationProperty), row.organization);
    }
  }
}

// Reads, writes and reads again each file of the corpus and each fuzz input. Comparing the persons
// finds values lost or changed on the way; comparing the two written cards finds output that is
// not stable, such as kept lines that move or multiply.
TEST(VCardPersonTest, EveryCorpusFileRoundTrips) {
  int persons = 0;
  std::vector<std::string> files = CorpusFiles();
  for (const std::string& path : FilesIn("fuzz")) files.push_back(path);
  for (const std::string& path : files) {
    SCOPED_TRACE(path);
    Holder<ABPersonRef> person = PersonFrom(ReadFile(path));
    // Not every file holds a card that makes a person, and such a file is no failure here; the
    // count at the end sees to it that this does not hide too many.
    if (!person) continue;
    ++persons;
    std::string written = VCardOf(person.get());
    ASSERT_FALSE(written.empty());
    Holder<ABPersonRef> again = PersonFrom(written);
    ASSERT_TRUE(again);
    EXPECT_EQ(Snapshot(again.get()), Snapshot(person.get())) << written;
    // Writing again gives the same card, but for the new record's identifier.
    EXPECT_EQ(WithoutUid(VCardOf(again.get())), WithoutUid(written));
  }
  // Without this the test would pass on an empty corpus, or with a reader that refuses nearly
  // everything.
  EXPECT_GT(persons, 90);
}

// The reader and the writer keep their buffers from one card to the next: a card read after
// any other gives the same person, and the same card written, as it did after another.
TEST(VCardPersonTest, ACardReadsTheSameAfterAnyOther) {
  // The first pass, in file order, records what each file gives; the second compares against it in
  // another order.
  std::vector<std::string> files = CorpusFiles();
  for (const std::string& path : FilesIn("fuzz")) files.push_back(path);
  std::vector<std::string> persons, cards;
  for (const std::string& path : files) {
    Holder<ABPersonRef> person = PersonFrom(ReadFile(path));
    // A file that gives no person is recorded too, so that the three lists keep the same indexes
    // and a file that starts to give one later is noticed.
    persons.push_back(person ? Snapshot(person.get()) : "no person");
    cards.push_back(person ? WithoutUid(VCardOf(person.get())) : "");
  }
  // Backwards, so that each card follows another one than before, and each after one of
  // ours (which the reader treats apart).
  for (size_t i = files.size(); i-- > 0;) {
    SCOPED_TRACE(files[i]);
    // The person is dropped at once; the call is there for what it leaves in the reader's buffers.
    // The index wraps, so the last file follows card 0. Where that file gave no person the text is
    // empty, and the reader is given input without a card.
    PersonFrom(cards[(i + 1) % files.size()]);
    Holder<ABPersonRef> person = PersonFrom(ReadFile(files[i]));
    EXPECT_EQ(person ? Snapshot(person.get()) : "no person", persons[i]);
    if (person) {
      EXPECT_EQ(WithoutUid(VCardOf(person.get())), cards[i]);
    }
  }
}

}  // namespace
}  // namespace store::vcard

namespace store::vcard {
namespace {

// Wraps the lines of body as a 3.0 card. Each line in body must end in CRLF, or END:VCARD would be
// joined to it.
std::string Card(const std::string& body) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\n" + body + "END:VCARD\r\n";
}

// The label of an entry comes from its TYPE parameters, or from an X-ABLabel line of the same
// group. Each case is checked on the first read and again after a write, since a label must
// survive in whatever form the writer chooses for it.
TEST(VCardPersonTest, LabelsFromTypesAndGroups) {
  struct Case {
    std::string lines;
    CFStringRef property;
    std::vector<std::string> entries;
  };
  // Points to keep when changing the label rules: FAX joins HOME or WORK to one label whether
  // given in one TYPE or two, and alone means the work fax; PREF alone gives Main and also marks
  // the entry as primary; a bare parameter such as PAGER counts as a type; and ITEM2 labels item2,
  // so groups match without regard to case. For IMPP the scheme of the value picks the property.
  const std::vector<Case> cases = {
      {"TEL;TYPE=CELL:1\r\nTEL;TYPE=HOME,FAX:2\r\nTEL;TYPE=WORK;TYPE=FAX:3\r\nTEL;PAGER:4\r\n"
       "TEL;TYPE=MAIN:5\r\nTEL;TYPE=PREF:6\r\nTEL:7\r\nTEL;TYPE=HOME,VOICE:8\r\n"
       "TEL;TYPE=work:9\r\nTEL;TYPE=FAX:10\r\n",
       kABPhoneProperty,
       {"_$!<Mobile>!$_=1", "_$!<HomeFAX>!$_=2", "_$!<WorkFAX>!$_=3", "_$!<Pager>!$_=4",
        "_$!<Main>!$_=5", "_$!<Main>!$_=6*", "_$!<Other>!$_=7", "_$!<Home>!$_=8", "_$!<Work>!$_=9",
        "_$!<WorkFAX>!$_=10"}},
      {"EMAIL;TYPE=INTERNET,HOME:a@x\r\nEMAIL;type=work;type=pref:b@x\r\nEMAIL:c@x\r\n"
       "item1.EMAIL:d@x\r\nitem1.X-ABLabel:Old school\r\n"
       "item2.EMAIL:e@x\r\nITEM2.X-ABLABEL:_$!<Mobile>!$_\r\n",
       kABEmailProperty,
       {"_$!<Home>!$_=a@x", "_$!<Work>!$_=b@x*", "_$!<Other>!$_=c@x", "Old school=d@x",
        "_$!<Mobile>!$_=e@x"}},
      {"X-AIM;TYPE=HOME:h1\r\nIMPP;TYPE=work:aim:w1\r\n",
       kABAIMInstantProperty,
       {"_$!<Home>!$_=h1", "_$!<Work>!$_=w1"}},
      {"X-MSN:m1\r\nIMPP:msnim:chat?contact=m2\r\n",
       kABMSNInstantProperty,
       {"_$!<Other>!$_=m1", "_$!<Other>!$_=m2"}},
      {"X-YAHOO;TYPE=WORK:y1\r\nIMPP:ymsgr:sendIM?y2\r\n",
       kABYahooInstantProperty,
       {"_$!<Work>!$_=y1", "_$!<Other>!$_=y2"}},
      {"X-JABBER:j1\r\nIMPP;TYPE=HOME:xmpp:j2@x\r\n",
       kABJabberInstantProperty,
       {"_$!<Other>!$_=j1", "_$!<Home>!$_=j2@x"}},
      {"X-ICQ;HOME:1\r\nIMPP:icq:2\r\n",
       kABICQInstantProperty,
       {"_$!<Home>!$_=1", "_$!<Other>!$_=2"}},
      {"URL:http://a\r\nURL;TYPE=WORK:http://b\r\nitem3.URL:http://c\r\n"
       "item3.X-ABLabel:_$!<HomePage>!$_\r\n",
       kABURLsProperty,
       {"_$!<Work>!$_=http://b", "_$!<HomePage>!$_=http://c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    Holder<ABPersonRef> person = PersonFrom(Card(c.lines));
    ASSERT_TRUE(person);
    EXPECT_EQ(Entries(person.get(), c.property), c.entries);
    // The labels survive writing and reading again.
    Holder<ABPersonRef> again = PersonFrom(VCardOf(person.get()));
    ASSERT_TRUE(again);
    EXPECT_EQ(Entries(again.get(), c.property), c.entries) << VCardOf(person.get());
    // The X-ABLabel lines that gave a label are not kept as well.
    EXPECT_EQ(Text(person.get(), kVCardExtrasProperty).find("X-AB"), std::string::npos);
  }
}

// A BDAY is either understood, and then lives in the birthday property alone, or it is kept
// untouched as an extra line. It must never be in both places, or a written card would carry two.
TEST(VCardPersonTest, ReadsBirthdaysAndKeepsTheOnesItCannot) {
  // The refused rows mark the limits: year 0 and negative years, a year of ten digits, days and
  // months that do not exist, parts with missing digits, and a date without a year. In a form
  // without dashes the last four digits are month and day, so +327671231 is 31 December 32767.
  const struct {
    std::string bday;
    std::string birthday;  // empty: none, and the line is kept as it was
    std::string written;   // the BDAY line's value in the card written
  } cases[] = {
      {"1980-03-22", "1980-03-22 12:00", "1980-03-22"},
      {"19800322", "1980-03-22 12:00", "1980-03-22"},
      {"1980-03-22T23:30:00Z", "1980-03-22 12:00", "1980-03-22"},
      {"2000-02-29", "2000-02-29 12:00", "2000-02-29"},
      // Years past 9999: the expanded form, and the form without sign that cards of ours
      // once wrote.
      {"+10000-01-01", "10000-01-01 12:00", "+10000-01-01"},
      {"10000-02-29", "10000-02-29 12:00", "+10000-02-29"},
      {"+327671231", "32767-12-31 12:00", "+32767-12-31"},
      {"+0001980-03-22", "1980-03-22 12:00", "1980-03-22"},
      {"+999999999-12-31", "999999999-12-31 12:00", "+999999999-12-31"},
      {"--0322", "", ""},
      {"0000", "", ""},
      {"0000-03-01", "", ""},
      {"-0001-12-31", "", ""},
      {"-001-12-31", "", ""},
      {"100000101", "", ""},  // a basic form longer than 8 digits needs its sign
      {"+1000000000-01-01", "", ""},
      {"1981-02-29", "", ""},
      {"1980-13-01", "", ""},
      {"1980-1-01", "", ""},
      {"soon", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bday);
    // The name gives the card something besides the birthday, so that a person is made also when
    // BDAY is not understood.
    Holder<ABPersonRef> person = PersonFrom(Card("N:Doe;J;;;\r\nBDAY:" + c.bday + "\r\n"));
    ASSERT_TRUE(person);
    EXPECT_EQ(Birthday(person.get()), c.birthday);
    std::string kept = Text(person.get(), kVCardExtrasProperty);
    std::string card = VCardOf(person.get());
    // Not understood: the line must come through reading and writing letter by letter.
    if (c.birthday.empty()) {
      EXPECT_EQ(kept, "BDAY:" + c.bday);
      EXPECT_NE(card.find("\r\nBDAY:" + c.bday + "\r\n"), std::string::npos);
    } else {
      // Understood: nothing may be left among the kept lines, and the written form is the normal
      // one, so 19800322 goes out as 1980-03-22 and a time of day is dropped.
      EXPECT_EQ(kept, "");
      EXPECT_NE(card.find("\r\nBDAY:" + c.written + "\r\n"), std::string::npos) << card;
      // The person is a temporary that lives to the end of this statement, long enough for
      // Birthday to read from it.
      EXPECT_EQ(Birthday(PersonFrom(card).get()), c.birthday);
    }
  }
}

// TEL types CAR, VIDEO and IPHONE became "other" and went out as OTHER; ORG's second and
// third units came back as one department with an escaped ";"; a card with only FN gave
// the whole FN as the first name.
TEST(VCardPersonTest, TypesUnitsAndWholeNamesGoBackOutAsTheyCame) {
  // Each case checks what is read, which lines go out, and that reading those lines gives the same
  // person.
  struct Case {
    std::string lines;
    CFStringRef property;              // read as Entries (a multi-value) or Text
    std::vector<std::string> read;     // for Text, one value
    std::vector<std::string> written;  // lines of the card written, in order
  };
  // An unusual type becomes the label in the spelling of the card: CAR stays CAR and video stays
  // video. With a better known type beside it, as in IPHONE,CELL, that one wins and IPHONE is not
  // kept. In ORG, West\;North is one unit with a semicolon in it, not two. A lone FN is split into
  // names: at a comma the family name comes first, otherwise the last word is the family name, and
  // a single word is the first name.
  const std::vector<Case> cases = {
      {"TEL;TYPE=CAR:1\r\nTEL;TYPE=video:2\r\nTEL;TYPE=IPHONE:3\r\nTEL;TYPE=CAR,PREF:4\r\n"
       "TEL;TYPE=X-SAT,VOICE:5\r\nTEL;TYPE=IPHONE,CELL:6\r\nTEL;TYPE=VOICE:7\r\n",
       kABPhoneProperty,
       {"CAR=1", "video=2", "IPHONE=3", "CAR=4*", "X-SAT=5", "_$!<Mobile>!$_=6", "_$!<Other>!$_=7"},
       {"TEL;TYPE=CAR:1", "TEL;TYPE=video:2", "TEL;TYPE=IPHONE:3", "TEL;TYPE=CAR,pref:4",
        "TEL;TYPE=X-SAT:5", "TEL;TYPE=CELL,VOICE:6", "TEL;TYPE=OTHER,VOICE:7"}},
      // A type we know no better is the label too, and goes out as one.
      {"TEL;TYPE=BOAT:8\r\n",
       kABPhoneProperty,
       {"BOAT=8"},
       {"item1.TEL:8", "item1.X-ABLabel:BOAT"}},
      {"N:Org;Ozzy;;;\r\nORG:Acme;Sales;West\\;North;East\r\n",
       kABDepartmentProperty,
       {"Sales"},
       {"ORG:Acme;Sales;West\\;North;East"}},
      {"N:Org;Ozzy;;;\r\nORG:Acme;;West\r\n", kABDepartmentProperty, {""}, {"ORG:Acme;;West"}},
      {"FN:Jos\xC3\xA9 Maria M\xC3\xBCller\r\n",
       kABLastNameProperty,
       {"M\xC3\xBCller"},
       {"N:M\xC3\xBCller;Jos\xC3\xA9 Maria;;;", "FN:Jos\xC3\xA9 Maria M\xC3\xBCller"}},
      {"FN:M\xC3\xBCller\\, Jos\xC3\xA9\r\n",
       kABFirstNameProperty,
       {"Jos\xC3\xA9"},
       {"N:M\xC3\xBCller;Jos\xC3\xA9;;;", "FN:M\xC3\xBCller\\, Jos\xC3\xA9"}},
      {"FN:Cher\r\n", kABFirstNameProperty, {"Cher"}, {"N:;Cher;;;", "FN:Cher"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    Holder<ABPersonRef> person = PersonFrom(Card(c.lines));
    ASSERT_TRUE(person);
    // Phone is the only multi-value property in the table; the others are read as plain text and
    // wrapped in a list of one for the comparison.
    bool multi = c.property == kABPhoneProperty;
    EXPECT_EQ(multi ? Entries(person.get(), c.property)
                    : std::vector<std::string>{Text(person.get(), c.property)},
              c.read);
    std::string written = VCardOf(person.get());
    size_t at = 0;
    for (const std::string& line : c.written) {
      size_t found = written.find("\r\n" + line + "\r\n", at);
      ASSERT_NE(found, std::string::npos) << line << " not in, in order:\n" << written;
      // The match begins with the CRLF before the line, so this position lies two characters
      // before the CRLF behind it. That CRLF can then still serve as the start of the next
      // expected line, which may follow directly.
      at = found + line.size();
    }
    // Read again, the card gives the same person.
    Holder<ABPersonRef> again = PersonFrom(written);
    EXPECT_EQ(Snapshot(again.get()), Snapshot(person.get())) << written;
  }
}

// A 4.0 card with N and N;ALTID=1 went out as 3.0 with two N lines, which servers refuse.
TEST(VCardPersonTest, AWrittenCardHasOneNameAndOneFormattedName) {
  // The first card gives each name twice as alternatives in two languages, the second simply
  // repeats its lines. In both the first N must win and a single N and FN may go out.
  const std::string cards[] = {
      "BEGIN:VCARD\r\nVERSION:4.0\r\nN;ALTID=1;LANGUAGE=en:Doe;Jo;;;\r\n"
      "N;ALTID=1;LANGUAGE=ja:\xE5\xB1\xB1\xE7\x94\xB0;\xE5\xA4\xAA;;;\r\n"
      "FN;ALTID=2;LANGUAGE=en:Dr Jo Doe\r\nFN;ALTID=2;LANGUAGE=ja:\xE5\xB1\xB1\xE7\x94\xB0\r\n"
      "END:VCARD\r\n",
      Card("N:Doe;Jo;;;\r\nN:Roe;Ro;;;\r\nFN:Jo Doe\r\nFN:Jo\r\n"),
  };
  // Counts the lines whose property is exactly name. The character behind it must be a colon or a
  // semicolon, so that NOTE and NICKNAME are not counted as N.
  auto count = [](const std::string& card, const std::string& name) {
    size_t n = 0;
    for (size_t at = card.find("\r\n" + name); at != std::string::npos;
         at = card.find("\r\n" + name, at + 1)) {
      // A match that ends the card reads the terminating NUL here, which a std::string allows, and
      // is not counted.
      char after = card[at + 2 + name.size()];
      n += after == ':' || after == ';';
    }
    return n;
  };
  for (const std::string& card : cards) {
    SCOPED_TRACE(card);
    Holder<ABPersonRef> person = PersonFrom(card);
    ASSERT_TRUE(person);
    EXPECT_EQ(Text(person.get(), kABLastNameProperty), "Doe");
    // The first round writes from the foreign card, the second from our own. A second name hidden
    // among the kept lines would come back in one of them.
    for (int round = 0; round < 2; ++round) {
      std::string written = VCardOf(person.get());
      EXPECT_EQ(count(written, "N"), 1u) << written;
      EXPECT_EQ(count(written, "FN"), 1u) << written;
      person = PersonFrom(written);  // and again from the card written
      ASSERT_TRUE(person);
      EXPECT_EQ(Text(person.get(), kABLastNameProperty), "Doe");
    }
  }
}

TEST(VCardPersonTest, NamesOrganisationAndShownAs) {
  // The parts of N stand in the order family, given, middle, prefix, suffix, and the two escaped
  // commas are part of their values and do not part anything.
  Holder<ABPersonRef> named =
      PersonFrom(Card("FN:Dr. John Q. Public\r\nN:Public;John;Quinlan;Dr.;Esq.\r\n"
                      "ORG:ABC\\, Inc.;North American Division;Marketing\r\n"
                      "NICKNAME:Jim\r\nTITLE:Director\\, Research\r\n"));
  ASSERT_TRUE(named);
  EXPECT_EQ(Text(named.get(), kABLastNameProperty), "Public");
  EXPECT_EQ(Text(named.get(), kABMiddleNameProperty), "Quinlan");
  EXPECT_EQ(Text(named.get(), kABTitleProperty), "Dr.");
  EXPECT_EQ(Text(named.get(), kABSuffixProperty), "Esq.");
  EXPECT_EQ(Text(named.get(), kABOrganizationProperty), "ABC, Inc.");
  // The department is the second unit; the third is kept for ORG, not joined to it.
  EXPECT_EQ(Text(named.get(), kABDepartmentProperty), "North American Division");
  EXPECT_EQ(Text(named.get(), kABNicknameProperty), "Jim");
  EXPECT_EQ(Text(named.get(), kABJobTitleProperty), "Director, Research");
  // FN differs from the name the parts make: kept, and written back in place of one made.
  EXPECT_EQ(Text(named.get(), kVCardExtrasProperty),
            "X-ORG-UNITS:Marketing\r\nFN:Dr. John Q. Public");
  std::string written = VCardOf(named.get());
  EXPECT_NE(written.find("\r\nORG:ABC\\, Inc.;North American Division;Marketing\r\n"),
            std::string::npos)
      << written;
  // X-ORG-UNITS is how the record keeps further units. The writer folds it into ORG, and it must
  // not show up in a card.
  EXPECT_EQ(written.find("X-ORG-UNITS"), std::string::npos);
  EXPECT_NE(written.find("\r\nFN:Dr. John Q. Public\r\n"), std::string::npos);
  // This is how a name made from the parts would begin; finding it would mean that the kept FN was
  // not used, or was written beside a second one.
  EXPECT_EQ(written.find("FN:Dr. John Quinlan"), std::string::npos);

  Holder<ABPersonRef> fn_only = PersonFrom(Card("FN:Cher\r\n"));
  EXPECT_EQ(Text(fn_only.get(), kABFirstNameProperty), "Cher");
  // FN agrees with the name that the first name alone makes, so there is no reason to keep the
  // line.
  EXPECT_EQ(Text(fn_only.get(), kVCardExtrasProperty), "");

  // N is there but empty and FN repeats the organisation: a company's card. FN must not be split
  // into a person's name in this case, unlike in the card with FN alone above.
  Holder<ABPersonRef> company =
      PersonFrom(Card("N:;;;;\r\nFN:Acme\r\nORG:Acme;\r\nX-ABShowAs:COMPANY\r\n"));
  Holder<CFTypeRef> flags(ABRecordCopyValue(company.get(), kABPersonFlags));
  SInt32 f = 0;
  ASSERT_TRUE(flags);
  CFNumberGetValue(static_cast<CFNumberRef>(flags.get()), kCFNumberSInt32Type, &f);
  // The flags hold more than the way a record is shown, so only the bits of the mask are compared.
  EXPECT_EQ(f & kABShowAsMask, kABShowAsCompany);
  EXPECT_EQ(Text(company.get(), kABFirstNameProperty), "");
  written = VCardOf(company.get());
  EXPECT_NE(written.find("\r\nFN:Acme\r\n"), std::string::npos);
  EXPECT_NE(written.find("\r\nX-ABShowAs:COMPANY\r\n"), std::string::npos);
}

TEST(VCardPersonTest, ReadsMacOsRomanAndUnicodeText) {
  // The form in which 4D hands a text over: Mac OS Roman bytes, CR line ends.
  Holder<ABPersonRef> roman =
      PersonFrom("BEGIN:VCARD\rN:M\x9Fller;Ren\x8E\rNOTE:1\\n2\rEND:VCARD\r");
  ASSERT_TRUE(roman);
  // In Mac OS Roman 0x9F is a u with diaeresis and 0x8E an e with acute accent. In UTF-8 both
  // could only continue a character, so these bytes cannot be taken for UTF-8 text.
  EXPECT_EQ(Text(roman.get(), kABLastNameProperty), "M\xC3\xBCller");
  EXPECT_EQ(Text(roman.get(), kABFirstNameProperty), "Ren\xC3\xA9");
  // The card has a backslash and the letter n here, not a line end; the reader makes one of them.
  EXPECT_EQ(Text(roman.get(), kABNoteProperty), "1\n2");
  // The same name once more as UTF-16, with a character outside Latin in the first name to show
  // that it does not pass through an 8-bit character set.
  Holder<ABPersonRef> utf16 =
      PersonFrom(Utf16(Card("N:M\xC3\xBCller;\xE6\x97\xA5\r\n"), true, true));
  ASSERT_TRUE(utf16);
  EXPECT_EQ(Text(utf16.get(), kABLastNameProperty), "M\xC3\xBCller");
  EXPECT_EQ(Text(utf16.get(), kABFirstNameProperty), "\xE6\x97\xA5");
  // Quoted-printable with a different charset on each line. The equals sign at the end of a line
  // joins the next one to it, so J= and =C3=B6rg make one name; =0D=0A in the note is a line end
  // and becomes a single newline, and =E9 is read as ISO-8859-1.
  Holder<ABPersonRef> qp = PersonFrom(
      "BEGIN:VCARD\r\nVERSION:2.1\r\nN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:M=C3=BCller;J=\r\n"
      "=C3=B6rg\r\nNOTE;ENCODING=QUOTED-PRINTABLE;CHARSET=ISO-8859-1:a=0D=0Ab=E9\r\nEND:VCARD\r\n");
  ASSERT_TRUE(qp);
  EXPECT_EQ(Text(qp.get(), kABLastNameProperty), "M\xC3\xBCller");
  EXPECT_EQ(Text(qp.get(), kABFirstNameProperty), "J\xC3\xB6rg");
  EXPECT_EQ(Text(qp.get(), kABNoteProperty), "a\nb\xC3\xA9");
}

TEST(VCardPersonTest, KeepsLinesItDoesNotModelAndWritesThemBack) {
  // Lines without a property of their own, in the order of the card. The item1 label belongs to a
  // date that is not modelled and is kept together with it, whereas the item2 label below becomes
  // the label of an e-mail address and disappears from the kept lines. A photo that is only a link
  // is kept as a line too.
  const std::string kept =
      "X-CUSTOM;X-P=\"a:b\":one\\, two\r\nCATEGORIES:a,b\r\nitem1.X-ABDATE:2001-01-01\r\n"
      "item1.X-ABLabel:_$!<Anniversary>!$_\r\nUID:abc-123\r\nREV:2020-01-01T00:00:00Z\r\n"
      "PHOTO;VALUE=uri:http://example.com/p.jpg\r\nX-ABUID:FOREIGN-ID:ABPerson";
  Holder<ABPersonRef> person =
      PersonFrom(Card("N:Doe;J;;;\r\n" + kept + "\r\nitem2.EMAIL:x@y\r\nitem2.X-ABLabel:Club\r\n"));
  ASSERT_TRUE(person);
  // Exact equality: order, parameters, quotes and escapes are all as they came, and the item2
  // lines left no trace.
  EXPECT_EQ(Text(person.get(), kVCardExtrasProperty), kept);
  // The card's identifier never becomes the record's.
  Holder<CFStringRef> uid(ABRecordCopyUniqueId(person.get()));
  EXPECT_NE(Utf8(uid.get()), "FOREIGN-ID:ABPerson");
  std::string written = VCardOf(person.get());
  // The card carries the new record's own identifier in place of the one that was read, so there
  // is one X-ABUID and not two.
  EXPECT_NE(written.find("\r\nX-ABUID:" + Utf8(uid.get()) + "\r\n"), std::string::npos);
  EXPECT_EQ(written.find("FOREIGN-ID"), std::string::npos);
  size_t at = 0;
  for (const char* line : {"X-CUSTOM;X-P=\"a:b\":one\\, two", "CATEGORIES:a,b",
                           "item1.X-ABDATE:2001-01-01", "item1.X-ABLabel:_$!<Anniversary>!$_",
                           "UID:abc-123", "PHOTO;VALUE=uri:http://example.com/p.jpg"}) {
    // The lines looked for are all short enough not to be folded, so they can be searched for in
    // the raw card.
    size_t found = written.find(std::string("\r\n") + line + "\r\n");
    EXPECT_NE(found, std::string::npos) << line;
    // Each line must be found behind the one before it, which at carries along. The first is
    // compared with 0, the place of BEGIN.
    EXPECT_GT(found, at) << "kept lines stay in order";
    at = found;
  }
  // Our own group for the custom e-mail label does not reuse a kept group's name.
  EXPECT_EQ(written.find("item1.EMAIL"), std::string::npos);
  // The group's name is left open, as the writer may choose any that is free; only the label line
  // itself is demanded.
  EXPECT_NE(written.find(".X-ABLabel:Club\r\n"), std::string::npos);
  Holder<ABPersonRef> again = PersonFrom(written);
  // Two groups with the same name would mix up their labels, and the address would come back as
  // something other than Club.
  EXPECT_EQ(Entries(again.get(), kABEmailProperty), std::vector<std::string>{"Club=x@y"});
}

TEST(VCardPersonTest, WritesVersion3InUtf8) {
  Holder<ABPersonRef> person(ABPersonCreate());
  // The name holds the three characters that text must escape: comma, semicolon and backslash. The
  // semicolon matters most, since a bare one would push Jr into the next part of N.
  Holder<CFStringRef> last = Holder<CFStringRef>(CFStringCreateWithCString(
      nullptr, "\xE5\xB1\xB1\xE7\x94\xB0, Jr; \\", kCFStringEncodingUTF8));
  ABRecordSetValue(person.get(), kABLastNameProperty, last.get());
  Holder<CFStringRef> note(
      CFStringCreateWithCString(nullptr, "one\ntwo, three", kCFStringEncodingUTF8));
  ABRecordSetValue(person.get(), kABNoteProperty, note.get());
  // The TYPE follows from the first bytes of the image, as the record stores no format. An image
  // that starts with none of the known marks is still written, but without a TYPE.
  const std::pair<std::string, const char*> images[] = {
      {std::string("\xFF\xD8\xFF\xE0") + std::string(300, 'j'), "PHOTO;ENCODING=b;TYPE=JPEG:"},
      {std::string("\x89PNG\r\n\x1A\n", 8) + std::string(10, 'p'), "PHOTO;ENCODING=b;TYPE=PNG:"},
      {"GIF89a....", "PHOTO;ENCODING=b;TYPE=GIF:"},
      {"unknown bytes", "PHOTO;ENCODING=b:"},
  };
  // One person serves all images; each round replaces the image of the round before.
  for (const auto& [bytes, head] : images) {
    Holder<CFDataRef> data(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()),
                                        static_cast<CFIndex>(bytes.size())));
    ASSERT_TRUE(ABPersonSetImageData(person.get(), data.get()));
    std::string written = VCardOf(person.get());
    // A backwards search limited to position 0 can only match there, so this tests how the card
    // begins and not merely that it contains these lines.
    EXPECT_EQ(
        written.rfind("BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:-//AddressBook plug-in//EN\r\n", 0),
        0u);
    EXPECT_NE(written.find(std::string("\r\n") + head), std::string::npos) << head;
    EXPECT_NE(written.find("\r\nN:\xE5\xB1\xB1\xE7\x94\xB0\\, Jr\\; \\\\;;;;\r\n"),
              std::string::npos);
    EXPECT_NE(written.find("\r\nNOTE:one\\ntwo\\, three\r\n"), std::string::npos);
    // Walks the raw lines, each ending in CRLF, without joining folded ones. The JPEG has 304
    // bytes, which is 408 characters of base64, so at least that photo must be folded to pass.
    size_t start = 0;
    while (start < written.size()) {
      size_t end = written.find("\r\n", start);
      ASSERT_NE(end, std::string::npos);
      // The limit of 75 counts bytes and leaves out the CRLF.
      EXPECT_LE(end - start, 75u);
      // The first line feed from start on must be the one of the CRLF just found, so a bare one
      // inside the line fails.
      EXPECT_EQ(written.find('\n', start), end + 1) << "only CRLF line ends";
      start = end + 2;
    }
    Holder<ABPersonRef> again = PersonFrom(written);
    EXPECT_EQ(Snapshot(again.get()), Snapshot(person.get()));
    // The snapshots already hold the sizes of both images, but could agree on a wrong one; this
    // compares with the bytes that were set.
    EXPECT_EQ(ImageSize(again.get()), static_cast<CFIndex>(bytes.size()));
  }
}

// The Holder releases the string. In a call such as f(Str(x).get()) it lives until the whole
// statement is done, so a callee that wants the string for longer must retain it.
Holder<CFStringRef> Str(const char* utf8) {
  return Holder<CFStringRef>(CFStringCreateWithCString(nullptr, utf8, kCFStringEncodingUTF8));
}

// Replaces the whole property by the given entries and sets no primary one. A failed assertion in
// here ends only this helper; the test that called it is marked as failed but goes on.
void SetMulti(ABPersonRef person, CFStringRef property,
              const std::vector<std::pair<CFStringRef, const char*>>& entries) {
  Holder<ABMutableMultiValueRef> multi(ABMultiValueCreateMutable());
  for (const auto& [label, value] : entries) {
    // The null says that the identifier of the new entry is not wanted.
    ABMultiValueAdd(multi.get(), Str(value).get(), label, nullptr);
  }
  ASSERT_TRUE(ABRecordSetValue(person, property, multi.get()));
}

// A person holding every property the mapping models, escapes and non-ASCII text in each,
// written as a vCard and read back, compares equal value by value.
TEST(VCardPersonTest, PersonMadeThroughTheStoreRoundTrips) {
  Holder<ABPersonRef> person(ABPersonCreate());
  ABPersonRef p = person.get();
  // With the home page among these, the first URL of the written card is taken, and the URLs set
  // further down can come back as URLs.
  const CFStringRef texts[] = {
      kABFirstNameProperty, kABLastNameProperty, kABMiddleNameProperty,   kABTitleProperty,
      kABSuffixProperty,    kABNicknameProperty, kABOrganizationProperty, kABDepartmentProperty,
      kABJobTitleProperty,  kABHomePageProperty, kABNoteProperty};
  int n = 0;
  for (CFStringRef property : texts) {
    // The number makes each value different, so that two properties swapped on the way are
    // noticed. The rest needs care in a card: a comma, a backslash, a semicolon, a line end, and
    // characters of two and three bytes.
    std::string value = "v" + std::to_string(++n) + ", \\; \xC3\xA9\n\xE6\x97\xA5";
    ASSERT_TRUE(ABRecordSetValue(p, property, Str(value.c_str()).get()));
  }
  // One entry for each built-in phone label and one with a label of its own, whose value has a
  // semicolon and a comma to show that phone numbers are not escaped.
  SetMulti(p, kABPhoneProperty,
           {{kABPhoneWorkLabel, "1"},
            {kABPhoneHomeLabel, "2"},
            {kABPhoneMobileLabel, "3"},
            {kABPhoneMainLabel, "4"},
            {kABPhoneHomeFAXLabel, "5"},
            {kABPhoneWorkFAXLabel, "6"},
            {kABPhonePagerLabel, "7"},
            {kABOtherLabel, "8"},
            {CFSTR("Boat"), "9;ext=9,1"}});
  // The mobile label is not one of the usual ones for an e-mail address and must come back all the
  // same.
  SetMulti(p, kABEmailProperty,
           {{kABEmailHomeLabel, "h@x"},
            {kABEmailWorkLabel, "w@x"},
            {kABOtherLabel, "o@x"},
            {kABPhoneMobileLabel, "m@x"}});
  SetMulti(p, kABAIMInstantProperty, {{kABAIMWorkLabel, "aw"}, {kABAIMHomeLabel, "ah"}});
  SetMulti(p, kABMSNInstantProperty, {{kABOtherLabel, "mo"}});
  SetMulti(p, kABICQInstantProperty, {{kABICQHomeLabel, "123"}});
  SetMulti(p, kABYahooInstantProperty, {{CFSTR("Games"), "yg"}});
  SetMulti(p, kABJabberInstantProperty, {{kABJabberWorkLabel, "j@x"}});
  SetMulti(p, kABURLsProperty,
           {{kABHomeLabel, "http://h/a;b,c?x=1"}, {CFSTR("Blog"), "http://b\\\n"}});
  Holder<ABMutableMultiValueRef> addresses(ABMultiValueCreateMutable());
  for (const auto& [label, code] :
       std::vector<std::pair<CFStringRef, const char*>>{{kABAddressHomeLabel, "fr"},
                                                        {kABAddressWorkLabel, ""},
                                                        {kABOtherLabel, ""},
                                                        {CFSTR("Cabin"), "us"}}) {
    // The callbacks make the dictionary retain its keys and values, which lets the temporary
    // strings below go at the end of each statement.
    Holder<CFMutableDictionaryRef> address(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    CFDictionarySetValue(address.get(), kABAddressStreetKey, Str("1 Main St\nFlat 2; rear").get());
    CFDictionarySetValue(address.get(), kABAddressCityKey, Str("Paris, 5e").get());
    CFDictionarySetValue(address.get(), kABAddressStateKey, Str("\xC3\x8Ele-de-France").get());
    CFDictionarySetValue(address.get(), kABAddressZIPKey, Str("75005").get());
    CFDictionarySetValue(address.get(), kABAddressCountryKey, Str("France; EU").get());
    // An empty code leaves the key out altogether, so there are addresses with and without a
    // country code.
    if (*code != 0) CFDictionarySetValue(address.get(), kABAddressCountryCodeKey, Str(code).get());
    ABMultiValueAdd(addresses.get(), address.get(), label, nullptr);
  }
  ASSERT_TRUE(ABRecordSetValue(p, kABAddressProperty, addresses.get()));
  CFGregorianDate day{1970, 12, 24, 0, 0, 0.0};
  Holder<CFTimeZoneRef> zone(CFTimeZoneCopySystem());
  // Midnight in the system time zone, not in GMT, which is what the replacement in the snapshot
  // below is needed for.
  Holder<CFDateRef> birthday(
      CFDateCreate(nullptr, CFGregorianDateGetAbsoluteTime(day, zone.get())));
  ASSERT_TRUE(ABRecordSetValue(p, kABBirthdayProperty, birthday.get()));
  // The PNG mark makes this a known format; the 500 bytes behind it are all above 127, so they
  // must come through as binary data.
  const std::string image = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(500, '\xFE');
  Holder<CFDataRef> data(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(image.data()),
                                      static_cast<CFIndex>(image.size())));
  ASSERT_TRUE(ABPersonSetImageData(p, data.get()));

  std::string written = VCardOf(p);
  Holder<ABPersonRef> again = PersonFrom(written);
  ASSERT_TRUE(again);
  std::string before = Snapshot(p);
  std::string after = Snapshot(again.get());
  // The birthday is read back at noon GMT of the day the store's date falls on here.
  EXPECT_EQ(Birthday(again.get()), "1970-12-24 12:00");
  // Before the trip the snapshot shows local midnight in GMT: in a zone one hour ahead that is
  // 1970-12-23 23:00. The text from the name up to the end of its line is exchanged for the noon
  // form that a read card gives, and everything else must be equal as it stands.
  before.replace(before.find("birthday: "),
                 before.find('\n', before.find("birthday: ")) - before.find("birthday: "),
                 "birthday: 1970-12-24 12:00");
  EXPECT_EQ(after, before) << written;
  // Custom labels travel as X-ABLabel of a group, country codes as X-ABADR.
  EXPECT_NE(written.find(".X-ABLabel:Boat\r\n"), std::string::npos);
  // Only the home address has a plain country code to look for here; the two without a code are
  // covered by the comparison of the snapshots.
  EXPECT_NE(written.find(".X-ABADR:fr\r\n"), std::string::npos);
  // A URL and a phone number are no text: written without the escapes of text.
  EXPECT_NE(written.find("\r\nURL;TYPE=HOME:http://h/a;b,c?x=1\r\n"), std::string::npos);
  // A backslash and a line end are still escaped in a URL: the value ends in one backslash and a
  // newline, and the line ends in two backslashes and \n. Commas and semicolons stay bare, as the
  // lines before and after show.
  EXPECT_NE(written.find(".URL:http://b\\\\\\n\r\n"), std::string::npos);
  EXPECT_NE(written.find(".TEL:9;ext=9,1\r\n"), std::string::npos);
}

// Multi-values with the primary entry given by its index (-1 for none).
void SetMultiWithPrimary(ABPersonRef person, CFStringRef property,
                         const std::vector<std::pair<CFStringRef, const char*>>& entries,
                         int primary) {
  Holder<ABMutableMultiValueRef> multi(ABMultiValueCreateMutable());
  for (size_t i = 0; i < entries.size(); ++i) {
    CFStringRef id = nullptr;
    ABMultiValueAdd(multi.get(), Str(entries[i].second).get(), entries[i].first, &id);
    // Takes over the identifier handed out in this round, so that it is released for every entry
    // and not only for the primary one. It still lives when the next line uses it.
    Holder<CFStringRef> held(id);
    // The index is made signed for the comparison, so that -1 matches no entry.
    if (static_cast<int>(i) == primary) ABMultiValueSetPrimaryIdentifier(multi.get(), id);
  }
  ASSERT_TRUE(ABRecordSetValue(person, property, multi.get()));
}

// Keys that are not listed are missing from the dictionary, not empty; an empty list gives an
// address with no fields at all.
Holder<CFMutableDictionaryRef> Address(const std::vector<std::pair<CFStringRef, const char*>>& f) {
  Holder<CFMutableDictionaryRef> address(CFDictionaryCreateMutable(
      nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  for (const auto& [key, value] : f) CFDictionarySetValue(address.get(), key, Str(value).get());
  return address;
}

// Values that a card holds only in a particular form: URLs without a home page (the first
// URL of a card is taken as the home page), empty entries, empty and "other" labels, text
// that looks like a URI, lone organisation or department, long non-BMP text.
TEST(VCardPersonTest, AwkwardStoreValuesRoundTrip) {
  struct Case {
    const char* name;
    // The lambdas capture nothing, so they convert to a plain function pointer. Each one gets a
    // new person without values.
    void (*fill)(ABPersonRef);
  };
  const Case cases[] = {
      {"URLs and no home page",
       [](ABPersonRef p) {
         // Neither URL may turn into the home page on the way back, although a foreign card with
         // the same URLs would be read like that.
         SetMulti(p, kABURLsProperty, {{kABHomeLabel, "http://h"}, {CFSTR("Blog"), "http://b"}});
       }},
      {"URL labelled other and no home page",
       [](ABPersonRef p) {
         SetMulti(p, kABURLsProperty, {{kABOtherLabel, "http://o"}});
       }},
      {"URL labelled other after a home page",
       [](ABPersonRef p) {
         // The home page takes the place of the first URL here, so the URL labelled other has to
         // stay an entry. The empty one behind it must not be dropped.
         ABRecordSetValue(p, kABHomePageProperty, Str("http://hp").get());
         SetMulti(p, kABURLsProperty, {{kABOtherLabel, "http://o"}, {kABWorkLabel, ""}});
       }},
      {"empty e-mail and phone entries, as KOV_AB_ReplaceValue with an empty text leaves them",
       [](ABPersonRef p) {
         // An entry without text still holds a place and a label, and both must come back. In a
         // foreign card the same empty line gives no entry, as the end of this test shows.
         SetMulti(p, kABEmailProperty, {{kABEmailHomeLabel, ""}, {kABEmailWorkLabel, "w@x"}});
         SetMulti(p, kABPhoneProperty, {{kABPhoneWorkLabel, ""}, {CFSTR("Boat"), ""}});
         SetMulti(p, kABJabberInstantProperty, {{kABJabberHomeLabel, ""}});
       }},
      {"empty addresses, as KOV_AB_SetAddresses with empty arrays sets them",
       [](ABPersonRef p) {
         Holder<ABMutableMultiValueRef> multi(ABMultiValueCreateMutable());
         ABMultiValueAdd(multi.get(), Address({}).get(), kABAddressHomeLabel, nullptr);
         // A country code of three letters in an address that has only a city; neither the odd
         // code nor the missing fields may be lost.
         ABMultiValueAdd(
             multi.get(),
             Address({{kABAddressCityKey, "c"}, {kABAddressCountryCodeKey, "usa"}}).get(),
             kABAddressWorkLabel, nullptr);
         ABMultiValueAdd(multi.get(), Address({}).get(), CFSTR("Cabin"), nullptr);
         ABRecordSetValue(p, kABAddressProperty, multi.get());
       }},
      {"an empty custom label",
       [](ABPersonRef p) {
         // An empty label is not the same as the label other, and the entries keep them apart as
         // "=e@x" and "_$!<Other>!$_=e@x".
         SetMulti(p, kABEmailProperty, {{CFSTR(""), "e@x"}});
       }},
      {"text that looks like a URI",
       [](ABPersonRef p) {
         // The value itself begins with a scheme. Taking the scheme off, as is done for IMPP
         // lines, would shorten tel:5 to 5.
         SetMulti(p, kABPhoneProperty, {{kABPhoneMainLabel, "tel:5"}});
         SetMulti(p, kABAIMInstantProperty, {{kABAIMHomeLabel, "aim:x"}});
       }},
      {"the primary entry is not the first",
       [](ABPersonRef p) {
         // The entry at index 1 is the primary one, so neither the order nor the mark may be
         // derived from the other.
         SetMultiWithPrimary(p, kABPhoneProperty, {{kABPhoneWorkLabel, "1"}, {CFSTR("x"), "2"}}, 1);
       }},
      {"organisation alone",
       [](ABPersonRef p) { ABRecordSetValue(p, kABOrganizationProperty, Str("Acme").get()); }},
      {"first name equal to the organisation",
       [](ABPersonRef p) {
         // Differs from the case before only in the first name. Both persons can be shown as Acme,
         // and the card must still tell them apart.
         ABRecordSetValue(p, kABOrganizationProperty, Str("Acme").get());
         ABRecordSetValue(p, kABFirstNameProperty, Str("Acme").get());
       }},
      {"department alone",
       [](ABPersonRef p) { ABRecordSetValue(p, kABDepartmentProperty, Str("D;E").get()); }},
      {"spaces, tabs and backslashes at the ends",
       [](ABPersonRef p) {
         // Blanks at either end, a value that is a single blank, and a backslash as the last
         // character: trimming, or a badly read escape at the end of a line, would change them.
         ABRecordSetValue(p, kABFirstNameProperty, Str(" a ").get());
         ABRecordSetValue(p, kABNoteProperty, Str("\tb \\").get());
         ABRecordSetValue(p, kABNicknameProperty, Str(" ").get());
       }},
      {"a long name outside the BMP, folded",
       [](ABPersonRef p) {
         std::string faces;
         // 40 characters of four bytes make 160 bytes, more than two lines of 75 can hold, so the
         // name is folded at least twice and must be joined again without harming a character.
         for (int i = 0; i < 40; ++i) faces += "\xF0\x9F\x98\x80";
         ABRecordSetValue(p, kABLastNameProperty, Str(faces.c_str()).get());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Holder<ABPersonRef> person(ABPersonCreate());
    // The values set by fill are not checked by themselves; the snapshot of the same person is
    // what the read card is compared with.
    c.fill(person.get());
    std::string written = VCardOf(person.get());
    Holder<ABPersonRef> again = PersonFrom(written);
    ASSERT_TRUE(again);
    EXPECT_EQ(Snapshot(again.get()), Snapshot(person.get())) << written;
  }
  // Another program's empty lines stand for empty slots and give no entry.
  Holder<ABPersonRef> foreign =
      PersonFrom(Card("N:Doe;J;;;\r\nTEL;WORK:\r\nEMAIL:\r\nADR;HOME:;;;;;;\r\n"
                      "URL;TYPE=WORK:http://w\r\n"));
  // The empty lines of the foreign card give no entries, in contrast to the empty entries of our
  // own cards above, which come back.
  EXPECT_EQ(Entries(foreign.get(), kABPhoneProperty), std::vector<std::string>{});
  EXPECT_EQ(Entries(foreign.get(), kABEmailProperty), std::vector<std::string>{});
  EXPECT_EQ(Entries(foreign.get(), kABAddressProperty), std::vector<std::string>{});
  // The only URL of the card becomes the home page even though it is marked as WORK.
  EXPECT_EQ(Text(foreign.get(), kABHomePageProperty), "http://w");
}

// The birthday as KOV_AB_SetBirthday stores it (midnight in the system time zone) falls on
// the same day there after a round trip, also where noon GMT is already the next day, and
// for years of more than four digits; a year that has no BDAY form gives no line.
TEST(VCardPersonTest, BirthdayKeepsItsDayInEveryZone) {
  store_test::TestEnv env;
  store_test::ScopedEnv scoped(&env);
  // The zones lie on both sides of GMT, up to 14 hours ahead and 12 behind, and the years mark the
  // limits: 1 and 999999999 have a BDAY form, while 0, -1 and 1000000000 have none.
  const struct {
    const char* zone;
    int year, month, day;
    const char* line;  // the BDAY line written, null: none
  } cases[] = {
      {"Pacific/Auckland", 1970, 12, 24, "BDAY:1970-12-24"},
      {"Pacific/Auckland", 2020, 12, 24, "BDAY:2020-12-24"},
      {"Pacific/Kiritimati", 2020, 12, 24, "BDAY:2020-12-24"},
      {"Pacific/Pago_Pago", 2020, 12, 24, "BDAY:2020-12-24"},
      {"Etc/GMT+12", 2020, 12, 24, "BDAY:2020-12-24"},
      {"Europe/Paris", 1970, 12, 24, "BDAY:1970-12-24"},
      {"America/Los_Angeles", 1970, 12, 24, "BDAY:1970-12-24"},
      {"UTC", 1970, 12, 24, "BDAY:1970-12-24"},
      {"UTC", 1, 1, 1, "BDAY:0001-01-01"},
      {"Europe/Paris", 9999, 12, 31, "BDAY:9999-12-31"},
      {"Europe/Paris", 10000, 1, 1, "BDAY:+10000-01-01"},
      {"Pacific/Kiritimati", 10000, 2, 29, "BDAY:+10000-02-29"},
      {"Etc/GMT+12", 32767, 12, 31, "BDAY:+32767-12-31"},
      {"America/Los_Angeles", 999999999, 12, 31, "BDAY:+999999999-12-31"},
      {"Europe/Paris", 0, 3, 1, nullptr},
      {"Europe/Paris", -1, 12, 31, nullptr},  // 4D's null date
      {"UTC", 1000000000, 1, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.year));
    // Must come before the zone is asked for and before the card is written and read, since the
    // day of a birthday depends on the zone in force at that moment.
    env.SetVariable("TZ", c.zone);
    Holder<CFTimeZoneRef> zone(CFTimeZoneCopySystem());
    // The casts are needed because the fields for month and day are narrower than int, and braces
    // do not allow a narrowing conversion.
    CFGregorianDate day{c.year, static_cast<SInt8>(c.month), static_cast<SInt8>(c.day), 0, 0, 0.0};
    Holder<CFDateRef> birthday(
        CFDateCreate(nullptr, CFGregorianDateGetAbsoluteTime(day, zone.get())));
    Holder<ABPersonRef> person(ABPersonCreate());
    ASSERT_TRUE(ABRecordSetValue(person.get(), kABBirthdayProperty, birthday.get()));
    std::string card = VCardOf(person.get());
    Holder<ABPersonRef> again = PersonFrom(card);
    ASSERT_TRUE(again);
    Holder<CFTypeRef> read(ABRecordCopyValue(again.get(), kABBirthdayProperty));
    // A year without a BDAY form is left out of the card, so nothing can be read back. Writing a
    // wrong date instead would be worse than writing none, and this row fails on it.
    if (c.line == nullptr) {
      EXPECT_EQ(card.find("BDAY"), std::string::npos) << card;
      EXPECT_FALSE(read);
      continue;
    }
    EXPECT_NE(card.find(std::string("\r\n") + c.line + "\r\n"), std::string::npos) << card;
    ASSERT_TRUE(read);
    // The day is taken in the zone of the row, not in GMT. In Kiritimati, 14 hours ahead, noon GMT
    // on 24 December is already 02:00 on the 25th, so a reader that used noon GMT in every zone
    // would fail here.
    CFGregorianDate got = CFAbsoluteTimeGetGregorianDate(
        CFDateGetAbsoluteTime(static_cast<CFDateRef>(read.get())), zone.get());
    EXPECT_EQ(got.year, c.year);
    EXPECT_EQ(got.month, c.month);
    EXPECT_EQ(got.day, c.day);
  }
}

// A card cut at any length is the start of the whole card: the photo's base64, made a
// piece at a time, folds as the whole line would.
TEST(VCardPersonTest, APrefixOfTheCardIsTheStartOfTheWholeCard) {
  // The long note is folded, which puts cuts inside and around folds of text, and X-KEPT adds a
  // kept line to the card.
  Holder<ABPersonRef> person =
      PersonFrom(Card("N:Doe;J;;;\r\nNOTE:" + std::string(200, 'n') + "\r\nX-KEPT:k\r\n"));
  ASSERT_TRUE(person);
  std::string image = "\x89PNG";
  // The bytes vary, so a piece of the photo that is left out, doubled or moved by a few bytes
  // changes the base64.
  for (int i = 0; i < 150000; ++i) image += static_cast<char>(i * 7);
  Holder<CFDataRef> data(CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(image.data()),
                                      static_cast<CFIndex>(image.size())));
  ASSERT_TRUE(ABPersonSetImageData(person.get(), data.get()));
  const std::string whole = VCardOf(person.get());
  // The image has 150004 bytes, which make 200008 characters of base64. A smaller card would mean
  // that the photo was not written in full.
  ASSERT_GT(whole.size(), 200000u);
  auto prefix = [&](CFIndex max) {
    Holder<CFDataRef> cut(ABPersonCopyVCardRepresentationPrefix(person.get(), max));
    // The marker keeps a null result apart from an empty one: a prefix of 0 bytes must be empty
    // data and not null.
    if (!cut) return std::string("<null>");
    return std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(cut.get())),
                       static_cast<size_t>(CFDataGetLength(cut.get())));
  };
  std::vector<size_t> sizes;
  for (size_t n = 0; n < 1500; ++n) sizes.push_back(n);  // every line, fold and the photo's head
  // Trying every length of so large a card would take too long, so the middle of the photo is
  // sampled in steps of 997 bytes; the cuts then fall at changing places within the folded lines.
  for (size_t n = 1500; n < whole.size() - 500; n += 997) sizes.push_back(n);
  // Every length again around the end of the photo and the lines at the end of the card, up to two
  // bytes more than the card has.
  for (size_t n = whole.size() - 500; n < whole.size() + 3; ++n) sizes.push_back(n);
  sizes.push_back(whole.size() * 2);
  for (size_t n : sizes) {
    // For an n beyond the end, substr gives the whole card, so a limit that is too large must
    // neither fail nor add anything. The assertion stops at the first length that differs, as the
    // strings are long.
    ASSERT_EQ(prefix(static_cast<CFIndex>(n)), whole.substr(0, n)) << "at " << n;
  }
  // A negative length is refused and gives null, unlike 0.
  EXPECT_EQ(prefix(-1), "<null>");
  Holder<ABGroupRef> group(ABGroupCreate());
  // A group is a record too, so its type has to be looked at when the call is made; it gives null
  // and not a card.
  EXPECT_EQ(ABPersonCopyVCardRepresentationPrefix(group.get(), 100), nullptr);
  EXPECT_EQ(ABPersonCopyVCardRepresentationPrefix(nullptr, 100), nullptr);
}

TEST(VCardPersonTest, GivesNothingForNoCardOrNoPerson) {
  // No bytes at all, text without a card, an END without its BEGIN, and a UTF-16 mark with nothing
  // behind it.
  for (const std::string& bytes : {std::string(), std::string("hello"),
                                   std::string("END:VCARD\r\n"), std::string("\xFF\xFE", 2)}) {
    EXPECT_FALSE(PersonFrom(bytes)) << bytes;
  }
  EXPECT_EQ(ABPersonCreateWithVCardRepresentation(nullptr), nullptr);
  Holder<CFStringRef> not_data(
      CFStringCreateWithCString(nullptr, "BEGIN:VCARD", kCFStringEncodingUTF8));
  // The cast passes a string off as data to the compiler. The text looks like the start of a card,
  // but the type of the object is what counts, and the call must give null instead of reading it
  // as data.
  EXPECT_EQ(ABPersonCreateWithVCardRepresentation(reinterpret_cast<CFDataRef>(not_data.get())),
            nullptr);
  EXPECT_EQ(ABPersonCopyVCardRepresentation(nullptr), nullptr);
  Holder<ABGroupRef> group(ABGroupCreate());
  // The writer makes cards of persons only, so a group gives null here as it does for the prefix.
  EXPECT_EQ(ABPersonCopyVCardRepresentation(group.get()), nullptr);
  // An empty card is a card: a person with nothing set.
  Holder<ABPersonRef> empty = PersonFrom("BEGIN:VCARD\r\nEND:VCARD\r\n");
  // Telling an empty card from no card matters to callers, for whom a null person means that the
  // bytes were not a card.
  EXPECT_TRUE(empty);
}

// Inputs the fuzzer found or kept: each must give a person or none, never a crash, and
// what is written must read again.
TEST(VCardPersonTest, ReplaysFuzzInputs) {
  // Overlaps with the round trip above but asks for less, so a crash or an unreadable card shows
  // up here by itself, without the noise of value comparisons.
  for (const std::string& path : FilesIn("fuzz")) {
    SCOPED_TRACE(path);
    Holder<ABPersonRef> person = PersonFrom(ReadFile(path));
    // Giving no person is a proper answer to a broken input; only inputs that give one are written
    // and read again.
    if (!person) continue;
    Holder<ABPersonRef> again = PersonFrom(VCardOf(person.get()));
    EXPECT_TRUE(again);
  }
}

}  // namespace
}  // namespace store::vcard
