# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# drain.tcl: times one drain in a fresh process: a transformation over an
# empty file whose "flush/read" returns the given number of MiB, read back
# in 64 KiB requests with the default buffer size. run.tcl starts it once
# per sample, so that every sample meets the same allocator state; in a
# long-lived process whether a large block is fresh memory (and pays page
# faults on first touch) depends on what was freed before.
#   tclsh drain.tcl libraryDir emptyFile mebibytes
# Prints the seconds of the read alone.

source [file join [file dirname [info script]] common.tcl]

lassign $argv libraryDir emptyFile mebibytes
bench::loadTavo $libraryDir

proc tavoDrain {op data} {
    switch -- $op {
        read { return $data }
        flush/read { return $::payload }
    }
    return
}

proc drain {emptyFile size} {
    set f [open $emptyFile rb]
    transform $f -command tavoDrain
    set got 0
    set start [clock microseconds]
    while {![eof $f]} {
        incr got [string length [read $f 65536]]
    }
    set seconds [expr {([clock microseconds] - $start) / 1e6}]
    close $f
    if {$got != $size} {
        error "drain delivered $got bytes, not $size"
    }
    return $seconds
}

set size [expr {$mebibytes << 20}]
set payload [binary format x$size]
puts [drain $emptyFile $size]
