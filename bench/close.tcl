# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# close.tcl: opens many channels on /dev/null, stacks one identity layer of
# the contender on each, and reports the seconds that closing them all
# takes. run.tcl starts it in a child process, so that every sample starts
# from the same state.
#   tclsh close.tcl libraryDir contender count order
# contender: tavo, push or none; order: opened (oldest first) or newest
# (newest first).

source [file join [file dirname [info script]] common.tcl]

lassign $argv libraryDir contender count order
bench::loadTavo $libraryDir

set chans {}
for {set i 0} {$i < $count} {incr i} {
    set chan [open /dev/null w]
    bench::stack $contender $chan
    lappend chans $chan
}
if {$order eq "newest"} {
    set chans [lreverse $chans]
}
set start [clock microseconds]
foreach chan $chans {
    close $chan
}
puts [expr {([clock microseconds] - $start) / 1e6}]
