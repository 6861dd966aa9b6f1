// Groups: members, subgroups and parents.
#include <algorithm>

#include "store/engine/book.h"

using store::RecordOf;

namespace store {
namespace {

bool Contains(const std::vector<ABRecordObject*>& list, const ABRecordObject* record) {
  return std::find(list.begin(), list.end(), record) != list.end();
}

// Removes the first match only, which is enough because whoever adds a link checks InGroup first,
// so a record stands once in a list. A record that is not there changes nothing.
void Drop(std::vector<ABRecordObject*>& list, const ABRecordObject* record) {
  auto at = std::find(list.begin(), list.end(), record);
  if (at != list.end()) list.erase(at);
}

// True when `member` is in `group` (as a person or a subgroup). Looked up in the member's
// own list of groups, which is short where a group's list of members may be long.
bool InGroup(const ABRecordObject* member, const ABRecordObject* group) {
  return member->links_if_any() && Contains(member->links_if_any()->parents, group);
}

// True when `target` is `from` or one of its subgroups, at any depth.
bool Reaches(ABRecordObject* from, const ABRecordObject* target) {
  // An explicit stack in place of recursion. `seen` keeps a shared subgroup from being walked
  // twice: when A holds B and C and both hold D, D is pushed twice and its second turn is skipped.
  std::vector<ABRecordObject*> stack{from};
  std::vector<const ABRecordObject*> seen;
  while (!stack.empty()) {
    ABRecordObject* group = stack.back();
    stack.pop_back();
    if (group == target) return true;
    if (std::find(seen.begin(), seen.end(), group) != seen.end()) continue;
    seen.push_back(group);
    if (const GroupLinks* links = group->links_if_any()) {
      for (ABRecordObject* sub : links->subgroups) stack.push_back(sub);
    }
  }
  return false;
}

// Both records are in one book, `group` being a group.
bool InOneBook(const ABRecordObject* group, const ABRecordObject* other) {
  // The test for a null book comes before the comparison: two records that are in no book would
  // otherwise count as being in the same one.
  if (group == nullptr || other == nullptr || !group->is_group() || group->book() == nullptr ||
      group->book() != other->book()) {
    return false;
  }
  // Their links are those of the whole book.
  group->book()->EnsureLoaded();
  return true;
}

// Writes both sides of the link, the group's list and the member's parents, which must always
// agree because InGroup reads only the latter. The caller has already ruled out duplicates and
// cycles. Only the group is noted as changed, with no property key, so the member keeps its
// modification date.
bool Link(ABRecordObject* group, ABRecordObject* member) {
  auto& list = member->is_person() ? group->links().members : group->links().subgroups;
  list.push_back(member);
  member->links().parents.push_back(group);
  group->book()->NoteMembership(true, group, member);
  NoteChange(group, nullptr);
  return true;
}

CFArrayRef ArrayOf(const std::vector<ABRecordObject*>& records) {
  return CopyArrayOfRecords(records.data(), records.size());
}

// Made once and never destroyed. Being a reference, it lets the callers choose between it and a
// real list without copying either.
const std::vector<ABRecordObject*>& Empty() {
  static const std::vector<ABRecordObject*>* empty = new std::vector<ABRecordObject*>;
  return *empty;
}

}  // namespace

// Returns false when there was no such link. Without `note` only the two lists change: the book
// hears nothing of it and the group's date stays.
bool Unlink(ABRecordObject* group, ABRecordObject* member, bool note) {
  if (!group->links_if_any() || !member->links_if_any()) return false;
  if (!InGroup(member, group)) return false;
  auto& list = member->is_person() ? group->links().members : group->links().subgroups;
  Drop(list, member);
  Drop(member->links().parents, group);
  if (!note) return true;
  if (group->book() != nullptr) group->book()->NoteMembership(false, group, member);
  NoteChange(group, nullptr);
  return true;
}

// Links without noting a change, and passes over in silence a pair that would break the rules: a
// holder that is no group, a group in itself, a link already there, or a cycle. If A already holds
// B, a link that puts A in B is dropped, so of two conflicting links the first one read stays.
void LinkAsRead(ABRecordObject* group, ABRecordObject* member) {
  if (!group->is_group() || group == member) return;
  if (InGroup(member, group)) return;
  if (member->is_group() && Reaches(member, group)) return;
  auto& list = member->is_person() ? group->links().members : group->links().subgroups;
  list.push_back(member);
  member->links().parents.push_back(group);
}

// Empties what the group holds but leaves the group's own parents alone. Each member's side is
// dropped before the list is cleared, as the list is what leads to the members.
void UnlinkAllAsRead(ABRecordObject* group) {
  GroupLinks* links = group->links_if_any();
  if (links == nullptr) return;
  for (auto* list : {&links->members, &links->subgroups}) {
    for (ABRecordObject* member : *list) Drop(member->links().parents, group);
    list->clear();
  }
}

}  // namespace store

extern "C" {

Boolean ABGroupAddMember(ABGroupRef group_ref, ABPersonRef person_ref) {
  ABRecordObject* group = RecordOf(group_ref);
  ABRecordObject* person = RecordOf(person_ref);
  if (!store::InOneBook(group, person) || !person->is_person()) return false;
  // A person already in the group counts as success, with no second link and no change noted;
  // ABGroupAddGroup answers false in the same case.
  if (store::InGroup(person, group)) return true;
  return store::Link(group, person);
}

Boolean ABGroupRemoveMember(ABGroupRef group_ref, ABPersonRef person_ref) {
  ABRecordObject* group = RecordOf(group_ref);
  ABRecordObject* person = RecordOf(person_ref);
  if (!store::InOneBook(group, person) || !person->is_person()) return false;
  return store::Unlink(group, person);
}

Boolean ABGroupAddGroup(ABGroupRef group_ref, ABGroupRef subgroup_ref) {
  ABRecordObject* group = RecordOf(group_ref);
  ABRecordObject* subgroup = RecordOf(subgroup_ref);
  if (!store::InOneBook(group, subgroup) || !subgroup->is_group()) return false;
  if (store::InGroup(subgroup, group)) return false;
  // A group may not hold itself, at any depth.
  if (store::Reaches(subgroup, group)) return false;
  return store::Link(group, subgroup);
}

Boolean ABGroupRemoveGroup(ABGroupRef group_ref, ABGroupRef subgroup_ref) {
  ABRecordObject* group = RecordOf(group_ref);
  ABRecordObject* subgroup = RecordOf(subgroup_ref);
  if (!store::InOneBook(group, subgroup) || !subgroup->is_group()) return false;
  return store::Unlink(group, subgroup);
}

CFArrayRef ABGroupCopyArrayOfAllMembers(ABGroupRef group_ref) {
  ABRecordObject* group = RecordOf(group_ref);
  if (group == nullptr) return nullptr;
  // Refresh comes before the links are read, so that the array shows them as it leaves them. A
  // group in no book skips it, and one without links gives an empty array, not null.
  if (group->book() != nullptr) group->book()->Refresh();
  return store::ArrayOf(group->links_if_any() ? group->links().members : store::Empty());
}

CFArrayRef ABGroupCopyArrayOfAllSubgroups(ABGroupRef group_ref) {
  ABRecordObject* group = RecordOf(group_ref);
  if (group == nullptr) return nullptr;
  if (group->book() != nullptr) group->book()->Refresh();
  return store::ArrayOf(group->links_if_any() ? group->links().subgroups : store::Empty());
}

// Works for a person as well, since Link and LinkAsRead fill `parents` for both kinds.
CFArrayRef ABGroupCopyParentGroups(ABGroupRef group_ref) {
  ABRecordObject* record = RecordOf(group_ref);
  if (record == nullptr) return nullptr;
  if (record->book() != nullptr) record->book()->Refresh();
  return store::ArrayOf(record->links_if_any() ? record->links().parents : store::Empty());
}

}  // extern "C"
