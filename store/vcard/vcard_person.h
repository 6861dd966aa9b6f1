// Internal to the store: the mapping of a card read by vcard_reader.h to a person, for the
// callers that read the card themselves (person_reader.cc holds it; person_properties.h
// is the table of lines that reading and writing share).
#ifndef STORE_VCARD_VCARD_PERSON_H_
#define STORE_VCARD_VCARD_PERSON_H_

#include "store/address_book.h"
#include "store/vcard/vcard_reader.h"

namespace store {

// A new person (owned by the caller, of no book) made of `card`, as
// ABPersonCreateWithVCardRepresentation makes it of the card's bytes.
ABPersonRef CreatePersonFromReadCard(const vcard::Card& card);

}  // namespace store

#endif  // STORE_VCARD_VCARD_PERSON_H_
