// Stops at the error: what ran before it has been done.
ALERT("before")
LOG EVENT(Into system standard outputs;"ran")
$n:=Probe_Double("not a number")
ALERT("never")
