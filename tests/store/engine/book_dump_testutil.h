// The content of a book as text, one line a fact, for tests that compare a book with what
// it should hold (a book reopened after a crash or a failed save, say).
#ifndef TESTS_STORE_BOOK_DUMP_TESTUTIL_H_
#define TESTS_STORE_BOOK_DUMP_TESTUTIL_H_

#include <string>

#include "store/address_book.h"

namespace store_test {

// Every person and group of `book` in the book's order, with their identifiers, the
// properties the durability tests change (names, note, organisation, phones, e-mail,
// birthday, dates, image), members and subgroups, and the own person. Long texts and images
// show as their length and a hash. No line is empty.
std::string DumpBook(ABAddressBookRef book);

// What SQLite's integrity check says of the file at `path` ("ok" when sound), opened for
// reading alone or also for writing (which lets SQLite recover a WAL left by a crash).
std::string IntegrityCheck(const std::string& path, bool writable);

}  // namespace store_test

#endif  // TESTS_STORE_BOOK_DUMP_TESTUTIL_H_
