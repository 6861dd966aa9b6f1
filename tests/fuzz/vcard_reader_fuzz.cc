// Feeds arbitrary bytes to the vCard reader, writes what it read back as 3.0 and reads
// that again: neither may crash, hang or grow without bound, and what the writer wrote
// must read as a card.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/vcard/vcard_reader.h"
#include "store/vcard/vcard_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace store::vcard;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::optional<Card> card = ReadFirstCard(bytes);
  if (!card) return 0;
  CardWriter writer;
  for (const Line& line : card->lines) writer.AddVerbatim(line.text);
  std::string written = writer.Finish();
  if (!ReadFirstCard(written)) std::abort();
  return 0;
}
