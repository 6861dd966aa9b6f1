// A person's picture, between a 4D BLOB and the address book. The bytes pass unchanged.
#include <cstdint>

#include "4DPlugin/commands.h"
#include "4DPlugin/frame/references.h"
#include "kit/plugin_api.h"
#include "store/address_book.h"

namespace {
// Result for 4D when the store does not take the picture; no alert is shown, and success gives 0.
constexpr int32_t kImageRefused = 10011;
}  // namespace

void KOV_AB_SetContactImage(PA_PluginParameters params) {
  ABPersonRef persRef = ResolvePerson(PA_GetLongParameter(params, 1));
  PA_Handle blob = PA_GetBlobHandleParameter(params, 2);
  // The handle is locked only while its bytes are copied.
  const char* bytes = PA_LockHandle(blob);
  int32_t size = PA_GetHandleSize(blob);
  // CFDataCreate copies the bytes, which lets the handle be unlocked before the store sees the
  // picture. A null pointer is paired with length 0, so nothing is read through it.
  CFDataRef imageData = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes),
                                     bytes != nullptr ? size : 0);
  PA_UnlockHandle(blob);
  bool taken = ABPersonSetImageData(persRef, imageData);
  if (imageData != nullptr) CFRelease(imageData);
  PA_ReturnLong(params, taken ? 0 : kImageRefused);
}

void KOV_AB_GetContactImage(PA_PluginParameters params) {
  ABPersonRef persRef = ResolvePerson(PA_GetLongParameter(params, 1));
  CFDataRef imageData = ABPersonCopyImageData(persRef);
  PA_Handle handle = nullptr;
  if (imageData == nullptr) {
    PA_Alert("imageData is null");
  } else {
    CFIndex length = CFDataGetLength(imageData);
    handle = PA_NewHandle(static_cast<int32_t>(length));
    if (handle != nullptr) {
      char* destination = PA_LockHandle(handle);
      // The source pointer leads into `imageData` itself, so the copy has to be done before the
      // release below.
      PA_MoveBlock(CFDataGetBytePtr(imageData), destination, static_cast<int32_t>(length));
      PA_UnlockHandle(handle);
    }
    CFRelease(imageData);
  }
  // Reached on every path: without a picture, or without a new handle, a null handle is passed and
  // the result is still 0.
  PA_SetBlobHandleParameter(params, 2, handle);
  PA_ReturnLong(params, 0);
}
