// Internal to the store: how a file says it is an address book, for every reader of it.
#ifndef STORE_FILE_BOOK_FORMAT_H_
#define STORE_FILE_BOOK_FORMAT_H_

namespace store {

// PRAGMA application_id of an address book file.
inline constexpr int kBookApplicationId = 0x41426B31;
// PRAGMA user_version of the schema this store reads and writes (persistence.h).
inline constexpr int kBookSchemaVersion = 1;

}  // namespace store

#endif  // STORE_FILE_BOOK_FORMAT_H_
