// The synthetic address book of the benchmarks: deterministic persons (seeded; person i is
// the same at every book size), written as a vCard 3.0 file, as a plain SQLite table (the
// baseline) and, by book_builder.cc, as our own address book.
#ifndef BENCH_SYNTHETIC_BOOK_H_
#define BENCH_SYNTHETIC_BOOK_H_

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

constexpr uint64_t kDefaultSeed = 20261222;
constexpr int kGroupCount = 30;

enum class Label { kHome, kWork, kMobile };
enum class Messenger { kAIM, kMSN, kICQ, kYahoo, kJabber };

struct LabelledText {
  Label label;
  std::string value;
};

struct Handle {
  Messenger service;
  Label label;  // home or work
  std::string value;
};

struct PostalAddress {
  Label label;  // home or work
  std::string street, city, state, zip, country;
};

// One person; every text is UTF-8.
struct Person {
  std::string first, last, organization, job_title, home_page, note;
  std::vector<LabelledText> emails;
  std::vector<LabelledText> phones;
  std::vector<Handle> handles;
  std::vector<PostalAddress> addresses;
  int birth_year = 0, birth_month = 0, birth_day = 0;  // 0: no birthday
  std::string photo;                                   // JPEG-like bytes, or empty
  std::vector<int> groups;                             // indices 0..kGroupCount-1
  bool last_is_common = false;                         // drawn from the common surnames
};

// Person `index` of the book made with `seed`; independent of the book's size.
Person MakePerson(uint64_t seed, int64_t index);

// The name of group `index` (0..kGroupCount-1).
std::string GroupName(int index);

// The queries the benchmarks run, chosen from the persons so that they mean the same at
// every size: a rare last name (found a handful of times), a common one, a contains term.
struct Queries {
  std::string rare_last;      // as stored
  std::string equal_text;     // rare_last with ASCII letters upper-cased
  std::string prefix_text;    // equal_text without its last character
  std::string common_last;    // as stored
  std::string common_text;    // common_last with ASCII letters upper-cased
  std::string contains_text;  // a short ASCII term, mixed case
};
Queries ChooseQueries(uint64_t seed);

// ASCII letters upper-cased, every other byte unchanged (SQLite's NOCASE folds only these,
// so both sides are asked the same thing).
std::string AsciiUpper(const std::string& utf8);

// The person as one vCard 3.0 card (CRLF lines, folded at 75 octets, photo in base64).
std::string PersonAsVCard(const Person& person);

// Splits a file of cards into single cards (BEGIN:VCARD .. END:VCARD with its line end).
std::vector<std::string> SplitCards(const std::string& text, size_t limit);

}  // namespace bench

#endif  // BENCH_SYNTHETIC_BOOK_H_
