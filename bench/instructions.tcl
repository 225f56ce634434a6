# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# instructions.tcl: one workload of run.tcl's callgrind mode, run under
# callgrind by it: n blocks through one identity layer of the contender
# (none: no layer). run.tcl takes the difference of two sizes, so that
# start-up and the loading of the library drop out.
#   tclsh instructions.tcl libraryDir contender workload n ?file?
# workload: read (n default buffers of 4096 bytes read from file, which
# holds 4096 * n bytes, in 64 KiB requests), write (n buffers written to /dev/null in 64 KiB
# pieces) or small (n unbuffered 16-byte writes to /dev/null).

source [file join [file dirname [info script]] common.tcl]

lassign $argv libraryDir contender workload n file
bench::loadTavo $libraryDir

proc check {what got expected} {
    if {$got != $expected} {
        error "$what moved $got bytes, not $expected"
    }
}

set block [string repeat [binary format c* {0 1 2 3 250 251 252 253}] 512]

switch -- $workload {
    read {
        set f [open $file rb]
        bench::stack $contender $f
        set got 0
        while {[set m [string length [read $f 65536]]]} {
            incr got $m
        }
        close $f
        check read $got [expr {4096 * $n}]
    }
    write {
        set piece [string repeat $block 16]
        set f [open /dev/null wb]
        bench::stack $contender $f
        for {set i 0} {$i < $n} {incr i 16} {
            puts -nonewline $f $piece
        }
        close $f
    }
    small {
        set piece [string range $block 0 15]
        set f [open /dev/null wb]
        fconfigure $f -buffering none
        bench::stack $contender $f
        for {set i 0} {$i < $n} {incr i} {
            puts -nonewline $f $piece
        }
        close $f
    }
    default {
        error "unknown workload \"$workload\""
    }
}
