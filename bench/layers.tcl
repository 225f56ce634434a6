# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# layers.tcl: opens many channels on /dev/null, stacks one identity layer
# of the contender onto each, moves one write and one read through it, and
# reports how far the resident set grew per channel while they stay open
# and idle. run.tcl starts it in a child process, once per contender.
#   tclsh layers.tcl libraryDir contender count
# contender: tavo, push or none. Prints a dict: baseline and final in KiB,
# bytes per channel.

source [file join [file dirname [info script]] common.tcl]

lassign $argv libraryDir contender count
bench::loadTavo $libraryDir

set chans {}
set baseline [bench::statusKiB VmRSS]
for {set i 0} {$i < $count} {incr i} {
    set f [open /dev/null r+]
    fconfigure $f -translation binary
    bench::stack $contender $f
    puts -nonewline $f hello
    flush $f
    read $f
    lappend chans $f
}
set final [bench::statusKiB VmRSS]
puts [dict create baseline $baseline final $final \
        perChannel [expr {($final - $baseline) * 1024.0 / $count}]]
