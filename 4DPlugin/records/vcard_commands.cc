// A whole person as vCard text. The plug-in only carries the bytes, unchanged, through a
// buffer of 32,000 bytes; the format is the store's business.
#include <cstdint>
#include <memory>

#include "4DPlugin/commands.h"
#include "4DPlugin/frame/references.h"
#include "kit/plugin_api.h"
#include "store/address_book.h"

namespace {
constexpr int32_t kVCardBufferSize = kPA_MaxTextLength;
}  // namespace

void KOV_AB_CreatePersonWithVCard(PA_PluginParameters params) {
  // Not cleared first: only the bytes the kit writes are read.
  std::unique_ptr<char[]> myVCard(new char[kVCardBufferSize]);
  int32_t count = PA_GetTextParameter(params, 1, myVCard.get());
  if (count < 0) count = 0;
  if (count > kVCardBufferSize) count = kVCardBufferSize;
  CFDataRef data =
      CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(myVCard.get()), count);
  ABPersonRef persRef = ABPersonCreateWithVCardRepresentation(data);
  if (data != nullptr) CFRelease(data);
  PA_ReturnLong(params, RefFromOwned(persRef, RefKind::kRecord));
}

void KOV_AB_GetPersonAsVCard(PA_PluginParameters params) {
  ABPersonRef persRef = ResolvePerson(PA_GetLongParameter(params, 1));
  // No more of the card is made than the text can take.
  CFDataRef data = ABPersonCopyVCardRepresentationPrefix(persRef, kVCardBufferSize);
  // A record that gives no vCard (a group, no record) empties the text variable, so that no
  // earlier text is taken for this record's card.
  CFIndex count = data != nullptr ? CFDataGetLength(data) : 0;
  if (count > kVCardBufferSize) count = kVCardBufferSize;
  std::unique_ptr<char[]> myVCard(new char[kVCardBufferSize]);  // only `count` bytes are read
  if (count > 0) {
    CFDataGetBytes(data, CFRangeMake(0, count), reinterpret_cast<UInt8*>(myVCard.get()));
  }
  if (data != nullptr) CFRelease(data);
  PA_SetTextParameter(params, 2, myVCard.get(), static_cast<int32_t>(count));
}
