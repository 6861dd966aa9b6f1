// Search the address book and read the rows of the result.
// Makes three persons, searches them by last name in a few ways, and reads their values
// back by property code. Nothing is saved: the persons live in memory until the run ends.

C_LONGINT($ab;$p;$result;$rows;$row)
C_STRING(255;$first;$last;$org;$uid)

$ab:=KOV_AB_GetABRef

$p:=KOV_AB_CreatePerson
KOV_AB_SetFirstName($p;"Ann")
KOV_AB_SetLastName($p;"Example")
KOV_AB_SetOrganization($p;"Acme")
KOV_AB_AddPerson($ab;$p)

$p:=KOV_AB_CreatePerson
KOV_AB_SetFirstName($p;"Bob")
KOV_AB_SetLastName($p;"EXAMPLE")
KOV_AB_SetOrganization($p;"Widgets")
KOV_AB_AddPerson($ab;$p)

$p:=KOV_AB_CreatePerson
KOV_AB_SetFirstName($p;"Cy")
KOV_AB_SetLastName($p;"Examples")
KOV_AB_AddPerson($ab;$p)

// Criteria 0 is the last name; comparison 0 is "equal, ignoring case".
$result:=KOV_AB_Search($ab;0;"example";0)
$rows:=KOV_AB_GetRowCount($result)
LOG EVENT(Into system standard outputs;"Last name equal to example, ignoring case: "+String($rows)+" rows")
For ($row;0;$rows-1)
  // Rows count from 0; code 1 is the first name, 0 the last name, 2 the organisation.
  KOV_AB_GetValue($result;$row;1;$first)
  KOV_AB_GetValue($result;$row;0;$last)
  KOV_AB_GetValue($result;$row;2;$org)
  LOG EVENT(Into system standard outputs;"  row "+String($row)+": "+$first+" "+$last+" ("+$org+")")
End for

// Comparison 1 is exact; 3 is "begins with, ignoring case".
$result:=KOV_AB_Search($ab;0;"Example";1)
LOG EVENT(Into system standard outputs;"Exactly Example: "+String(KOV_AB_GetRowCount($result))+" rows")
$result:=KOV_AB_Search($ab;0;"examp";3)
LOG EVENT(Into system standard outputs;"Beginning with examp: "+String(KOV_AB_GetRowCount($result))+" rows")

// A code outside 0 to 35 searches nothing and gives 0, not a result.
$result:=KOV_AB_Search($ab;99;"Example";0)
LOG EVENT(Into system standard outputs;"Criteria 99 gives "+String($result))

// The last person's unique identifier (code 35) finds exactly that person.
KOV_AB_GetValueFromRecord($p;35;$uid)
$result:=KOV_AB_Search($ab;35;$uid;1)
KOV_AB_GetValue($result;0;1;$first)
LOG EVENT(Into system standard outputs;"By identifier: "+String(KOV_AB_GetRowCount($result))+" row, "+$first)

// Every person of the book, and a row beyond the last one, which reads as empty.
$result:=KOV_AB_SelectAllPeople($ab)
$rows:=KOV_AB_GetRowCount($result)
KOV_AB_GetValue($result;$rows;1;$first)
LOG EVENT(Into system standard outputs;"All people: "+String($rows)+"; the row after the last reads as '"+$first+"'")
