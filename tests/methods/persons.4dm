// The address book and person commands as 4D code uses them: a person is made, added,
// refused a second time, shown as a company, made the own person and saved; its unique
// identifier is printed last, for the next process to find it.
$out:=Into system standard outputs
$ab:=KOV_AB_GetABRef
$p:=KOV_AB_CreatePerson
KOV_AB_SetFirstName($p;"Ada")
KOV_AB_SetLastName($p;"Lovelace")
LOG EVENT($out;"changes before adding: "+String(KOV_AB_HasUnsavedChanges($ab)))
KOV_AB_AddPerson($ab;$p)
LOG EVENT($out;"changes after adding: "+String(KOV_AB_HasUnsavedChanges($ab)))
ALERT("adding again")
KOV_AB_AddPerson($ab;$p)
LOG EVENT($out;"person "+String(KOV_AB_IsAPerson($p))+", company "+String(KOV_AB_IsACompany($p)))
KOV_AB_SetViewAsCompany($p)
LOG EVENT($out;"person "+String(KOV_AB_IsAPerson($p))+", company "+String(KOV_AB_IsACompany($p)))
LOG EVENT($out;"own person before: "+String(KOV_AB_GetMe($ab)))
KOV_AB_SetMe($ab;$p)
LOG EVENT($out;"own person is Ada: "+String(KOV_AB_GetMe($ab)=$p))
LOG EVENT($out;"unknown identifier: "+String(KOV_AB_GetRecRefFromUID($ab;"no-such-id:ABPerson")))
ALERT("a group shown as a company")
$g:=KOV_AB_CreateGroup
KOV_AB_SetViewAsCompany($g)
KOV_AB_Save($ab)
LOG EVENT($out;"changes after saving: "+String(KOV_AB_HasUnsavedChanges($ab)))
$uid:=""
KOV_AB_GetValueFromRecord($p;35;$uid)
LOG EVENT($out;$uid)
