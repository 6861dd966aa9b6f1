// Feeds arbitrary bytes to ABPersonCreateWithVCardRepresentation and, for a person, writes
// its vCard and reads that again: nothing may crash, hang or leak, what the store wrote must
// give a person again, and that person must write the same card (but for its identifier):
// whatever one reading keeps survives every later round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "store/address_book.h"

namespace {

// The card's bytes without the X-ABUID line (with its folds): a new record has a new one.
std::string WithoutUid(CFDataRef card) {
  std::string text(reinterpret_cast<const char*>(CFDataGetBytePtr(card)),
                   static_cast<size_t>(CFDataGetLength(card)));
  size_t at = text.find("\r\nX-ABUID:");
  if (at == std::string::npos) return text;
  size_t end = text.find("\r\n", at + 2);
  while (end != std::string::npos && end + 2 < text.size() && text[end + 2] == ' ') {
    end = text.find("\r\n", end + 2);
  }
  return text.erase(at, end - at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CFDataRef bytes = CFDataCreate(kCFAllocatorDefault, data, static_cast<CFIndex>(size));
  ABPersonRef person = ABPersonCreateWithVCardRepresentation(bytes);
  CFRelease(bytes);
  if (person == nullptr) return 0;
  CFDataRef written = ABPersonCopyVCardRepresentation(person);
  CFRelease(person);
  if (written == nullptr) std::abort();
  ABPersonRef again = ABPersonCreateWithVCardRepresentation(written);
  if (again == nullptr) std::abort();
  CFDataRef rewritten = ABPersonCopyVCardRepresentation(again);
  CFRelease(again);
  if (rewritten == nullptr || WithoutUid(rewritten) != WithoutUid(written)) std::abort();
  CFRelease(written);
  CFRelease(rewritten);
  return 0;
}
