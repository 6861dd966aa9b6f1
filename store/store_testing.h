// Internal to the store and its tests: what a test needs beyond the public face.
#ifndef STORE_STORE_TESTING_H_
#define STORE_STORE_TESTING_H_

#include <cstdint>

#include "store/address_book.h"

namespace store {

// The number of store objects alive that are not constants (see object.h).
int64_t LiveObjectCount();

// Opens a book on the file at `path` that is not the shared one; the caller owns it and
// closes it with CFRelease. Null when the file cannot be opened at all.
ABAddressBookRef OpenBookForTesting(const char* path);

// Forgets the shared book (releasing it), so that the next ABGetSharedAddressBook opens it
// afresh from the current environment.
void ResetSharedBookForTesting();

// Makes substring searches use the scan that every machine has (true) or the fastest one
// this machine has (false, the default).
void UsePortableSearchScanForTesting(bool portable);

// How many times a search index was built (first or again) in this process.
uint64_t SearchIndexBuildsForTesting();

}  // namespace store

#endif  // STORE_STORE_TESTING_H_
