/*
 * Answers sync requests from a map of cards and runs sync rounds against it. The map holds what
 * each href is now and the log which hrefs changed, so a path that alters a card must also append
 * to the log, or token holders miss the change. A token is the log's length when it was given, and
 * answering one means looking up the hrefs logged after it. WriteMany goes through Put and Delete,
 * so their preconditions and faults apply there too.
 */
#include "tests/tools/abtool/sync/memory_collection_testutil.h"

#include <algorithm>
#include <filesystem>
#include <memory>

#include "store/book_sync.h"
#include "tools/abtool/sync/sync_state.h"

namespace abtest {

using absync::CardRef;
using absync::FetchedCard;

MemoryCollection::SyncOutcome MemoryCollection::SyncCollection(const std::string& token,
                                                               std::vector<CardRef>* changed,
                                                               std::vector<std::string>* removed,
                                                               std::string* new_token,
                                                               std::string* error) {
  ++requests_;
  changed->clear();
  removed->clear();
  // Where in the log to answer from; 0 gives the full listing, whether the token was empty, given
  // while the log was empty, or forgotten.
  size_t from = 0;
  if (!token.empty()) {
    const std::string prefix = "memory-token-";
    if (!token.starts_with(prefix)) {
      *error = "unknown token";
      return SyncOutcome::kTokenRejected;
    }
    from = std::stoul(token.substr(prefix.size()));
    // The log never shrinks, so a larger number was not given out here; one equal to the length is
    // current and yields no changes.
    if (from > log_.size()) {
      *error = "unknown token";
      return SyncOutcome::kTokenRejected;
    }
    // Forgotten: answered as if from scratch.
    if (forgets_tokens_ && from < log_.size()) from = 0;
  }
  *new_token = Token();
  if (from == 0) {
    for (const auto& [href, card] : cards_) changed->push_back({href, card.etag});
    return SyncOutcome::kOk;
  }
  std::set<std::string> seen;
  // Newest first, each href once, with the map deciding how it is reported: from token 2 and a log
  // of a, b, c, c, a this gives a, then c. A card both added and deleted since the token still
  // counts as a deletion.
  for (size_t i = log_.size(); i-- > from;) {
    const std::string& href = log_[i];
    if (!seen.insert(href).second) continue;
    auto it = cards_.find(href);
    if (it == cards_.end()) {
      if (!hides_deletions_) removed->push_back(href);
    } else {
      changed->push_back({href, it->second.etag});
    }
  }
  return SyncOutcome::kOk;
}

bool MemoryCollection::ListCards(std::vector<CardRef>* cards, std::string* token,
                                 std::string* error) {
  ++requests_;
  cards->clear();
  for (const auto& [href, card] : cards_) cards->push_back({href, card.etag});
  *token = Token();
  return true;
}

bool MemoryCollection::Fetch(const std::vector<std::string>& hrefs, std::vector<FetchedCard>* cards,
                             std::vector<absync::SkippedCard>* skipped, std::string* error) {
  if (!hrefs.empty()) ++requests_;
  for (const std::string& href : hrefs) {
    auto it = cards_.find(href);
    // An href without a card lands in neither list, and the call still succeeds.
    if (it == cards_.end()) continue;
    const std::string& etag = it->second.etag;
    // Without the cast, bytes from 0x80 up would be negative where char is signed and pass for
    // control characters.
    if (std::any_of(etag.begin(), etag.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
      skipped->push_back({href, href + ": the server's ETag holds a control character, skipped"});
    } else if (it->second.data.size() > max_card_) {
      skipped->push_back({href, href + ": card is over the bound, skipped"});
    } else {
      cards->push_back({href, etag, it->second.data});
    }
  }
  return true;
}

MemoryCollection::WriteOutcome MemoryCollection::Put(const std::string& href,
                                                     const std::string& card,
                                                     const std::string& etag, std::string* new_etag,
                                                     std::string* error) {
  ++requests_;
  // Cleared first, so it stays empty on every failure and when PUTs give no ETag.
  new_etag->clear();
  if (fail_ && fail_("PUT", href)) {
    *error = "PUT " + href + ": connection reset";
    return WriteOutcome::kFailed;
  }
  if (auto it = refused_.find(href); it != refused_.end()) {
    *error = "PUT " + href + ": refused: " + it->second;
    return WriteOutcome::kRefused;
  }
  auto it = cards_.find(href);
  // An empty ETag means create only, so the href must be free; otherwise the card must exist with
  // exactly this ETag. After a Put naming "m3" succeeds the card has a higher number, so a second
  // Put naming "m3" gets 412.
  bool holds = etag.empty() ? it == cards_.end() : it != cards_.end() && it->second.etag == etag;
  if (!holds || always_412_.count(href)) {
    *error = "PUT " + href + ": HTTP 412";
    return WriteOutcome::kPreconditionFailed;
  }
  ++writes_;
  std::string stored = "\"m" + std::to_string(++next_etag_) + "\"";
  cards_[href] = {stored, card};
  if (put_gives_etag_) *new_etag = stored;
  Log(href);
  return WriteOutcome::kOk;
}

MemoryCollection::WriteOutcome MemoryCollection::Delete(const std::string& href,
                                                        const std::string& etag,
                                                        std::string* error) {
  ++requests_;
  if (etag.empty()) {
    *error = "DELETE " + href + ": no ETag";
    return WriteOutcome::kRefused;
  }
  if (fail_ && fail_("DELETE", href)) {
    *error = "DELETE " + href + ": connection reset";
    return WriteOutcome::kFailed;
  }
  auto it = cards_.find(href);
  // Already gone counts as done whatever the ETag; nothing is logged, so the current token stays
  // current.
  if (it == cards_.end()) return WriteOutcome::kOk;
  if (it->second.etag != etag) {
    *error = "DELETE " + href + ": HTTP 412";
    return WriteOutcome::kPreconditionFailed;
  }
  ++writes_;
  cards_.erase(it);
  Log(href);
  return WriteOutcome::kOk;
}

void MemoryCollection::WriteMany(
    size_t in_flight, const std::function<bool(Write*)>& next,
    const std::function<bool(const Write&, WriteAnswer&&, bool more)>& answered) {
  std::vector<std::pair<Write, WriteAnswer>> out;
  bool starting = true;
  while (starting) {
    // The bound is at least 1, so an in_flight of 0 still makes progress. Writes a, b, c with
    // in_flight 2 run as write a, write b, answer a, answer b, write c, answer c; with late
    // answers all three are written, then answered c, b, a.
    while (late_answers_ || out.size() < std::max<size_t>(in_flight, 1)) {
      Write write;
      if (!next(&write)) {
        starting = false;
        break;
      }
      WriteAnswer answer;
      answer.outcome =
          write.remove ? Delete(write.href, write.etag, &answer.error)
                       : Put(write.href, write.card, write.etag, &answer.new_etag, &answer.error);
      write_events_.push_back("write " + write.href);
      out.emplace_back(std::move(write), std::move(answer));
    }
    most_in_flight_ = std::max(most_in_flight_, out.size());
    if (late_answers_) std::reverse(out.begin(), out.end());
    for (size_t i = 0; i < out.size(); ++i) {
      write_events_.push_back("answer " + out[i].first.href);
      // A false return only stops further batches: the rest of this one is already carried out, so
      // its answers are still delivered.
      if (!answered(out[i].first, std::move(out[i].second), i + 1 < out.size())) starting = false;
    }
    out.clear();
  }
}

std::string MemoryCollection::HrefForUid(const std::string& uid) const {
  return "/book/" + uid + ".vcf";
}

std::string MemoryCollection::PutCard(const std::string& name, const std::string& card) {
  std::string href = "/book/" + name;
  // Shares Put's counter, so the two never make the same ETag.
  std::string etag = "\"m" + std::to_string(++next_etag_) + "\"";
  cards_[href] = {etag, card};
  Log(href);
  return etag;
}

void MemoryCollection::SetEtag(const std::string& href, const std::string& etag) {
  auto it = cards_.find(href);
  if (it == cards_.end()) return;
  it->second.etag = etag;
  Log(href);
}

void MemoryCollection::DeleteCard(const std::string& href) {
  if (cards_.erase(href) != 0) Log(href);
}

std::string MemoryCollection::Card(const std::string& href) const {
  auto it = cards_.find(href);
  return it == cards_.end() ? "" : it->second.data;
}

std::vector<std::string> MemoryCollection::Hrefs() const {
  std::vector<std::string> out;
  for (const auto& [href, card] : cards_) out.push_back(href);
  return out;
}

std::string MemoryCollection::HrefOfUid(const std::string& uid) const {
  for (const auto& [href, card] : cards_) {
    std::string version;
    std::vector<store::sync::CardLine> lines;
    // A card that cannot be read into lines is passed over.
    if (!store::sync::ReadCardLines(card.data, &version, &lines)) continue;
    for (const auto& line : lines) {
      if (line.name == "UID" && line.value == uid) return href;
    }
  }
  return "";
}

RoundResult MemoryRound(const std::string& book_path, absync::Collection* collection,
                        std::function<bool(const std::string& step)> step, bool allow_mass_delete,
                        bool dry_run) {
  RoundResult result;
  std::unique_ptr<absync::SyncState> state =
      absync::SyncState::Open(book_path + ".sync", &result.error);
  if (!state) return result;
  ABAddressBookRef book = nullptr;
  // Taken before SetCollection below, so it reflects the state as it was opened.
  bool later = !state->collection().empty() && std::filesystem::exists(book_path);
  if (!later) {
    book = store::sync::OpenBookAt(book_path);
    if (!book) {
      result.error = "the book cannot be opened";
      return result;
    }
    result.book_opened = true;
  }
  state->SetCollection(collection->collection());
  absync::Syncer syncer(book, book_path, collection, state.get(), dry_run,
                        [&result](const std::string& line) { result.notes.push_back(line); });
  if (later) {
    syncer.set_open_book([&] {
      // Opened on the first request; later requests get the same reference.
      if (!book) book = store::sync::OpenBookAt(book_path);
      result.book_opened = true;
      return book;
    });
  }
  if (step) syncer.set_step_hook(std::move(step));
  syncer.set_allow_mass_delete(allow_mass_delete);
  result.ok = syncer.Run(&result.summary, &result.error);
  result.state_read_whole = state->whole_reads() > 0;
  // Releases the book whichever way it was opened; it is still null when a deferred open was never
  // asked for, and CFRelease must not be given null.
  if (book) CFRelease(book);
  return result;
}

}  // namespace abtest
