  // group_tree
  // Builds a small tree of groups with two persons in it, then walks it back:
  //   Everyone
  //     Family    (Ann)
  //     Friends   (Ann, Bob)
  //       Chess club (Bob)
  // Nothing is saved: the address book keeps the groups in memory only, so that running
  // this example leaves the book on disk as it was.

C_LONGINT($ab;$everyone;$family;$friends;$chess;$ann;$bob;$list;$members;$i;$j)
C_TEXT($name;$member)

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

  // Groups exist in the book only once added; name them before or after.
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
KOV_AB_SetGroupName($chess;"Chess club")
KOV_AB_AddGroup($ab;$chess)

  // The tree: subgroups first, then members.
KOV_AB_AddSubgroup($everyone;$family)
KOV_AB_AddSubgroup($everyone;$friends)
KOV_AB_AddSubgroup($friends;$chess)
KOV_AB_AddGroupMember($family;$ann)
KOV_AB_AddGroupMember($friends;$ann)
KOV_AB_AddGroupMember($friends;$bob)
KOV_AB_AddGroupMember($chess;$bob)

  // A group cannot hold itself, even through another group: this shows an alert.
KOV_AB_AddSubgroup($chess;$everyone)

  // Walk it back: the subgroups of Everyone and the members of each (rows count from 0;
  // code 40 reads a group's name, code 1 a person's first name).
LOG EVENT(Into system standard outputs;"Everyone"+Char(10))
$list:=KOV_AB_GetAllSubgroups($everyone)
For ($i;0;KOV_AB_GetRowCount($list)-1)
	KOV_AB_GetValue($list;$i;40;$name)
	LOG EVENT(Into system standard outputs;"  "+$name+Char(10))
End for
$members:=KOV_AB_GetAllGroupMembers($friends)
For ($j;0;KOV_AB_GetRowCount($members)-1)
	KOV_AB_GetValue($members;$j;1;$member)
	LOG EVENT(Into system standard outputs;"  Friends has "+$member+Char(10))
End for

  // Who holds the chess club, and a search by name, ignoring case (comparison code 0).
$list:=KOV_AB_GetParentGroups($chess)
KOV_AB_GetValue($list;0;40;$name)
LOG EVENT(Into system standard outputs;"Chess club is in "+$name+Char(10))
$list:=KOV_AB_SearchGroups($ab;0;"FRIENDS";0)
LOG EVENT(Into system standard outputs;"Groups named friends: "+String(KOV_AB_GetRowCount($list))+Char(10))
LOG EVENT(Into system standard outputs;"Unsaved changes: "+String(KOV_AB_HasUnsavedChanges($ab))+Char(10))
