# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# threads.tcl: a transformed channel used in a worker thread after
# thread::transfer, its layer created in the main thread, which waits in
# its event loop. Measures Tavo's forwarded calls beside `chan push` doing
# the same, and a plain channel; prints one Markdown table on stdout.
#   tclsh bench/threads.tcl ?-rounds n? ?libraryDir?
# Needs the Thread package. It builds nothing and asserts nothing.

source [file join [file dirname [info script]] common.tcl]
package require Thread

namespace eval ::bench {
    variable rounds 5
    variable libArg ""
    variable samples [dict create]
    variable mib 8
    variable smallWrites 20000
    variable roundTrips 20000
}

proc ::bench::parseArgs {argv} {
    variable rounds
    variable libArg
    while {[llength $argv] > 0} {
        set argv [lassign $argv word]
        switch -- $word {
            -rounds { set argv [lassign $argv rounds] }
            default { set libArg $word }
        }
    }
    if {![string is integer -strict $rounds] || $rounds < 1} {
        puts stderr "usage: tclsh threads.tcl ?-rounds n? ?libraryDir?"
        exit 2
    }
}

# Evaluates a script in the worker while this thread waits in its event
# loop, where the forwarded calls (and chan push's) are served.
proc ::bench::inWorker {script} {
    variable worker
    thread::send -async $worker $script ::bench::answer
    vwait ::bench::answer
    return $::bench::answer
}

# Opens a channel here, stacks the contender's layer, moves it to the
# worker, and returns its name there.
proc ::bench::movedChannel {contender name mode} {
    variable worker
    set f [open $name $mode]
    fconfigure $f -translation binary
    stack $contender $f
    thread::transfer $worker $f
    return $f
}

# Seconds for one workload in the worker; the timing is the worker's own.
proc ::bench::timed {body args} {
    inWorker [list apply [list args "
        set start \[clock microseconds\]
        $body
        expr {(\[clock microseconds\] - \$start) / 1e6}
    "] {*}$args]
}

proc ::bench::writeLoad {contender} {
    variable mib
    set name [scratchFile write]
    set f [movedChannel $contender $name w]
    set t [timed {
        lassign $args f block count
        for {set i 0} {$i < $count} {incr i} {
            puts -nonewline $f $block
        }
        close $f
    } $f [randomBlock 65536] [expr {$mib * 16}]]
    file delete $name
    return $t
}

proc ::bench::readLoad {contender} {
    variable readFile
    set f [movedChannel $contender $readFile r]
    timed {
        lassign $args f
        while {[string length [::read $f 65536]] > 0} {}
        close $f
    } $f
}

# The same with the channel buffer at 64 KiB, which the layer's read
# limit (none, for tavo-1) lets each call below fill: fewer calls.
proc ::bench::read64Load {contender} {
    variable readFile
    set f [movedChannel $contender $readFile r]
    timed {
        lassign $args f
        fconfigure $f -buffersize 65536
        while {[string length [::read $f 65536]] > 0} {}
        close $f
    } $f
}

proc ::bench::smallLoad {contender} {
    variable smallWrites
    set f [movedChannel $contender /dev/null w]
    timed {
        lassign $args f count
        fconfigure $f -buffering none
        for {set i 0} {$i < $count} {incr i} {
            puts -nonewline $f 0123456789abcdef
        }
        close $f
    } $f $smallWrites
}

# A synchronous send from the worker to this thread and back: the round
# trip between two threads that each forwarded call costs at least.
proc ::bench::roundTripLoad {-} {
    variable roundTrips
    timed {
        lassign $args main count
        for {set i 0} {$i < $count} {incr i} {
            thread::send $main {set x 1}
        }
    } [thread::id] $roundTrips
}

proc ::bench::randomBlock {n} {
    expr {srand(3)}
    binary format c* [lmap i [lrepeat $n 0] {expr {int(rand() * 256)}}]
}

proc ::bench::main {argv} {
    variable rounds
    variable libArg
    variable samples
    variable worker
    variable readFile
    variable mib
    variable smallWrites
    variable roundTrips
    parseArgs $argv
    set lib [loadTavo [libraryDir $libArg]]
    set worker [thread::create]
    thread::send $worker [list load $lib Tavo]

    set readFile [scratchFile read]
    set f [open $readFile wb]
    set block [randomBlock 65536]
    for {set i 0} {$i < $mib * 16} {incr i} {
        puts -nonewline $f $block
    }
    close $f

    # Each row runs once untimed, then its contenders interleaved per round.
    foreach {row contenders} {
        write {tavo push none}
        read {tavo tavo-1 push none}
        read64 {tavo-1 push none}
        small {tavo push none}
        roundTrip {-}
    } {
        foreach contender $contenders {
            ${row}Load $contender
        }
        for {set r 1} {$r <= $rounds} {incr r} {
            puts stderr "bench: $row: round $r of $rounds"
            foreach contender $contenders {
                dict lappend samples $row $contender [${row}Load $contender]
            }
        }
    }
    file delete $readFile
    thread::release -wait $worker

    # Ratios within each round, then their median, as in run.tcl.
    proc ratio {row a b} {
        variable samples
        median [lmap x [dict get $samples $row $a] y [dict get $samples $row $b] {expr {$x / $y}}]
    }
    proc med {row c} {
        variable samples
        median [dict get $samples $row $c]
    }
    set rt [expr {[med roundTrip -] / $roundTrips * 1e6}]
    puts "Tcl [info patchlevel], Thread [package present Thread]; a channel moved to a worker\
          after its layer was stacked in the main thread (medians of $rounds rounds)"
    puts ""
    puts "| Workload | Tavo | chan push | none | Tavo vs chan push (time) | Target | Met |"
    puts "|---|---|---|---|---|---|---|"
    # The goals bound Tavo's time over chan push's; small writes have none here.
    foreach {row label target} [list write "write $mib MiB, 64 KiB pieces" 1.00 \
                                    read "read $mib MiB, 64 KiB requests" 1.00 \
                                    small "$smallWrites unbuffered writes of 16 bytes" {}] {
        set cells {}
        foreach c {tavo push none} {
            lappend cells [format %.3f [med $row $c]]
        }
        set r [ratio $row tavo push]
        set goal [expr {$target eq "" ? "— | —" : "≤ [format %.2f $target]× | [expr {$r <= $target ? "yes" : "no"}]"}]
        puts "| $label | [join $cells { s | }] s | [format %.2f $r] | $goal |"
    }
    puts "| read $mib MiB, Tavo answering query/maxRead with -1 | [format %.3f [med read tavo-1]] s | | |\
          [format %.2f [ratio read tavo-1 push]] | — | — |"
    puts "| the same with -buffersize 65536 | [format %.3f [med read64 tavo-1]] s |\
          [format %.3f [med read64 push]] s | [format %.3f [med read64 none]] s |\
          [format %.2f [ratio read64 tavo-1 push]] | — | — |"
    puts ""
    set smallPerOp [expr {[med small tavo] / $smallWrites * 1e6}]
    set pushPerOp [expr {[med small push] / $smallWrites * 1e6}]
    puts "Round trip between the two threads (synchronous thread::send): [format %.1f $rt] µs.\
          Unbuffered writes: Tavo [format %.0f [expr {$smallWrites / [med small tavo]}]]/s,\
          chan push [format %.0f [expr {$smallWrites / [med small push]}]]/s;\
          per write Tavo [format %.1f $smallPerOp] µs = [format %.2f [expr {$smallPerOp / $rt}]] round trips,\
          chan push [format %.1f $pushPerOp] µs = [format %.2f [expr {$pushPerOp / $rt}]] round trips."
}

::bench::main $argv
