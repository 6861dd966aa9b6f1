// For a program beside the plug-in that keeps the book in step with another copy of it
// (abtool's sync with a CardDAV server): what it needs of the store beyond the Address Book
// calls and store/book_tools.h. It reaches the book file as any other process does: its
// saves merge per property with those of 4D and abhost, and it reads their saves at its
// next listing.
#ifndef STORE_BOOK_SYNC_H_
#define STORE_BOOK_SYNC_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/address_book.h"

namespace store::sync {

// Opens the book on the file at `path` (made when missing), not the shared one. The
// caller owns it and closes it with CFRelease. Null when no book can be opened at all.
ABAddressBookRef OpenBookAt(const std::string& path);

enum class ChangesOutcome {
  kRead,         // `written`, `deleted` and `now` hold what the file says
  kNotWritable,  // the file is not a book this process may save into (or none can be made)
  kFailed,       // the file could not be read
};

// What saves of any process after save `after` did to the book file at `path`: the
// identifiers of records written (added, changed, or a group's members changed) and of
// records deleted, each once, read in one state of the file through a connection of its
// own; `now` receives the save counter of that state.
ChangesOutcome ChangesSince(const std::string& path, int64_t after,
                            std::vector<std::string>* written, std::vector<std::string>* deleted,
                            int64_t* now);

// The save counter of the book file at `path` (`now`), the number of records it holds and
// the identifiers of its first and last records in the order they were added (empty when
// none), read in one state of the file through a connection of its own: a program that
// keeps them knows the file again, unsaved since, without opening the book (another book
// may share its counter and count, not its records' identifiers).
ChangesOutcome CountRecords(const std::string& path, int64_t* now, int64_t* records,
                            std::string* first_uid, std::string* last_uid);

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
