// Internal to the store: what book_tools.h needs of the engine's records.
#ifndef STORE_ENGINE_TOOL_RECORDS_H_
#define STORE_ENGINE_TOOL_RECORDS_H_

#include <string_view>

#include "store/address_book.h"

namespace store {

// Gives `record` (of no book) the identifier `uid`, which must be of the usual form
// UUID:ABPerson / UUID:ABGroup for the record's kind; false (nothing changed) otherwise or
// when the record belongs to a book.
bool AssignUniqueId(ABRecordRef record, std::string_view uid);

}  // namespace store

#endif  // STORE_ENGINE_TOOL_RECORDS_H_
