// For a program beside the plug-in that keeps the book in step with another copy of it
// (abtool's sync with a CardDAV server): what it needs of the store beyond the Address Book
// calls. It reaches the book file as any other process does: its saves merge per property
// with those of 4D and abhost, and it reads their saves at its next listing.
#ifndef STORE_BOOK_SYNC_H_
#define STORE_BOOK_SYNC_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/address_book.h"

namespace store::sync {

// The path of the file that ABGetSharedAddressBook opens (ADDRESS_BOOK_FILE, else the
// per-user default).
std::string DefaultBookPath();

// Opens the book on the file at `path` (made when missing), not the shared one. The
// caller owns it and closes it with CFRelease. Null when no book can be opened at all.
ABAddressBookRef OpenBookAt(const std::string& path);

// True when the book's file exists and this process may save into it.
bool BookWritable(ABAddressBookRef book);

// What saves of any process after save `after` changed: the identifiers of records written
// (added, changed, or a group's members changed) and of records deleted, each once, read in
// one state of the file; `now` receives the save counter of that state. False when the file
// cannot be read. A book without a file has no changes and a counter of 0.
bool ChangesSince(ABAddressBookRef book, int64_t after, std::vector<std::string>* written,
                  std::vector<std::string>* deleted, int64_t* now);

// Adds an empty person (or group) whose unique identifier is `uid`, any text, to the book;
// the new record (the book holds it; not retained for the caller), or null when the book
// has a record of that identifier or `uid` is empty.
ABRecordRef AddRecordWithUid(ABAddressBookRef book, const std::string& uid, bool group);

// Gives `person` the values that ABPersonCreateWithVCardRepresentation reads from `card`:
// each property the card sets takes its value, each other property is removed (the lines
// the store does not model included; identifier and dates stay), and the image is the
// card's. Only properties whose values differ change, so that a save merges with other
// processes' changes of the others. False when `card` holds no card.
bool ApplyCardToPerson(ABRecordRef person, std::string_view card);

// A line of a card as the store's vCard reader sees it, unfolded and decoded.
struct CardLine {
  std::string group;  // "item1", or empty
  std::string name;   // upper case
  std::string text;   // the whole line as a vCard 3.0 writer writes it back (unfolded)
  std::string value;  // the value unescaped
};
// The lines of the first card of `card` (without BEGIN, END and VERSION); false when the
// bytes hold no card.
bool ReadCardLines(std::string_view card, std::string* version, std::vector<CardLine>* lines);
// A vCard 3.0 card (BEGIN, VERSION, PRODID, the lines' text folded, END).
std::string WriteCard(const std::vector<std::string>& line_texts);

}  // namespace store::sync

#endif  // STORE_BOOK_SYNC_H_
