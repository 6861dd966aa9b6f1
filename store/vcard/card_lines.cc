// The lines of a card as a sync program reads and writes them (store/book_sync.h); what it
// reads of the book file is the engine's (store/engine/book_changes.cc).
#include "store/book_sync.h"
#include "store/vcard/vcard_reader.h"
#include "store/vcard/vcard_writer.h"

namespace store::sync {

bool ReadCardLines(std::string_view card, std::string* version, std::vector<CardLine>* lines) {
  lines->clear();
  // A server's card, read as the tools read files and servers' cards (book_tools.h).
  std::optional<vcard::Card> read = vcard::ReadFirstCard(card, vcard::LegacyText::kWindows1252);
  if (!read) return false;
  *version = read->version;
  for (const vcard::Line& line : read->lines) {
    lines->push_back({line.group, line.name, line.text, line.Text()});
  }
  return true;
}

std::string WriteCard(const std::vector<std::string>& line_texts) {
  vcard::CardWriter writer;
  for (const std::string& text : line_texts) writer.AddVerbatim(text);
  return writer.Finish();
}

}  // namespace store::sync
