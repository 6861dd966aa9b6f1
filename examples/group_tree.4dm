// Build a small tree of groups with two persons in it, then walk it back:
//   Everyone
//     Family      (Ann)
//     Friends     (Ann, Bob)
//       Chess club  (Bob)
// Nothing is saved: the groups live in memory until the run ends.

C_LONGINT($ab;$everyone;$family;$friends;$chess;$ann;$bob;$list;$rows;$row)
C_STRING(255;$name)

$ab:=KOV_AB_GetABRef

// Two persons, added to the book.
$ann:=KOV_AB_CreatePerson
KOV_AB_SetFirstName($ann;"Ann")
KOV_AB_SetLastName($ann;"Example")
KOV_AB_AddPerson($ab;$ann)
$bob:=KOV_AB_CreatePerson
KOV_AB_SetFirstName($bob;"Bob")
KOV_AB_SetLastName($bob;"Example")
KOV_AB_AddPerson($ab;$bob)

// A group is in the book only once added; it can be named before or after.
$everyone:=KOV_AB_CreateGroup
KOV_AB_SetGroupName($everyone;"Everyone")
KOV_AB_AddGroup($ab;$everyone)
$family:=KOV_AB_CreateGroup
KOV_AB_SetGroupName($family;"Family")
KOV_AB_AddGroup($ab;$family)
$friends:=KOV_AB_CreateGroup
KOV_AB_SetGroupName($friends;"Friends")
KOV_AB_AddGroup($ab;$friends)
$chess:=KOV_AB_CreateGroup
KOV_AB_AddGroup($ab;$chess)
KOV_AB_SetGroupName($chess;"Chess club")

// The tree: subgroups, then members.
KOV_AB_AddSubgroup($everyone;$family)
KOV_AB_AddSubgroup($everyone;$friends)
KOV_AB_AddSubgroup($friends;$chess)
KOV_AB_AddGroupMember($family;$ann)
KOV_AB_AddGroupMember($friends;$ann)
KOV_AB_AddGroupMember($friends;$bob)
KOV_AB_AddGroupMember($chess;$bob)

// Walk it back. Rows count from 0; code 40 reads a group's name, code 1 a first name.
LOG EVENT(Into system standard outputs;"Everyone holds:")
$list:=KOV_AB_GetAllSubgroups($everyone)
$rows:=KOV_AB_GetRowCount($list)
For ($row;0;$rows-1)
  KOV_AB_GetValue($list;$row;40;$name)
  LOG EVENT(Into system standard outputs;"  "+$name)
End for
$list:=KOV_AB_GetAllGroupMembers($friends)
$rows:=KOV_AB_GetRowCount($list)
For ($row;0;$rows-1)
  KOV_AB_GetValue($list;$row;1;$name)
  LOG EVENT(Into system standard outputs;"Friends has "+$name)
End for
$list:=KOV_AB_GetParentGroups($chess)
KOV_AB_GetValue($list;0;40;$name)
LOG EVENT(Into system standard outputs;"Chess club is in "+$name)

// Search by name: comparison 0 ignores case, 2 finds a part of the name.
$list:=KOV_AB_SearchGroups($ab;0;"FRIENDS";0)
LOG EVENT(Into system standard outputs;"Named friends, ignoring case: "+String(KOV_AB_GetRowCount($list)))
$list:=KOV_AB_SearchGroups($ab;0;"i";2)
LOG EVENT(Into system standard outputs;"With an i in the name: "+String(KOV_AB_GetRowCount($list)))
// A comparison code outside 0 to 4 searches nothing and gives 0, not a result.
$list:=KOV_AB_SearchGroups($ab;0;"Friends";7)
LOG EVENT(Into system standard outputs;"Comparison 7 gives "+String($list))

// A group cannot hold itself, not even through another group: this one shows an alert.
KOV_AB_AddSubgroup($chess;$everyone)
$list:=KOV_AB_GetAllSubgroups($chess)
LOG EVENT(Into system standard outputs;"Chess club holds "+String(KOV_AB_GetRowCount($list))+" groups")
