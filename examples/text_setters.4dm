// Set a person's six text properties and read them back by property code.
// Nothing is saved: the person lives in memory until the run ends.

C_LONGINT($ab;$p;$code)
C_STRING(255;$value)
C_TEXT($note)

$ab:=KOV_AB_GetABRef
$p:=KOV_AB_CreatePerson

KOV_AB_SetFirstName($p;"Zoë")
KOV_AB_SetLastName($p;"Müller")
KOV_AB_SetOrganization($p;"Acme")
KOV_AB_SetJobTitle($p;"Engineer")
KOV_AB_SetHomePage($p;"http://acme.example/zoe")
$note:="First line"+Char(13)+"Second line"
KOV_AB_SetNote($p;$note)
KOV_AB_AddPerson($ab;$p)

// Codes 0 to 5: last name, first name, organisation, job title, home page, note.
For ($code;0;5)
  KOV_AB_GetValueFromRecord($p;$code;$value)
  LOG EVENT(Into system standard outputs;"code "+String($code)+": "+$value)
End for

// Setting a property again replaces it.
KOV_AB_SetJobTitle($p;"Manager")
KOV_AB_GetValueFromRecord($p;3;$value)
LOG EVENT(Into system standard outputs;"job title now: "+$value)

// Codes 36 and 37 read the creation and modification dates as text, in GMT.
KOV_AB_GetValueFromRecord($p;36;$value)
LOG EVENT(Into system standard outputs;"created: "+$value)
KOV_AB_GetValueFromRecord($p;37;$value)
LOG EVENT(Into system standard outputs;"modified: "+$value)
