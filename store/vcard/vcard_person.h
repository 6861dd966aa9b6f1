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

// The first `max_bytes` bytes of `person`'s vCard 3.0 (owned by the caller), or null for no
// person or a negative size. ABPersonCopyVCardRepresentationPrefix's card; with `with_uid`,
// a person that keeps no UID line of its own (one made in 4D, or read from a card without
// UID) gets UID with its identifier's UUID, so that other programs can name its card.
CFDataRef CopyPersonCard(ABPersonRef person, CFIndex max_bytes, bool with_uid);

}  // namespace store

#endif  // STORE_VCARD_VCARD_PERSON_H_
