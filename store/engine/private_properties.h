// Internal to the store: properties that the store keeps for itself and that no command
// names.
#ifndef STORE_ENGINE_PRIVATE_PROPERTIES_H_
#define STORE_ENGINE_PRIVATE_PROPERTIES_H_

#include "store/core_foundation.h"

namespace store {

// The lines of a record's vCard that the store does not model (a person's card, or a
// group's), kept verbatim (CRLF separated, already unfolded) so that its card can be written
// back with them. A string property of persons and groups.
extern const CFStringRef kVCardExtrasProperty;

}  // namespace store

#endif  // STORE_ENGINE_PRIVATE_PROPERTIES_H_
