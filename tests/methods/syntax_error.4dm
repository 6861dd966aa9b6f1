ALERT("never: the method does not run")
If (True)
  $x:=(1+
End if
