// References: the 32-bit integers by which 4D code holds the address book, its records and
// the arrays of records that searches and listings make.
//
// A reference is an index into a table owned by the plug-in. 0 names nothing; the same
// object always gets the same reference; the table keeps every object it names alive until
// the process ends (the book, created and copied records, result arrays). A reference is
// resolved together with the kind the command expects: an unknown reference, or one of
// another kind, resolves to null, which the store answers as it answers any object it
// cannot act on.
#ifndef PLUGIN_FRAME_REFERENCES_H_
#define PLUGIN_FRAME_REFERENCES_H_

#include <cstdint>

#include "store/address_book.h"

enum class RefKind : uint8_t { kBook = 1, kRecord = 2, kArray = 3 };

// Hands `object` out as a reference of `kind`, taking over the caller's one ownership of
// it (a Create or Copy result). Null gives 0.
int32_t RefFromOwned(CFTypeRef object, RefKind kind);
// As RefFromOwned, for an object the caller does not own (the shared book, ABGetMe): the
// table takes its own reference.
int32_t RefFromBorrowed(CFTypeRef object, RefKind kind);

// The object a reference names, if it is of `kind`; else null. Not owned by the caller.
CFTypeRef ResolveRef(int32_t ref, RefKind kind);

// For tests and the fuzzer, which run many sessions in one process: releases every object
// the table holds and forgets every reference, as the end of the process would. References
// handed out before name nothing afterwards (numbering starts again from 1).
void ReleaseAllReferencesForTesting();

inline ABAddressBookRef ResolveBook(int32_t ref) {
  return static_cast<ABAddressBookRef>(const_cast<void*>(ResolveRef(ref, RefKind::kBook)));
}
inline ABRecordRef ResolveRecord(int32_t ref) { return ResolveRef(ref, RefKind::kRecord); }
inline ABPersonRef ResolvePerson(int32_t ref) {
  return static_cast<ABPersonRef>(const_cast<void*>(ResolveRef(ref, RefKind::kRecord)));
}
inline ABGroupRef ResolveGroup(int32_t ref) { return ResolvePerson(ref); }
inline CFArrayRef ResolveArray(int32_t ref) {
  return static_cast<CFArrayRef>(ResolveRef(ref, RefKind::kArray));
}

#endif  // PLUGIN_FRAME_REFERENCES_H_
