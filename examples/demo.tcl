# demo.tcl: stacks a transformation onto a file and shows what it does.
if {[info exists env(TAVO_LIBRARY_DIR)]} {
    lappend auto_path $env(TAVO_LIBRARY_DIR)
}
package require Tavo 1.0

# Upper-cases what is written and reports each operation.
proc shout {op data} {
    puts [format "  %-14s %3d bytes" $op [string length $data]]
    switch -- $op {
        write { return [string toupper $data] }
        read  { return $data }
    }
    return
}

set name [file join [file dirname [file normalize [info script]]] .. build demo.txt]
set f [open $name w]
transform $f -command shout
puts $f "hello, transformed world"
close $f

set f [open $name]
puts "the file holds: [read $f]"
close $f
file delete $name
