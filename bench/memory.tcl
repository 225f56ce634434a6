# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# memory.tcl: streams bytes through one identity layer and reports how far
# the resident set grew. run.tcl starts it in a child process, so that what
# the other measurements allocated does not count.
#   tclsh memory.tcl libraryDir contender direction mebibytes
# contender: tavo, push or none; direction: read (from /dev/zero) or write
# (to /dev/null). Prints a dict: baseline, peak and final in KiB, seconds.

source [file join [file dirname [info script]] common.tcl]

lassign $argv libraryDir contender direction mebibytes
bench::loadTavo $libraryDir

set chunk 65536
set chunks [expr {($mebibytes << 20) / $chunk}]
if {$direction eq "read"} {
    set chan [open /dev/zero rb]
} else {
    set chan [open /dev/null wb]
    set block [binary format x$chunk]
}
bench::stack $contender $chan

# The baseline comes after the layer is in place and before any byte moved:
# everything the stream makes it hold counts as growth.
set baseline [bench::statusKiB VmRSS]
set hwmBefore [bench::statusKiB VmHWM]
set peak $baseline
set start [clock microseconds]
for {set i 1} {$i <= $chunks} {incr i} {
    if {$direction eq "read"} {
        read $chan $chunk
    } else {
        puts -nonewline $chan $block
    }
    # Sample every 64 MiB; VmHWM below catches what lies between samples.
    if {$i % 1024 == 0} {
        set rss [bench::statusKiB VmRSS]
        if {$rss > $peak} {
            set peak $rss
        }
    }
}
close $chan
set seconds [expr {([clock microseconds] - $start) / 1e6}]
# A high-water mark above the one at the baseline was reached while
# streaming.
set hwm [bench::statusKiB VmHWM]
if {$hwm > $hwmBefore && $hwm > $peak} {
    set peak $hwm
}
puts [dict create baseline $baseline peak $peak \
        final [bench::statusKiB VmRSS] seconds $seconds]
