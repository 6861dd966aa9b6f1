// The plug-in frame as abhost drives it: results, alerts in order, written variables.
$twice:=Probe_Double(21)
LOG EVENT(Into system standard outputs;"double "+String($twice))
// A real argument is rounded as 4D converts it to a longint.
LOG EVENT(Into system standard outputs;"rounded "+String(Probe_Double(2.5)))
// An integer argument keeps 16 bits; an integer result comes back with its sign.
LOG EVENT(Into system standard outputs;"short "+String(Probe_Short(-1))+" "+String(Probe_Short(65537)))
ALERT("first")
Probe_Alerts("second";"third")
ALERT("fourth")
// Variables that the command writes receive what it wrote.
Probe_Hex("café";$hex)
LOG EVENT(Into system standard outputs;"hex "+$hex)
Probe_FromHex("5A6F8A";$name)
LOG EVENT(Into system standard outputs;"name "+$name)
C_DATE($next)
Probe_NextDay(!2024-05-06!;$next;$time)
LOG EVENT(Into system standard outputs;"next "+String($next)+" "+String($time))
CONVERT FROM TEXT("abc";"UTF-8";$blob)
$size:=Probe_Reverse($blob;$reversed)
LOG EVENT(Into system standard outputs;"reversed "+String($size)+" "+Convert to text($reversed;"UTF-8"))
ARRAY STRING(80;$phones;2)
$phones{1}:="555-1234"
$phones{2}:="Zoë"
LOG EVENT(Into system standard outputs;"elements "+String(Probe_Elements($phones)))
$length:=Probe_Text("vCard";$echo)
LOG EVENT(Into system standard outputs;"text "+String($length)+" "+$echo)
// A command that writes nothing leaves its variable as it was.
$kept:="kept ☃"
Probe_Nothing
Probe_WriteOnly($fresh)
LOG EVENT(Into system standard outputs;$kept+" "+$fresh)
ARRAY TEXT($cells;0)
APPEND TO ARRAY($cells;"cell")
Probe_WriteOnly($cells{1})
LOG EVENT(Into system standard outputs;$cells{1})
