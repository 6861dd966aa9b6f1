// A tour of the AddressBook plug-in, the way 4D code uses it: get the book, create people,
// set their names and phones, add and save them, search them by last name and read them
// back row by row. It can run again and again on the same book: it first removes the
// people that an earlier run left (all of them have the last name "Abhost-Tour").
$out:=Into system standard outputs
$family:="Abhost-Tour"

// 1. The book.
$ab:=KOV_AB_GetABRef
LOG EVENT($out;"book reference: "+String($ab))

// Clean up after an earlier run: search by last name (criteria 0), equal ignoring case
// (comparison 0), and remove each person found, by its unique identifier (code 35).
$earlier:=KOV_AB_Search($ab;0;$family;0)
$count:=KOV_AB_GetRowCount($earlier)
For ($row;0;$count-1)
  $uid:=""
  KOV_AB_GetValue($earlier;$row;35;$uid)
  $record:=KOV_AB_GetRecRefFromUID($ab;$uid)
  If ($record#0)
    KOV_AB_RemoveRecord($ab;$record)
  End if
End for
LOG EVENT($out;"removed from an earlier run: "+String($count))

// 2. and 3. Create two people and set their names, organisation, e-mails and phones.
ARRAY TEXT($firstNames;0)
APPEND TO ARRAY($firstNames;"Zoë")
APPEND TO ARRAY($firstNames;"Max")
// Phones by position: work, home, mobile, main, home fax, work fax, pager.
ARRAY STRING(99;$phones;3)
$phones{1}:="+1 555 0100"
$phones{2}:="+1 555 0101"
$phones{3}:="+1 555 0102"
For ($i;1;Size of array($firstNames))
  $person:=KOV_AB_CreatePerson
  KOV_AB_SetFirstName($person;$firstNames{$i})
  KOV_AB_SetLastName($person;$family)
  KOV_AB_SetOrganization($person;"Example Ltd")
  KOV_AB_SetEmails($person;Lowercase($firstNames{$i})+"@home.example";Lowercase($firstNames{$i})+"@work.example")
  KOV_AB_SetPhones($person;$phones)
  KOV_AB_SetBirthday($person;Add to date(!1990-04-01!;$i;0;0))
  // 4. Add each to the book.
  KOV_AB_AddPerson($ab;$person)
End for
LOG EVENT($out;"unsaved changes before saving: "+String(KOV_AB_HasUnsavedChanges($ab)))
KOV_AB_Save($ab)
LOG EVENT($out;"unsaved changes after saving: "+String(KOV_AB_HasUnsavedChanges($ab)))

// 5. Search by last name and count the rows.
$result:=KOV_AB_Search($ab;0;$family;0)
$rows:=KOV_AB_GetRowCount($result)
LOG EVENT($out;"people named "+$family+": "+String($rows))

// 6. Read each row's first name (code 1), and a little more: the e-mail at home (code 6),
// the work phone (code 18 reads the work phone) and the organisation (code 2).
For ($row;0;$rows-1)
  $first:=""
  $email:=""
  $phone:=""
  $organization:=""
  KOV_AB_GetValue($result;$row;1;$first)
  KOV_AB_GetValue($result;$row;6;$email)
  KOV_AB_GetValue($result;$row;18;$phone)
  KOV_AB_GetValue($result;$row;2;$organization)
  LOG EVENT($out;"row "+String($row)+": "+$first+" "+$family+", "+$organization+", "+$email+", work phone "+$phone)
End for

// The last person created: its birthday, its kind and its vCard.
C_DATE($birthday)
KOV_AB_GetBirthdayDate($person;$birthday)
LOG EVENT($out;"birthday of the last one: "+String($birthday))
LOG EVENT($out;"is a person: "+String(KOV_AB_IsAPerson($person))+", is a company: "+String(KOV_AB_IsACompany($person)))
$vcard:=""
KOV_AB_GetPersonAsVCard($person;$vcard)
LOG EVENT($out;"vCard of the last one: "+String(Length($vcard))+" characters")
// Its first line, up to the line break (vCard lines end with a carriage return and a line feed).
$end:=Position(Char(13);$vcard)
If ($end=0)
  $end:=Position(Char(10);$vcard)
End if
If ($end>1)
  LOG EVENT($out;"first line: "+Substring($vcard;1;$end-1))
End if
LOG EVENT($out;"done")
