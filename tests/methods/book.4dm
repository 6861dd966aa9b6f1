// The real bundle answers: the book reference comes back the same each time.
$ab:=KOV_AB_GetABRef
$again:=KOV_AB_GetABRef
LOG EVENT(Into system standard outputs;"same "+String($ab=$again))
$changes:=KOV_AB_HasUnsavedChanges($ab)
LOG EVENT(Into system standard outputs;"changes "+String($changes))
