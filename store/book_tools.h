// What programs beside the plug-in (abtool, a sync) need of the store beyond the Address
// Book functions: vCard files of many cards, records made or updated from a card under a
// given unique identifier, group cards, a consistent copy of the book's file, and the
// store's own check of a file. The plug-in does not include this header.
//
// Records and books are those of address_book.h; every function here is single-threaded
// like them.
#ifndef STORE_BOOK_TOOLS_H_
#define STORE_BOOK_TOOLS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/address_book.h"
#include "store/base/status.h"

namespace store::tools {

// --- text ----------------------------------------------------------------------------------

// The text of `value` as UTF-8; "" when it is null or not a string.
std::string Utf8Of(CFTypeRef value);
// A new string of the UTF-8 bytes `utf8` (the caller releases it); null when they are not
// UTF-8.
CFStringRef CreateStringFromUtf8(const std::string& utf8);

// --- the book's file -------------------------------------------------------------------

// The file that ABGetSharedAddressBook opens: ADDRESS_BOOK_FILE, else the per-user
// default. Opens nothing.
std::string SharedBookFilePath();

// A save of many new records written in parts into its one transaction, so that the book
// does not gather them all first: BeginSaveInParts takes the file's write lock (other
// programs' saves wait until the save ends) and reads in what they saved; each SavePart
// writes the records added since; the next ABSave writes the rest and commits, all or
// nothing. False when the lock could not be taken (LastSaveStatus says why; ABSave then
// saves as usual) or a part could not be written (the ending ABSave fails).
bool BeginSaveInParts(ABAddressBookRef book);
bool SavePart(ABAddressBookRef book);

// Why the last ABSave of `book` failed, by its code (Busy: another program holds the file
// locked; ReadOnly; Full: the disk is full; CounterSpent; ...) and message; Ok when that save
// succeeded, when there was none, or for no book.
Status LastSaveStatus(ABAddressBookRef book);
// The same as one line for a person ("another program holds it locked (...)", "the disk is
// full (...)"); "" when Ok.
std::string LastSaveError(ABAddressBookRef book);
// Lets go of the shared book (ABGetSharedAddressBook opens it again when next asked); its
// unsaved changes are dropped. Its file is closed once no record of it is held any more:
// the WAL is copied into the file and, when no other program has the book open, SQLite
// removes the WAL and its index. For a program to call before it ends, so that it leaves
// only the book's file.
void CloseSharedBook();
// As CloseSharedBook, for a program that ends right after: the file is closed the same way,
// and the book's records are left to the end of the process rather than freed one by one
// (freed in builds with leak checks).
void CloseSharedBookAtExit();

// Opens a book on the existing file at `path` for reading only and reads it: never makes
// a file or a folder, never writes (ABSave fails), leaves nothing beside the file, and works
// on a file this process may only read (see CheckBookFile for what holds while another
// program saves). The book (owned by the caller: CFRelease) is not the shared one. Null
// with `*error` set when the file is missing, a directory or no address book; a book with
// `*error` set when its reading stopped at damage (it holds what was read before); `*error`
// untouched when the whole file was read.
// With `salvage`, a file cut short is read as far as it goes rather than refused.
ABAddressBookRef CopyBookForReading(const std::string& path, std::string* error,
                                    bool salvage = false);

// A file a command writes whole, put in place without clobbering what is not its own: a
// FIFO, a device or /dev/stdout is written into as a stream; a symbolic link is followed
// and what it names is replaced; a regular file or a new name gets a new file in its folder
// that Commit syncs and renames into place (a file replaced keeps its mode, a new one is
// made 0600), and that no kill leaves behind. Not committed, nothing is left.
class OutputFile {
 public:
  OutputFile();
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // False with `*error` set when `path` cannot be written (a directory; with `replace`
  // false, anything there already).
  bool Open(const std::string& path, bool replace, std::string* error);
  int fd() const;  // to write the content to
  bool is_stream() const;
  // False with `*error` set when the content could not be synced or put in place.
  bool Commit(std::string* error);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether every property of `record` (a record of a book) decodes: false for one whose
// stored properties are damaged, whose card would lack what does not decode.
bool RecordReadsWhole(ABRecordRef record);

// --- vCard files -----------------------------------------------------------------------

// One card of a file, as CardStream finds it.
struct CardText {
  std::string_view bytes;  // BEGIN:VCARD to END:VCARD (or to the end of the text), as UTF-8
  uint64_t number = 0;     // 1 for the first card of the stream
  uint64_t line = 0;       // the line of the stream it starts on (from 1)
  // The card was longer than the stream's limit: `bytes` then holds only its first line.
  bool too_large = false;
  // No END:VCARD closed the card: the stream ended, or another card began, inside it.
  bool cut = false;
};

// Cuts a stream of bytes (a .vcf file of any number of cards, fed in pieces of any size)
// into cards, in time linear in its length and memory bounded by the longest card kept.
// A card starts at a line BEGIN:VCARD and ends at the END:VCARD of its level: a
// BEGIN:VCARD right after an AGENT line without value, or as an AGENT line's value, begins a
// nested card (a 2.1 agent's), as the vCard reader takes it; any other BEGIN:VCARD inside a
// card begins the next card, and the one it was in is handed on as cut (CardText::cut), as
// is a card the stream ends in. Lines outside cards that END:VCARD ends are handed on as a
// card without its BEGIN, for the reader to judge; other lines outside cards are stray
// text. Text in UTF-16 (with a byte order mark, or with a NUL in its first two bytes) is
// made UTF-8 first; any other bytes are passed on as they are, for the vCard reader to
// decode.
class CardStream {
 public:
  // `visit` is called for each card; its bytes stay valid during the call only.
  // `stray` (may be null) is called once for each run of stray text, with the line it
  // starts on.
  CardStream(size_t max_card_bytes, std::function<void(const CardText&)> visit,
             std::function<void(uint64_t line)> stray = nullptr);
  ~CardStream();
  CardStream(const CardStream&) = delete;
  CardStream& operator=(const CardStream&) = delete;

  void Feed(std::string_view bytes);
  // The end of the stream: a card that was begun is handed on as it stands, cut.
  void Finish();

  // Bytes fed so far.
  uint64_t bytes_fed() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// What a card says about the record it stands for.
enum class CardKind { kPerson, kGroup, kOther };

struct CardFacts {
  CardKind kind = CardKind::kPerson;  // KIND / X-ADDRESSBOOKSERVER-KIND; a person when absent
  std::string kind_text;              // the kind as written, for a card of kOther
  // The identifier a record made from the card gets, of the form UUID:ABPerson or
  // UUID:ABGroup. From the card's X-ABUID when it is of that form and kind; else from its
  // UID (a UUID, with or without urn:uuid:, in upper case; any other text gives the same
  // name-based UUID every time); empty when the card has neither.
  std::string record_uid;
  std::string group_name;            // a group card's FN (else the first part of its N)
  std::vector<std::string> members;  // a group card's MEMBER values, as written
  // A group card's lines that the store does not model (all but its first FN and N, its kind,
  // members, X-ABUID and PRODID), each whole and unfolded, as written, in order: another
  // client's X- lines, NOTE, REV, UID, ... The group keeps them and its card writes them
  // back. Empty for a person's card (the person keeps its own).
  std::vector<std::string> kept_lines;
  // Some of the card's text was 8-bit and no UTF-8, of no character set or said to be
  // UTF-8: it was read as Windows-1252, as every card of the functions here is (the
  // plug-in's own reading of a card takes such text as Mac OS Roman, the form 4D gives it).
  bool legacy_text = false;
};

// The facts of the first card of `card`; false when the bytes hold no card.
bool ReadCardFacts(std::string_view card, CardFacts* facts);

// The identifiers a member reference (urn:uuid:..., or a bare UID) may name: the person's
// and the group's, by the rules of CardFacts::record_uid. Empty when it names no UID.
std::vector<std::string> MemberRecordUids(std::string_view member);

// The reference to `record` in a group card's member lines: urn:uuid: and the UID its card
// carries (CopyCardOfRecord), so that a member names a UID of an exported card: the UID it
// came with, as written (its case, or text that is no UUID), when that names the record;
// else the UUID of its identifier (the whole identifier when it is of no usual form).
std::string MemberReference(ABRecordRef record);

// A new person (owned by the caller, of no book) from the first card of `card`, as
// ABPersonCreateWithVCardRepresentation makes it, and the card's facts, from one reading
// of the card. With a non-empty `facts->record_uid` the person has that identifier. Null
// when the bytes hold no card (`facts` then of no meaning); for a card of another kind
// than a person, null with `facts` filled in.
ABPersonRef CreatePersonFromCard(std::string_view card, CardFacts* facts);

// The record of `book` that a member reference names (MemberRecordUids), owned by the
// caller, or null.
ABRecordRef CopyRecordForMember(ABAddressBookRef book, std::string_view member);

// What ApplyCard did.
enum class Applied {
  kMade,        // a new person or group, added to the book
  kUpdated,     // the record of that identifier, updated
  kNoCard,      // the bytes hold no card
  kNotAPerson,  // a card of another kind (facts.kind_text says which)
  kRefused,     // the book took no record of that identifier (one of the other kind has it)
};

// Applies the first card of `card` to `book`: to the record of identifier `uid`, or of the
// card's own (CardFacts::record_uid) when `uid` is empty. That record, when the book has it,
// is updated as UpdatePersonFrom does (a group: its name and kept lines); otherwise a new
// person or group with that identifier (a new one when there is none) is added. A group's
// members are left as they are: set them with SetGroupMembers once every card is in, as
// members may come later. `facts` receives the card's facts; `record` (may be null) the
// record, not owned (the book holds it), or null.
Applied ApplyCard(ABAddressBookRef book, std::string_view card, std::string_view uid,
                  CardFacts* facts, ABRecordRef* record);

// A new group (owned by the caller, of no book) with identifier `uid` (a new one when
// empty); null when `uid` is no group identifier.
ABGroupRef CreateGroupWithUniqueId(std::string_view uid);

// Makes `record` (of a book) hold what `from` (a person of no book, e.g. made from a card)
// holds: each property that differs is set or removed, as ABRecordSetValue and
// ABRecordRemoveValue would, and the image likewise; what is equal is left alone, so that
// a save writes only what changed. False when either is no person.
bool UpdatePersonFrom(ABPersonRef record, ABPersonRef from);

// Makes `group`'s persons and subgroups exactly `members` (records of its book), in that
// order for those it gains. A subgroup that would make the group hold itself is left out
// and listed in `refused` (may be null).
void SetGroupMembers(ABGroupRef group, const std::vector<ABRecordRef>& members,
                     std::vector<ABRecordRef>* refused);

// The lines of its card that `group` keeps (CardFacts::kept_lines, as it was last given
// them); empty for a group that keeps none, or no group.
std::vector<std::string> CopyGroupKeptLines(ABRecordRef group);
// Makes `group` keep `lines` (a bare CR or LF inside one is kept as the escape \n; empty
// lines are dropped), as ABRecordSetValue would: nothing is changed when it keeps them
// already. False for no group.
bool SetGroupKeptLines(ABRecordRef group, const std::vector<std::string>& lines);

// The card of a record: a person's vCard as ABPersonCopyVCardRepresentation gives it,
// whole, with UID its identifier's UUID when the person keeps no UID of its own (one made in
// 4D, or read from a card without UID); a group's vCard 3.0 (FN and N its name,
// X-ADDRESSBOOKSERVER-KIND:group, UID and X-ABUID its identifier, one X-ADDRESSBOOKSERVER-MEMBER
// per person and subgroup, in order, then the lines it keeps; a kept UID is written in place of the
// one its identifier gives). Empty for no record.
std::string CopyCardOfRecord(ABRecordRef record);

// --- the book's file as a whole ----------------------------------------------------------

// Copies the book file at `book_path` (with what its WAL holds) into a new self-contained
// SQLite file at `target`, mode 0600, as one state of the book while other programs go on
// reading and saving it (SQLite's online backup). An existing `target` is replaced only
// with `overwrite`; the copy is written beside it and renamed into place once complete and
// synced, so that a failure leaves `target` as it was. False with `*error` set when the
// book file is missing or not an address book, or the copy fails.
bool BackupBookFile(const std::string& book_path, const std::string& target, bool overwrite,
                    std::string* error);

// One fault the check found.
struct Problem {
  std::string what;  // one line of English, naming the record or row
};

// Checks the book file at `book_path` without writing to it: SQLite's integrity check;
// the schema (a newer one, or a file that is no address book); each record's kind,
// identifier and properties (each field must decode); memberships naming missing records,
// of no group, or forming a cycle; the own person; the save counter against the stamps of
// the rows. Calls `problem` for each fault found. False (with `*error` set) when the file
// cannot be read at all; true otherwise, healthy or not.
//
// The file is opened as CopyBookForReading opens it: read-write but writing nothing when
// this process may write it, so that it reads what other programs save meanwhile as one
// state; read-only through the -wal and -shm beside it when it may only read it; and when
// there is no -wal either, as a file that nobody writes (no other program has it open then),
// in which case a program that starts saving it during the check is not seen (the caller
// may compare the file before and after).
bool CheckBookFile(const std::string& book_path, const std::function<void(const Problem&)>& problem,
                   std::string* error);

// CheckBookFile's faults of the file's structure only, quickly: the file's size, SQLite's
// quick check and the schema, nothing of the rows (a command that reads the book whole
// learns of a row it cannot read then). For a command to run before it reads the book.
bool QuickCheckBookFile(const std::string& book_path,
                        const std::function<void(const Problem&)>& problem, std::string* error);

}  // namespace store::tools

#endif  // STORE_BOOK_TOOLS_H_
