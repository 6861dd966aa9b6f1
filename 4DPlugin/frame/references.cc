#include "4DPlugin/frame/references.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace {

struct Entry {
  CFTypeRef object;
  RefKind kind;
};

// The table lives for the whole process: nothing it holds is ever released.
struct ReferenceTable {
  std::vector<Entry> entries;  // reference n is entries[n - 1]
  std::unordered_map<CFTypeRef, int32_t> by_object;
};

ReferenceTable& Table() {
  static ReferenceTable* table = new ReferenceTable;
  return *table;
}

int32_t HandOut(CFTypeRef object, RefKind kind, bool owned) {
  if (object == nullptr) return 0;
  ReferenceTable& table = Table();
  // A result array comes new from the call that made it and is handed out once, by that
  // call: it cannot be in the table, and is not indexed by its address (a loop of searches
  // would grow the index by one entry a search).
  const bool fresh_array = owned && kind == RefKind::kArray;
  auto found = fresh_array ? table.by_object.end() : table.by_object.find(object);
  if (found != table.by_object.end()) {
    // The table already holds one ownership of it; a second one would never be used.
    if (owned) CFRelease(object);
    return found->second;
  }
  if (table.entries.size() >= static_cast<size_t>(INT32_MAX)) {
    if (owned) CFRelease(object);
    return 0;
  }
  if (!owned) CFRetain(object);
  table.entries.push_back(Entry{object, kind});
  int32_t ref = static_cast<int32_t>(table.entries.size());
  if (!fresh_array) table.by_object.emplace(object, ref);
  return ref;
}

}  // namespace

int32_t RefFromOwned(CFTypeRef object, RefKind kind) { return HandOut(object, kind, true); }

int32_t RefFromBorrowed(CFTypeRef object, RefKind kind) { return HandOut(object, kind, false); }

CFTypeRef ResolveRef(int32_t ref, RefKind kind) {
  const ReferenceTable& table = Table();
  if (ref <= 0 || static_cast<size_t>(ref) > table.entries.size()) return nullptr;
  const Entry& entry = table.entries[static_cast<size_t>(ref) - 1];
  return entry.kind == kind ? entry.object : nullptr;
}

void ReleaseAllReferencesForTesting() {
  ReferenceTable& table = Table();
  std::vector<Entry> entries;
  entries.swap(table.entries);
  table.by_object.clear();
  // Latest first, so that an array goes before the records it holds and a record before
  // the book that may hold it.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) CFRelease(it->object);
}
