/*
 * Turns a seed and an index into an invented person, and persons into vCard text. Each person gets
 * a generator seeded from that pair alone, so persons can be made in any order, singly or again,
 * with no shared random state. Query selection relies on this: it regenerates persons to find a
 * surname the data really holds, then derives upper-cased, shortened variants from it. Rendering
 * builds each card line by line through one folding routine, with escaping applied to the
 * free-text fields beforehand. Splitting goes the other way and cuts a text of many cards into
 * single ones.
 */
#include "bench/synthetic_book.h"

#include <cstdio>
#include <iterator>

namespace bench {
namespace {

// SplitMix64: small, fast and the same on every platform (std distributions are not).
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  // The state only steps by an odd constant and the mixing works on a copy, so the state visits
  // all 2^64 values before it repeats.
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n).
  uint64_t Below(uint64_t n) { return Next() % n; }
  // Takes one draw whatever the outcome; 0 percent never succeeds and 100 always does.
  bool Chance(int percent) { return Below(100) < static_cast<uint64_t>(percent); }
  // The array length is deduced from the argument, so a table can grow without a count to update;
  // growing it does change which entry a given draw selects.
  template <size_t N>
  const char* Pick(const char* const (&items)[N]) {
    return items[Below(N)];
  }

 private:
  uint64_t state_;
};

// Both the order and the length of these tables are part of the generated data: a draw is reduced
// modulo the length, so any edit changes persons made from the same seed.
const char* const kFirstNames[] = {
    "José",   "François",   "Zoë",     "Björn",    "Łukasz",  "Ségolène", "Jürgen",  "Søren",
    "Inês",   "Ana",        "Mónica",  "Renée",    "Chloé",   "Noël",     "Ángel",   "Çağla",
    "Václav", "Małgorzata", "Åsa",     "Øystein",  "Hélène",  "Jérôme",   "Anaïs",   "Raphaël",
    "Mikaël", "Joël",       "Léa",     "Zoltán",   "Tomáš",   "Jiří",     "Ivana",   "Mateus",
    "John",   "Mary",       "Robert",  "Patricia", "Michael", "Linda",    "William", "Barbara",
    "David",  "Elizabeth",  "Richard", "Jennifer", "Thomas",  "Susan",    "Charles", "Sarah",
    "Daniel", "Karen",      "Paul",    "Nancy",    "Mark",    "Lisa",     "Emma",    "Olivia",
    "Lucas",  "Mia",        "Noah",    "Sofia",    "Hugo",    "Alice",    "Louis",   "Camille"};

// Common surnames, drawn with falling weights (the first is the most common).
const char* const kCommonLastNames[] = {
    "García",    "Müller",     "Dubois",    "Nowak",     "Smith",    "Martínez",  "Rossi",
    "Kowalski",  "Johnson",    "Schmidt",   "Fernández", "Lefèvre",  "Novák",     "Öztürk",
    "Williams",  "Brown",      "Jones",     "Miller",    "Davis",    "Rodríguez", "López",
    "González",  "Pérez",      "Sánchez",   "Gómez",     "Díaz",     "Moreau",    "Laurent",
    "Girard",    "Bonnet",     "François",  "Mercier",   "Weber",    "Schäfer",   "Köhler",
    "Groß",      "Wagner",     "Becker",    "Hoffmann",  "Schröder", "Nielsen",   "Jørgensen",
    "Sørensen",  "Åberg",      "Lindström", "Bergström", "Horváth",  "Kovač",     "Šimić",
    "Dvořáková", "Wiśniewski", "Wójcik",    "Kamiński",  "Çelik",    "Yılmaz",    "Şahin",
    "Ferreira",  "Gonçalves",  "Conceição", "Bianchi"};

// Syllables and endings of made-up surnames, so that most last names are rare.
const char* const kSyllables[] = {
    "ka", "lo",  "ven", "dri", "mar", "tes", "ul", "rá", "bé", "no",  "sto", "vi", "la",  "mon",
    "de", "ri",  "san", "to",  "gal", "ber", "ha", "zé", "ko", "lin", "pa",  "ro", "ste", "fa",
    "né", "qui", "do",  "mi",  "sel", "tra", "cu", "ö",  "ja", "ré",  "wen", "ty"};
const char* const kEndings[] = {"nko", "son", "ez",   "ini", "ová", "ler", "berg", "sen",
                                "ski", "ard", "elli", "eau", "ić",  "es",  "ton",  "ø"};

const char* const kCjkLastNames[] = {"王",   "李",   "张", "刘", "陈", "山田", "佐藤",
                                     "鈴木", "高橋", "김", "이", "박", "黄",   "周"};
const char* const kCjkFirstNames[] = {"伟",   "芳",   "娜",   "秀英", "太郎", "花子",
                                      "翔太", "美咲", "민준", "서연", "静",   "磊"};

const char* const kOrganizations[] = {"Acme Corporation",
                                      "Société Générale d'Études",
                                      "Müller & Söhne GmbH",
                                      "Nordisk Ålfiske A/S",
                                      "Café Olé S.L.",
                                      "株式会社山田商事",
                                      "Globex, Inc.",
                                      "Initech",
                                      "Umbrella Ltd.",
                                      "Pérez y Asociados",
                                      "Łódź Software sp. z o.o.",
                                      "Høgskolen i Østfold",
                                      "Vandelay Industries",
                                      "Stark Industries",
                                      "Wayne Enterprises"};
const char* const kJobTitles[] = {"Engineer",        "Directrice générale",
                                  "Accountant",      "Chef de projet",
                                  "Geschäftsführer", "Designer",
                                  "Sales Manager",   "Développeuse",
                                  "Consultant",      "Product Owner",
                                  "Técnico",         "研究員"};
const char* const kNotes[] = {
    "Met at the conference; likes \"jazz\", tea & cake — call after 6pm, ok?",
    "Prefers e-mail. Don't call on Sundays!",
    "Birthday party: 50% discount (code: A\\B;C,D).",
    "Allergic to peanuts; vegetarian.\nSecond line of the note: «quoted» text…",
    "Old address until 2019-03; see notes, p. 4.",
    "Ask about the project (phase #2) — budget: €12,500.",
    "Speaks français, español & 日本語.",
    "VIP client: escalate issues :-)"};
const char* const kStreets[] = {"Rue de la Paix",  "Hauptstraße", "Calle Mayor", "Main Street",
                                "Via Roma",        "Ulica Długa", "Storgatan",   "Avenue Foch",
                                "Kärntner Straße", "Rua Augusta", "Høgdavegen",  "銀座通り"};
const char* const kCities[] = {"Paris",  "München",   "Madrid", "New York", "Roma",   "Gdańsk",
                               "Malmö",  "Lyon",      "Wien",   "Lisboa",   "Tromsø", "東京",
                               "Zürich", "São Paulo", "Kraków", "Montréal"};
// Three of the eight entries are empty, so about 37% of the addresses have no state.
const char* const kStates[] = {"", "", "", "NY", "CA", "Bayern", "Île-de-France", "QC"};
const char* const kCountries[] = {"France", "Deutschland", "España",     "USA",      "Italia",
                                  "Polska", "Sverige",     "Österreich", "Portugal", "Norge",
                                  "日本",   "Schweiz",     "Brasil",     "Canada"};
const char* const kGroupNames[] = {
    "Family",          "Friends", "Colleagues", "Clients",    "Suppliers",  "Équipe A",
    "Équipe B",        "Board",   "Football",   "Choir",      "Neighbours", "Press",
    "École",           "Alumni",  "Vendors",    "Partners",   "Investors",  "Volunteers",
    "Doctors",         "Lawyers", "Übersetzer", "Björk fans", "Book club",  "Travel",
    "Conference 2025", "Cycling", "Chess",      "Kitchen",    "日本の友達", "Archive"};
// Person groups are drawn below kGroupCount and used as indexes into this table, so the two must
// change together.
static_assert(std::size(kGroupNames) == kGroupCount, "one name a group");

// A common surname with Zipf-like weights: rank r drawn with weight 1/(r+1).
const char* CommonLastName(Rng& rng) {
  // Built once, on the first call: running sums of the weights, later scaled so that they end at
  // 1. The 60 weights add up to about 4.68, so the first name covers 1/4.68, or 21%, of the range.
  static const std::vector<double> cumulative = [] {
    std::vector<double> c;
    double total = 0;
    for (size_t r = 0; r < std::size(kCommonLastNames); ++r) {
      total += 1.0 / static_cast<double>(r + 1);
      c.push_back(total);
    }
    for (double& x : c) x /= total;
    return c;
  }();
  // The top 53 bits over 2^53 give a double in [0, 1) without rounding, since a double holds 53
  // significant bits. The first cumulative value above u selects the name.
  double u = static_cast<double>(rng.Next() >> 11) / 9007199254740992.0;
  for (size_t r = 0; r < cumulative.size(); ++r) {
    if (u < cumulative[r]) return kCommonLastNames[r];
  }
  // The last sum was divided by itself and is 1, which u never reaches, so the loop finds a name;
  // this return gives the function a value on every path.
  return kCommonLastNames[0];
}

// Upper-cases the first character when it is an ASCII letter.
std::string Capitalised(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

// Two to four syllables and an ending, such as "ven" + "dri" + "son" for "Vendrison". Two
// syllables allow 40 * 40 * 16 = 25,600 names and four allow about 41 million, so repeats are rare
// but possible.
std::string MadeUpLastName(Rng& rng) {
  std::string name = rng.Pick(kSyllables);
  int syllables = 1 + static_cast<int>(rng.Below(3));
  for (int i = 0; i < syllables; ++i) name += rng.Pick(kSyllables);
  name += rng.Pick(kEndings);
  return Capitalised(name);
}

// Lower-case ASCII form of a name for e-mails and handles.
std::string Slug(const std::string& utf8, Rng& rng) {
  // Bytes outside ASCII letters and digits are dropped, not transliterated: "García" becomes
  // "garca".
  std::string out;
  for (unsigned char c : utf8) {
    if (c >= 'A' && c <= 'Z')
      out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out += static_cast<char>(c);
  }
  // A name wholly in CJK script leaves nothing, so a numbered user name stands in. Only this case
  // takes a draw, and two calls for the same name can give different numbers.
  if (out.empty()) out = "user" + std::to_string(rng.Below(100000));
  return out;
}

// Returns text rather than a number, so leading zeros survive.
std::string Digits(Rng& rng, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += static_cast<char>('0' + rng.Below(10));
  return s;
}

std::string Phone(Rng& rng) {
  switch (rng.Below(4)) {
    case 0:
      return "+33 1 " + Digits(rng, 2) + " " + Digits(rng, 2) + " " + Digits(rng, 2) + " " +
             Digits(rng, 2);
    case 1:
      return "(" + Digits(rng, 3) + ") " + Digits(rng, 3) + "-" + Digits(rng, 4);
    case 2:
      return "+49 89 " + Digits(rng, 7);
    default:
      return "+81-3-" + Digits(rng, 4) + "-" + Digits(rng, 4);
  }
}

// A few KB of bytes shaped like a JPEG (markers at both ends).
std::string Photo(Rng& rng) {
  // Between 2048 and 6143 bytes, counting the markers at both ends.
  size_t size = 2048 + rng.Below(4096);
  std::string bytes = "\xFF\xD8\xFF\xE0";
  // Zero bytes have to be pushed singly, because appending a C string stops at its first zero.
  bytes.push_back(0);
  bytes.push_back(16);
  bytes += "JFIF";
  bytes.push_back(0);
  // Leaves room for the two bytes of the end marker, so the result is exactly size bytes long.
  while (bytes.size() < size - 2) {
    // One draw supplies eight bytes, taken from the low end by shifting, so the machine's byte
    // order has no influence.
    uint64_t r = rng.Next();
    for (int i = 0; i < 8 && bytes.size() < size - 2; ++i) {
      bytes.push_back(static_cast<char>(r & 0xFF));
      r >>= 8;
    }
  }
  bytes += "\xFF\xD9";
  return bytes;
}

// Multiplying by an odd constant, the xor and the mixing in Next are all reversible on 64 bits, so
// two indexes under one seed never get the same person seed.
uint64_t PersonSeed(uint64_t seed, int64_t index) {
  Rng mix(seed ^ (static_cast<uint64_t>(index) * 0xD1B54A32D192ED03ull));
  return mix.Next();
}

// vCard text escaping (3.0): backslash, comma, semicolon and line breaks.
std::string Escaped(const std::string& s) {
  // Works on one field at a time, before fields are joined, so that separators between them stay
  // bare. The text A\B;C,D becomes A\\B\;C\,D, and a line break becomes a backslash and an n.
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case ',':
        out += "\\,";
        break;
      case ';':
        out += "\\;";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Folds a content line at 75 octets, never inside a UTF-8 sequence.
void AppendLine(std::string& card, const std::string& line) {
  // A line of exactly 75 octets stays whole; one of 80 becomes 75 octets, then a space and the
  // other 5.
  size_t start = 0, width = 75;
  while (line.size() - start > width) {
    size_t cut = start + width;
    while (cut > start && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    // The cut has moved back over continuation bytes: if a two-byte character starts at offset 74,
    // the cut falls at 74 and the whole character goes to the next line. Valid UTF-8 has at most
    // three continuation bytes in a row, so each round makes progress.
    card.append(line, start, cut - start);
    card += "\r\n ";
    start = cut;
    width = 74;  // the leading space counts
  }
  card.append(line, start, std::string::npos);
  card += "\r\n";
}

std::string Base64(const std::string& bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes remain, padded with zero bits: "M" gives "TQ==" and "Ma" gives "TWE=". Empty
  // input gives an empty string.
  if (i < bytes.size()) {
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

const char* TypeOf(Label label) {
  switch (label) {
    case Label::kHome:
      return "HOME";
    case Label::kWork:
      return "WORK";
    case Label::kMobile:
      return "CELL";
  }
  // Reached only by a value outside the enumerators; with no default case, compilers can warn when
  // a new label is not handled.
  return "HOME";
}

const char* PropertyOf(Messenger service) {
  switch (service) {
    case Messenger::kAIM:
      return "X-AIM";
    case Messenger::kMSN:
      return "X-MSN";
    case Messenger::kICQ:
      return "X-ICQ";
    case Messenger::kYahoo:
      return "X-YAHOO";
    case Messenger::kJabber:
      return "X-JABBER";
  }
  return "X-AIM";
}

}  // namespace

Person MakePerson(uint64_t seed, int64_t index) {
  // The order of draws below fixes the person: adding, removing or moving one changes the fields
  // after it, though no other person.
  Rng rng(PersonSeed(seed, index));
  Person p;
  bool cjk = rng.Chance(5);
  if (cjk) {
    p.first = rng.Pick(kCjkFirstNames);
    p.last = rng.Pick(kCjkLastNames);
  } else {
    p.first = rng.Pick(kFirstNames);
    // Applies to the 95% who are not CJK, so common surnames make up about 38% of all persons.
    if (rng.Chance(40)) {
      p.last = CommonLastName(rng);
      p.last_is_common = true;
    } else {
      p.last = MadeUpLastName(rng);
    }
  }
  if (rng.Chance(60)) p.organization = rng.Pick(kOrganizations);
  if (rng.Chance(40)) p.job_title = rng.Pick(kJobTitles);
  if (rng.Chance(10)) p.home_page = "https://www.example.org/~" + Slug(p.last, rng);
  if (rng.Chance(30)) p.note = rng.Pick(kNotes);

  std::string slug = Slug(p.first, rng) + "." + Slug(p.last, rng);
  int emails = 1 + static_cast<int>(rng.Below(2));
  for (int i = 0; i < emails; ++i) {
    Label label = i == 0 ? Label::kHome : Label::kWork;
    const char* domain = i == 0 ? "@example.com" : "@corp.example.net";
    p.emails.push_back({label, slug + std::to_string(index % 1000) + domain});
  }
  int phones = 1 + static_cast<int>(rng.Below(3));
  for (int i = 0; i < phones; ++i) {
    // One to three phones take the label values 0, 1 and 2 in turn, so Label must keep enumerators
    // for these.
    p.phones.push_back({static_cast<Label>(i), Phone(rng)});
  }
  if (rng.Chance(35)) {
    static const Messenger kServices[] = {Messenger::kAIM, Messenger::kMSN, Messenger::kICQ,
                                          Messenger::kYahoo, Messenger::kJabber};
    int handles = 1 + static_cast<int>(rng.Below(2));
    for (int i = 0; i < handles; ++i) {
      Messenger service = kServices[rng.Below(5)];
      std::string value = service == Messenger::kICQ      ? Digits(rng, 9)
                          : service == Messenger::kJabber ? slug + "@jabber.example.org"
                                                          : slug + Digits(rng, 2);
      p.handles.push_back({service, i == 0 ? Label::kHome : Label::kWork, value});
    }
  }
  int addresses = static_cast<int>(rng.Below(3));
  for (int i = 0; i < addresses; ++i) {
    PostalAddress a;
    a.label = i == 0 ? Label::kHome : Label::kWork;
    a.street = std::to_string(1 + rng.Below(250)) + " " + rng.Pick(kStreets);
    a.city = rng.Pick(kCities);
    a.state = rng.Pick(kStates);
    a.zip = Digits(rng, 5);
    a.country = rng.Pick(kCountries);
    p.addresses.push_back(a);
  }
  if (rng.Chance(50)) {
    // Years run from 1940 to 2005, and days stop at 28 so that each date exists in any month.
    p.birth_year = 1940 + static_cast<int>(rng.Below(66));
    p.birth_month = 1 + static_cast<int>(rng.Below(12));
    p.birth_day = 1 + static_cast<int>(rng.Below(28));
  }
  if (rng.Chance(5)) p.photo = Photo(rng);
  if (rng.Chance(30)) p.groups.push_back(static_cast<int>(rng.Below(kGroupCount)));
  if (rng.Chance(10)) {
    int g = static_cast<int>(rng.Below(kGroupCount));
    // The second draw may hit the same group again; it is then dropped, so a person is never
    // listed twice in one group.
    if (p.groups.empty() || p.groups[0] != g) p.groups.push_back(g);
  }
  return p;
}

std::string GroupName(int index) { return kGroupNames[index % kGroupCount]; }

// Bytes of multi-byte characters lie outside a to z and pass unchanged, so "Müller" becomes
// "MüLLER" and still matches under ASCII-only case folding.
std::string AsciiUpper(const std::string& utf8) {
  std::string out = utf8;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

Queries ChooseQueries(uint64_t seed) {
  Queries q;
  // The first made-up surname from person 500 on: present at every size from 1k.
  for (int64_t i = 500;; ++i) {
    Person p = MakePerson(seed, i);
    // The first-byte test rules out CJK names and those starting with "ö". The length is in bytes,
    // and at least six leave a prefix that is still selective.
    if (!p.last_is_common && static_cast<unsigned char>(p.last[0]) < 0x80 && p.last.size() >= 6) {
      q.rare_last = p.last;
      break;
    }
  }
  q.equal_text = AsciiUpper(q.rare_last);
  // Drop the last character (a UTF-8 sequence may end the name).
  size_t cut = q.equal_text.size() - 1;
  while (cut > 0 && (static_cast<unsigned char>(q.equal_text[cut]) & 0xC0) == 0x80) --cut;
  // "KALINOVá" gives "KALINOV": both bytes of the last letter go, so the prefix remains valid
  // UTF-8.
  q.prefix_text = q.equal_text.substr(0, cut);
  // The fifth most common surname: about 2% of the persons.
  q.common_last = kCommonLastNames[4];
  // Rank 4 has weight 1/5 out of 4.68, about 4.3% of the 38% with common surnames, or 1.6% of all
  // persons.
  q.common_text = AsciiUpper(q.common_last);
  // Mixed case makes the search fold letters to find "Weber", "Åberg" or the many made-up names
  // ending in "berg".
  q.contains_text = "BeR";
  return q;
}

// Empty fields get no line, and group membership is not written to the card at all.
std::string PersonAsVCard(const Person& p) {
  std::string card;
  AppendLine(card, "BEGIN:VCARD");
  AppendLine(card, "VERSION:3.0");
  // Five components, of which the last three are empty: "N:Smith;Ana;;;".
  AppendLine(card, "N:" + Escaped(p.last) + ";" + Escaped(p.first) + ";;;");
  AppendLine(card, "FN:" + Escaped(p.first) + " " + Escaped(p.last));
  if (!p.organization.empty()) AppendLine(card, "ORG:" + Escaped(p.organization));
  if (!p.job_title.empty()) AppendLine(card, "TITLE:" + Escaped(p.job_title));
  if (!p.home_page.empty()) AppendLine(card, "URL:" + p.home_page);
  if (!p.note.empty()) AppendLine(card, "NOTE:" + Escaped(p.note));
  for (const LabelledText& e : p.emails) {
    AppendLine(card, std::string("EMAIL;TYPE=INTERNET,") + TypeOf(e.label) + ":" + e.value);
  }
  for (const LabelledText& t : p.phones) {
    AppendLine(card, std::string("TEL;TYPE=") + TypeOf(t.label) + ",VOICE:" + t.value);
  }
  for (const PostalAddress& a : p.addresses) {
    // The two empty components in front are the post office box and extended address, which must
    // be there for the street to land in third place.
    AppendLine(card, std::string("ADR;TYPE=") + TypeOf(a.label) + ":;;" + Escaped(a.street) + ";" +
                         Escaped(a.city) + ";" + Escaped(a.state) + ";" + a.zip + ";" +
                         Escaped(a.country));
  }
  for (const Handle& h : p.handles) {
    AppendLine(card,
               std::string(PropertyOf(h.service)) + ";TYPE=" + TypeOf(h.label) + ":" + h.value);
  }
  // Year 0 stands for no birthday.
  if (p.birth_year != 0) {
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", p.birth_year, p.birth_month, p.birth_day);
    AppendLine(card, std::string("BDAY:") + date);
  }
  // A photo of 2048 bytes becomes 2732 characters, which AppendLine folds into 38 lines.
  if (!p.photo.empty()) AppendLine(card, "PHOTO;ENCODING=b;TYPE=JPEG:" + Base64(p.photo));
  AppendLine(card, "END:VCARD");
  return card;
}

std::vector<std::string> SplitCards(const std::string& text, size_t limit) {
  std::vector<std::string> cards;
  size_t pos = 0;
  while (cards.size() < limit) {
    size_t begin = text.find("BEGIN:VCARD", pos);
    if (begin == std::string::npos) break;
    // A card without its end line is left out, and the search stops there.
    size_t end = text.find("END:VCARD", begin);
    if (end == std::string::npos) break;
    // Steps over the nine characters of "END:VCARD", then over a CRLF or a bare LF, so each piece
    // keeps its own line ending.
    end += 9;
    if (end < text.size() && text[end] == '\r') ++end;
    if (end < text.size() && text[end] == '\n') ++end;
    cards.push_back(text.substr(begin, end - begin));
    pos = end;
  }
  return cards;
}

}  // namespace bench
