# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# run.tcl: measures Tavo's transformation side by side with the host's own
# `chan push` and with no transformation at all, and prints one Markdown
# table of medians and ratios on stdout (progress goes to stderr).
#   tclsh bench/run.tcl ?-rounds n? ?-mode timing|callgrind|both? ?libraryDir?
# libraryDir defaults to TAVO_LIBRARY_DIR, then to ../build beside bench/.
# Mode callgrind counts instructions per block instead, each workload in a
# child run under valgrind's callgrind; both prints both tables.
# It builds nothing and asserts nothing: the figures are for people.

source [file join [file dirname [info script]] common.tcl]

namespace eval ::bench {
    variable rounds 9
    variable mode timing
    variable libArg ""
    variable samples [dict create]
    variable memory [dict create]
}

proc ::bench::parseArgs {argv} {
    variable rounds
    variable mode
    variable libArg
    while {[llength $argv] > 0} {
        set argv [lassign $argv word]
        switch -- $word {
            -rounds {
                set argv [lassign $argv rounds]
                if {![string is integer -strict $rounds] || $rounds < 1} {
                    puts stderr "bench: -rounds wants a positive integer"
                    exit 2
                }
            }
            -mode {
                set argv [lassign $argv mode]
                if {$mode ni {timing callgrind both}} {
                    puts stderr "bench: -mode wants timing, callgrind or both"
                    exit 2
                }
            }
            default {
                if {$libArg ne "" || [string match -* $word]} {
                    puts stderr "usage: tclsh run.tcl ?-rounds n?\
                            ?-mode timing|callgrind|both? ?libraryDir?"
                    exit 2
                }
                set libArg $word
            }
        }
    }
}

proc ::bench::progress {text} {
    puts stderr "bench: $text"
}

# Runs one measurement per contender and round, interleaved (A B A B ...),
# after one warm-up round that is not kept. The body is a command prefix
# that takes the contender and returns seconds; count is the number of
# measurements per round, for workloads too short to trust one. Keeps every
# time, in order, in samples under key and contender.
proc ::bench::interleave {key contenders body {count 1}} {
    variable rounds
    variable samples
    foreach contender $contenders {
        {*}$body $contender
    }
    for {set r 1} {$r <= $rounds} {incr r} {
        progress "$key: round $r of $rounds"
        for {set s 0} {$s < $count} {incr s} {
            foreach contender $contenders {
                dict lappend samples $key $contender [{*}$body $contender]
            }
        }
    }
}

# The median time of one contender.
proc ::bench::medianTime {key contender} {
    variable samples
    median [dict get $samples $key $contender]
}

# The median over the samples of a ratio computed from times taken side by
# side. A ratio of neighbours in time cancels the drift of a shared
# machine's load, which a ratio of two medians taken minutes apart keeps.
# The lambda gets one time per contender, in the order given.
proc ::bench::pairedRatio {key contenders lambda} {
    variable samples
    set lists [lmap contender $contenders {dict get $samples $key $contender}]
    set ratios {}
    for {set i 0} {$i < [llength [lindex $lists 0]]} {incr i} {
        lappend ratios [apply $lambda {*}[lmap list $lists {lindex $list $i}]]
    }
    median $ratios
}

# ---------------------------------------------------------------------------
# Data

proc ::bench::makeData {} {
    variable data
    variable file64
    variable file16
    variable emptyFile
    set data [randomBytes [expr {64 << 20}]]
    set file64 [scratchFile 64]
    set file16 [scratchFile 16]
    set emptyFile [scratchFile empty]
    foreach {name bytes} [list $file64 $data \
            $file16 [string range $data 0 [expr {(16 << 20) - 1}]] \
            $emptyFile {}] {
        set f [open $name wb]
        puts -nonewline $f $bytes
        close $f
    }
}

proc ::bench::removeData {} {
    variable file64
    variable file16
    variable emptyFile
    file delete $file64 $file16 $emptyFile [scratchFile out]
}

# ---------------------------------------------------------------------------
# Measurements. Each proc times one run of one contender.

# Reads a whole file through the layers in 64 KiB requests.
proc ::bench::readFile {file contender {layers 1}} {
    set f [open $file rb]
    stack $contender $f $layers
    set got 0
    set t [seconds {
        while {[set n [string length [read $f 65536]]]} {
            incr got $n
        }
    }]
    close $f
    checkCount "reading through $layers $contender layer(s)" $got [file size $file]
    return $t
}
proc ::bench::read64 {contender} {
    variable file64
    readFile $file64 $contender
}

# Reads the 64 MiB with the channel buffer, and each request, set to size.
proc ::bench::readBuffered {size contender} {
    variable file64
    set f [open $file64 rb]
    fconfigure $f -buffersize $size
    stack $contender $f
    set got 0
    set t [seconds {
        while {[set n [string length [read $f $size]]]} {
            incr got $n
        }
    }]
    close $f
    checkCount "reading with -buffersize $size through $contender" $got [file size $file64]
    return $t
}

# Writes the 64 MiB in 64 KiB pieces; the close, which flushes, is timed.
proc ::bench::write64 {contender} {
    variable data
    set name [scratchFile out]
    set f [open $name wb]
    stack $contender $f
    set t [seconds {
        set size [string length $data]
        for {set i 0} {$i < $size} {incr i 65536} {
            puts -nonewline $f [string range $data $i [expr {$i + 65535}]]
        }
        close $f
    }]
    checkCount "writing through $contender" [file size $name] [string length $data]
    file delete $name
    return $t
}

# 16-byte writes with no buffering: one "write" callback each (for none,
# the rate of the writes alone).
proc ::bench::smallWrites {contender} {
    variable smallCount
    variable data
    set piece [string range $data 0 15]
    set f [open /dev/null wb]
    fconfigure $f -buffering none
    stack $contender $f
    set t [seconds {
        for {set i 0} {$i < $smallCount} {incr i} {
            puts -nonewline $f $piece
        }
    }]
    close $f
    return $t
}

# One drain of the given MiB, timed in a fresh child (drain.tcl says why).
proc ::bench::drain {mebibytes} {
    variable libraryDir
    variable emptyFile
    exec [info nameofexecutable] [file join $::bench::dir drain.tcl] \
            $libraryDir $emptyFile $mebibytes
}

# 16 MiB through n identity layers (n = 0: none).
proc ::bench::depth {layers} {
    variable file16
    readFile $file16 [expr {$layers == 0 ? "none" : "tavo"}] $layers
}

# Closing closeCount channels with one layer each, in the given order,
# timed in a fresh child.
proc ::bench::closeMany {order contender} {
    variable libraryDir
    variable closeCount
    exec [info nameofexecutable] [file join $::bench::dir close.tcl] \
            $libraryDir $contender $closeCount $order
}

# Starts memory.tcl in a child; returns the growth in MiB.
proc ::bench::memory {contender direction} {
    variable libraryDir
    set out [exec [info nameofexecutable] [file join $::bench::dir memory.tcl] \
            $libraryDir $contender $direction 1024]
    expr {([dict get $out peak] - [dict get $out baseline]) / 1024.0}
}

# Starts layers.tcl in a child; returns the resident set per channel in
# bytes.
proc ::bench::layers {contender} {
    variable libraryDir
    variable layerCount
    set out [exec [info nameofexecutable] [file join $::bench::dir layers.tcl] \
            $libraryDir $contender $layerCount]
    dict get $out perChannel
}

# ---------------------------------------------------------------------------
# The table

proc ::bench::fmt {value {digits 1}} {
    format %.${digits}f $value
}

# A median time in milliseconds, formatted.
proc ::bench::ms {key contender {digits 1}} {
    fmt [expr {1000 * [medianTime $key $contender]}] $digits
}

# Whether a figure meets its goal; sense is "<=" or ">=".
proc ::bench::verdict {value sense target} {
    set met [expr {$sense eq "<=" ? $value <= $target : $value >= $target}]
    expr {$met ? "yes" : "no"}
}

proc ::bench::table {} {
    variable smallCount
    variable closeCount
    variable memory
    variable layerCount
    variable idle
    set rows {}
    foreach {key label target} {
        read64  {read 64 MiB, identity (ms)}  0.98
        write64 {write 64 MiB, identity (ms)} 0.90
    } {
        set ratio [pairedRatio $key {tavo push} {{tavo push} {expr {$tavo / $push}}}]
        lappend rows [list $label \
                {*}[lmap c {tavo push none} {ms $key $c}] \
                "[fmt $ratio 2]× time" "≤ [format %.2f $target]×" \
                [verdict $ratio <= $target]]
    }
    foreach {key label} {
        buf64k {read 64 MiB, -buffersize 64 KiB}
        buf1m  {read 64 MiB, -buffersize 1 MiB}
    } {
        foreach {contender script} {tavo {"query/maxRead" unanswered} tavo-1 {"query/maxRead" -1}} {
            set ratio [pairedRatio $key [list $contender push] {{tavo push} {expr {$tavo / $push}}}]
            lappend rows [list "$label, $script (ms)" [ms $key $contender] [ms $key push] \
                    [ms $key none] "[fmt $ratio 2]× time" — —]
        }
    }
    set rates [lmap c {tavo push none} {
        format %.0f [expr {$smallCount / [medianTime small $c]}]
    }]
    set ratio [pairedRatio small {tavo push} {{tavo push} {expr {$push / $tavo}}}]
    lappend rows [list "small writes, 16 B unbuffered (callbacks/s)" {*}$rates \
            "[fmt $ratio 2]× rate" "≥ 1.15×" [verdict $ratio >= 1.15]]

    lappend rows [list {drain, "flush/read" of 1 MiB (ms)} \
            [ms drain 1 2] — — — — —]
    lappend rows [list {drain, "flush/read" of 32 MiB (ms)} \
            [ms drain 32] — — — — —]
    set linear [pairedRatio drain {1 32} {{t1 t32} {expr {$t32 / (32 * $t1)}}}]
    lappend rows [list "drain linearity t(32)/(32·t(1))" [fmt $linear 2] — — — \
            "≤ 1.30" [verdict $linear <= 1.3]]

    foreach n {1 4 16} {
        lappend rows [list "read 16 MiB through $n identity layer[expr {$n > 1 ? "s" : ""}] (ms)" \
                [ms depth $n] — [ms depth 0] — — —]
    }
    # Time per layer: what the layers add to the read, shared among them.
    set depthRatio [pairedRatio depth {0 1 16} {{t0 t1 t16} {
        expr {(($t16 - $t0) / 16) / ($t1 - $t0)}
    }}]
    lappend rows [list "depth: time per layer at 16 / at 1" [fmt $depthRatio 2] — — — \
            "≤ 1.20" [verdict $depthRatio <= 1.2]]

    foreach {order label} {opened "oldest first" newest "newest first"} {
        set key close-$order
        set vsPush [pairedRatio $key {tavo push} {{tavo push} {expr {$tavo / $push}}}]
        set vsNone [pairedRatio $key {tavo none} {{tavo none} {expr {$tavo / $none}}}]
        lappend rows [list "close [format %d $closeCount] channels on /dev/null, one layer each, $label (ms)" \
                {*}[lmap c {tavo push none} {ms $key $c 0}] "[fmt $vsPush 2]× time" \
                "Tavo ≤ 1.30× none: [fmt $vsNone 2]×" [verdict $vsNone <= 1.3]]
    }

    foreach dir {read write} {
        set tavo [dict get $memory $dir tavo]
        lappend rows [list "RSS growth, 1 GiB $dir through identity (MiB)" \
                [fmt $tavo] [fmt [dict get $memory $dir push]] — — \
                "≤ 16 MiB" [verdict $tavo <= 16]]
    }

    set count [regsub -all {\d(?=(\d{3})+$)} $layerCount {&,}]
    lappend rows [list "memory per idle channel, $count on /dev/null (bytes)" \
            {*}[lmap c {tavo push none} {format %.0f [dict get $idle $c]}] — — —]
    set perLayer [lmap c {tavo push} {
        expr {[dict get $idle $c] - [dict get $idle none]}
    }]
    set ratio [expr {[lindex $perLayer 0] / [lindex $perLayer 1]}]
    lappend rows [list "memory per idle layer, channel's own removed (bytes)" \
            {*}[lmap b $perLayer {format %.0f $b}] — \
            "[fmt $ratio 2]× memory" "≤ 0.70×" [verdict $ratio <= 0.7]]

    set out {}
    lappend out "| Measure | Tavo | chan push | none | Tavo vs chan push | Target | Met |"
    lappend out "|---|---:|---:|---:|---:|---|---|"
    foreach row $rows {
        lappend out "| [join $row { | }] |"
    }
    join $out \n
}

# ---------------------------------------------------------------------------
# Instructions per block (callgrind mode)

# The instructions callgrind counted in one run of instructions.tcl.
proc ::bench::countInstructions {contender workload n} {
    variable libraryDir
    set in [scratchFile in]
    set f [open $in wb]
    puts -nonewline $f [string repeat x [expr {$workload eq "read" ? 4096 * $n : 0}]]
    close $f
    set out [scratchFile callgrind.out]
    try {
        exec valgrind --tool=callgrind --callgrind-out-file=$out \
                [info nameofexecutable] [file join $::bench::dir instructions.tcl] \
                $libraryDir $contender $workload $n $in 2>@1
        set f [open $out r]
        set text [read $f]
        close $f
    } finally {
        file delete $in $out
    }
    if {![regexp -line {^summary:\s+(\d+)} $text -> total]} {
        error "no summary in callgrind's output for $contender $workload"
    }
    return $total
}

# Instructions per block above a plain channel, for each contender: the
# growth from n1 to n2 blocks, less the plain channel's growth, per added
# block. Instruction counts do not depend on the machine's load.
proc ::bench::instructionTable {} {
    set rows {}
    foreach {workload label n1 n2} {
        read  {read, per 4 KiB block ("query/maxRead" and "read")} 1024 3072
        write {write, per 4 KiB block (one "write")}               1024 3072
        small {16-byte unbuffered write (one "write")}             2000 6000
    } {
        set perBlock {}
        foreach contender {none tavo push} {
            progress "callgrind: $workload, $contender"
            set grown [expr {[countInstructions $contender $workload $n2]
                    - [countInstructions $contender $workload $n1]}]
            dict set perBlock $contender [expr {double($grown) / ($n2 - $n1)}]
        }
        set above [lmap c {tavo push} {
            expr {[dict get $perBlock $c] - [dict get $perBlock none]}
        }]
        lappend rows [list $label {*}[lmap v $above {format %.0f $v}] \
                [format %.0f [dict get $perBlock none]] \
                "[fmt [expr {[lindex $above 0] / [lindex $above 1]}] 2]×"]
    }
    set out {}
    lappend out "| Instructions above a plain channel | Tavo | chan push | plain channel itself | Tavo vs chan push |"
    lappend out "|---|---:|---:|---:|---:|"
    foreach row $rows {
        lappend out "| [join $row { | }] |"
    }
    join $out \n
}

# ---------------------------------------------------------------------------
# Main

proc ::bench::main {argv} {
    variable rounds
    variable mode
    variable libArg
    variable libraryDir
    variable memory
    variable smallCount 50000
    variable layerCount 10000
    variable idle
    variable closeCount 16000
    parseArgs $argv
    set libraryDir [file normalize [libraryDir $libArg]]
    set lib [loadTavo $libraryDir]
    progress "library $lib, scratch files in [scratchDir]"
    set host "Tavo [package provide Tavo], Tcl [info patchlevel],\
            $::tcl_platform(os) $::tcl_platform(machine),\
            [clock format [clock seconds] -format %Y-%m-%d -gmt 1]"
    if {$mode ne "callgrind"} {
        timing $host
    }
    if {$mode ne "timing"} {
        if {$mode eq "both"} {
            puts ""
        }
        puts "$host; instructions counted by callgrind, per block"
        puts ""
        puts [instructionTable]
    }
}

proc ::bench::timing {host} {
    variable rounds
    variable memory
    variable idle
    variable layerCount
    makeData
    try {
        interleave read64 {tavo push none} ::bench::read64
        interleave write64 {tavo push none} ::bench::write64
        interleave buf64k {tavo tavo-1 push none} {::bench::readBuffered 65536}
        interleave buf1m {tavo tavo-1 push none} {::bench::readBuffered 1048576}
        interleave small {tavo push none} ::bench::smallWrites
        interleave drain {1 32} ::bench::drain 3
        interleave depth {0 1 4 16} ::bench::depth
        interleave close-opened {tavo push none} {::bench::closeMany opened}
        interleave close-newest {tavo push none} {::bench::closeMany newest}
    } finally {
        removeData
    }
    # One child per figure, one round: the growth does not vary with noise.
    foreach dir {read write} {
        foreach contender {tavo push} {
            progress "memory: $contender, 1 GiB $dir"
            dict set memory $dir $contender [memory $contender $dir]
        }
    }
    foreach contender {tavo push none} {
        progress "memory: $layerCount idle channels, $contender"
        dict set idle $contender [layers $contender]
    }
    puts "$host;\
            medians of $rounds interleaved round[expr {$rounds > 1 ? "s" : ""}],\
            ratios as medians of per-round ratios"
    puts ""
    puts [table]
}

bench::main $argv
