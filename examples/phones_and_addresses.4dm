  // phones_and_addresses
  // Gives a new person phones, addresses, e-mails and a messaging handle, changes one
  // phone and one address field by property code, removes an e-mail, and reads it all
  // back. The person is never added to the book and nothing is saved, so running this
  // example leaves the address book on disk as it was.

C_LONGINT($p)
C_TEXT($value)

$p:=KOV_AB_CreatePerson
KOV_AB_SetFirstName($p;"Ann")
KOV_AB_SetLastName($p;"Example")

  // Phones by position: work, home, mobile, main, home fax, work fax, pager. A value of
  // fewer than two characters makes no entry, and the next one keeps its own label.
ARRAY TEXT($phones;0)
APPEND TO ARRAY($phones;"555-0100")
APPEND TO ARRAY($phones;"555-0101")
APPEND TO ARRAY($phones;"")
APPEND TO ARRAY($phones;"555-0103")
KOV_AB_SetPhones($p;$phones)

  // Addresses by position: street, city, state, ZIP, country; home first, then work.
ARRAY TEXT($home;0)
APPEND TO ARRAY($home;"1 Main Street")
APPEND TO ARRAY($home;"Springfield")
ARRAY TEXT($work;0)
APPEND TO ARRAY($work;"2 Work Road")
APPEND TO ARRAY($work;"Shelbyville")
APPEND TO ARRAY($work;"KY")
APPEND TO ARRAY($work;"40065")
APPEND TO ARRAY($work;"USA")
KOV_AB_SetAddresses($p;$home;$work)

KOV_AB_SetEmails($p;"ann@home.example";"ann@work.example")
KOV_AB_SetJABBER($p;"ann@jabber.example";"")

  // Reading takes code 18 as the work phone and 19 as the home phone.
KOV_AB_GetValueFromRecord($p;18;$value)
LOG EVENT(Into system standard outputs;"Work phone: "+$value)
KOV_AB_GetValueFromRecord($p;19;$value)
LOG EVENT(Into system standard outputs;"Home phone: "+$value)
KOV_AB_GetValueFromRecord($p;21;$value)
LOG EVENT(Into system standard outputs;"Main phone: "+$value)

  // Replacing takes 18 as the home phone: read it back with 19.
KOV_AB_ReplaceValue($p;18;"555-0199")
KOV_AB_GetValueFromRecord($p;19;$value)
LOG EVENT(Into system standard outputs;"Home phone now: "+$value)

  // A field the home address did not have: code 27 adds its state, the rest stays.
KOV_AB_ReplaceValue($p;27;"IL")
C_TEXT($street;$city;$state)
KOV_AB_GetValueFromRecord($p;25;$street)
KOV_AB_GetValueFromRecord($p;26;$city)
KOV_AB_GetValueFromRecord($p;27;$state)
LOG EVENT(Into system standard outputs;"Home: "+$street+", "+$city+", "+$state)
KOV_AB_GetValueFromRecord($p;31;$value)
LOG EVENT(Into system standard outputs;"Work city: "+$value)

  // Removing the work e-mail (code 7) leaves the home one.
KOV_AB_RemoveValue($p;7)
KOV_AB_GetValueFromRecord($p;6;$value)
LOG EVENT(Into system standard outputs;"Home e-mail: "+$value)
KOV_AB_GetValueFromRecord($p;7;$value)
LOG EVENT(Into system standard outputs;"Work e-mail: ["+$value+"]")
KOV_AB_GetValueFromRecord($p;16;$value)
LOG EVENT(Into system standard outputs;"Jabber: "+$value)
