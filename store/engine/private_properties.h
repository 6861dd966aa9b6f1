// Internal to the store: properties that the store keeps for itself and that no command
// names.
#ifndef STORE_ENGINE_PRIVATE_PROPERTIES_H_
#define STORE_ENGINE_PRIVATE_PROPERTIES_H_

#include "store/core_foundation.h"

namespace store {

// A person's vCard lines that the vCard reader does not model, kept verbatim (CRLF
// separated, already unfolded) so that the writer can write them back. A string property.
extern const CFStringRef kVCardExtrasProperty;

}  // namespace store

#endif  // STORE_ENGINE_PRIVATE_PROPERTIES_H_
