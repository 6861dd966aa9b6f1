// Feeds arbitrary bytes to ABPersonCreateWithVCardRepresentation and, for a person, writes
// its vCard and reads that again: nothing may crash, hang or leak, and what the store
// wrote must give a person again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "store/address_book.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CFDataRef bytes = CFDataCreate(kCFAllocatorDefault, data, static_cast<CFIndex>(size));
  ABPersonRef person = ABPersonCreateWithVCardRepresentation(bytes);
  CFRelease(bytes);
  if (person == nullptr) return 0;
  CFDataRef written = ABPersonCopyVCardRepresentation(person);
  CFRelease(person);
  if (written == nullptr) std::abort();
  ABPersonRef again = ABPersonCreateWithVCardRepresentation(written);
  CFRelease(written);
  if (again == nullptr) std::abort();
  CFRelease(again);
  return 0;
}
