# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# library.tcl: the ready-made transformations tavo::zlib, tavo::base64
# and tavo::digest on Tavo, beside the same scripts driven by the host's
# chan push through an adapter, on the same data in one run. Prints a
# Markdown table on stdout, progress on stderr.
#
#   tclsh8.6 bench/library.tcl ?-rounds n? ?libraryDir?
#
# Both contenders call the very same transformation procs with the same
# blocks, so what differs is the plumbing around them. The digest rows need
# tcllib's md5 package (TAVO_DIGEST_DIR, as the tests have it, or
# installed); without it they are left out. A second table sets decoding
# through tavo::base64 and tavo::hex beside tcllib's tcl::transform::base64
# and ::hex on chan push, reading the same 8 MiB of data as text that
# both can read (tcllib's base64 cannot read wrapped lines), and 262144
# padded groups, which tcllib's does not decode right.

source [file join [file dirname [info script]] common.tcl]

namespace eval ::bench {
    variable rounds 5
    variable samples {}
}

# Drives a prefix of the transformation protocol as a chan push handler.
# chan push asks for the write side's last bytes at every flush, so the
# runs below flush only by closing.
# The sides that the channel has, by handle: the host sends "flush" and
# "drain" whatever its mode.
proc ::bench::adapter {prefix op handle args} {
    variable sides
    switch -- $op {
        initialize {
            set sides($handle) [lmap side {write read} {
                if {$side ni [lindex $args 0]} continue
                {*}$prefix create/$side {}
                set side
            }]
            return {initialize finalize read write flush drain clear}
        }
        finalize {
            foreach side $sides($handle) {
                {*}$prefix delete/$side {}
            }
            unset sides($handle)
        }
        write { return [{*}$prefix write [lindex $args 0]] }
        read { return [{*}$prefix read [lindex $args 0]] }
        flush {
            if {"write" in $sides($handle)} {
                return [{*}$prefix flush/write {}]
            }
        }
        drain {
            if {"read" in $sides($handle)} {
                return [{*}$prefix flush/read {}]
            }
        }
        clear { {*}$prefix clear_read {} }
    }
    return
}

proc ::bench::layer {contender chan ctor} {
    if {$contender eq "tcllib"} {
        # tcllib's transformations push themselves.
        {*}$ctor $chan
        return
    }
    set prefix [uplevel #0 $ctor]
    if {$contender eq "tavo"} {
        transform $chan -command $prefix
    } else {
        chan push $chan [list ::bench::adapter $prefix]
    }
}

# Writes data through a layer into a fresh file, in 64 KiB pieces, and
# returns the seconds taken and the file's name.
proc ::bench::writeThrough {contender ctor data} {
    set name [scratchFile $contender-w]
    set f [open $name wb]
    layer $contender $f $ctor
    set t [seconds {
        for {set i 0} {$i < [string length $data]} {incr i 65536} {
            puts -nonewline $f [string range $data $i [expr {$i + 65535}]]
        }
        close $f
    }]
    list $t $name
}

proc ::bench::readThrough {contender ctor name} {
    set f [open $name rb]
    fconfigure $f -buffersize 65536
    layer $contender $f $ctor
    set got ""
    set t [seconds {
        while {![eof $f]} {
            append got [read $f 65536]
        }
        close $f
    }]
    list $t $got
}

# One round of a workload for both contenders, in turn: writes the data
# through ctor, checks the file with check, reads it back through ctor.
proc ::bench::round {row ctor data check} {
    variable samples
    foreach contender {tavo push} {
        lassign [writeThrough $contender $ctor $data] tw name
        if {![{*}$check [readFile $name] $data]} {
            error "$row: $contender wrote what the reference does not take back"
        }
        lassign [readThrough $contender $ctor $name] tr got
        file delete $name
        if {$got ne $data} {
            error "$row: $contender read back other bytes"
        }
        dict lappend samples "$row, write" $contender $tw
        dict lappend samples "$row, read" $contender $tr
    }
}

proc ::bench::readFile {name} {
    set f [open $name rb]
    set data [read $f]
    close $f
    return $data
}

# tavo::zlib beside tcllib's tcl::transform::zlib, the library's peer,
# decoding the same raw deflate stream from a file in 64 KiB requests.
# tcllib's read fails at the end of the stream (its drain flushes a
# finished decompressor) and hands out one 64 KiB [get] per block, so text
# comes out cut short: its column times what it did, and the last one says
# how much of the data it gave.
proc ::bench::tcllibZlib {workloads} {
    variable rounds
    if {[catch {package require tcl::transform::zlib}]} {
        puts stderr "bench: no tcllib; the comparison with tcl::transform::zlib is left out"
        return
    }
    puts ""
    puts "| Decoding | Tavo ms | tcllib ms | Tavo vs tcllib | tcllib gave |"
    puts "|---|---|---|---|---|"
    foreach {row data} $workloads {
        set name [scratchFile tcllib]
        set f [open $name wb]
        puts -nonewline $f [zlib deflate $data]
        close $f
        set times {tavo {} tcllib {}}
        for {set r 0} {$r <= $rounds} {incr r} {
            puts stderr "round $r: $row beside tcllib"
            foreach who {tavo tcllib} {
                set f [open $name rb]
                fconfigure $f -buffersize 65536
                if {$who eq "tavo"} {
                    transform $f -command [tavo::zlib -format deflate]
                } else {
                    tcl::transform::zlib $f
                }
                set got ""
                set t [seconds {
                    catch {
                        while {![eof $f]} {
                            append got [read $f 65536]
                        }
                    }
                    catch {close $f}
                }]
                if {$who eq "tavo" && $got ne $data} {
                    error "$row: tavo read back other bytes"
                }
                if {$r > 0} {
                    dict lappend times $who $t
                }
                set gave($who) [string length $got]
            }
        }
        file delete $name
        set ratios [lmap a [dict get $times tavo] b [dict get $times tcllib] {expr {$a / $b}}]
        puts [format "| %s | %.1f | %.1f | %.2f | %.0f%% |" $row \
            [expr {1000 * [median [dict get $times tavo]]}] \
            [expr {1000 * [median [dict get $times tcllib]]}] [median $ratios] \
            [expr {100.0 * $gave(tcllib) / [string length $data]}]]
    }
}

proc ::bench::main {argv} {
    variable rounds
    variable samples
    set dir ""
    foreach {option value} $argv {
        if {$option eq "-rounds"} {
            set rounds $value
        } else {
            set dir $option
        }
    }
    if {[llength $argv] % 2} {
        set dir [lindex $argv end]
    }
    set lib [loadTavo [libraryDir $dir]]
    global env auto_path
    lappend auto_path [file dirname $lib]
    if {[info exists env(TAVO_DIGEST_DIR)]} {
        lappend auto_path $env(TAVO_DIGEST_DIR)
    }
    foreach name {zlib base64 hex digest} {
        package require tavo::$name
    }
    expr {srand(5)}
    set random [binary format i* [lmap i [lrepeat 1048576 0] {expr {int(rand() * 4294967296)}}]]
    set text [string repeat "All work and no play makes Jack a dull boy.\n" 100000]
    set workloads [list \
        "zlib, 4 MiB random" tavo::zlib $random {apply {{wire data} {expr {[zlib decompress $wire] eq $data}}}} \
        "zlib, 4.4 MB text" tavo::zlib $text {apply {{wire data} {expr {[zlib decompress $wire] eq $data}}}} \
        "base64, 4 MiB" tavo::base64 $random {apply {{wire data} {expr {[binary decode base64 $wire] eq $data}}}}]
    if {![catch {package require md5 2}]} {
        lappend workloads "md5 digest, 256 KiB" \
            {tavo::digest -algorithm md5 -write-variable ::sum -read-variable ::back} \
            [string range $random 0 262143] {apply {{wire data} {expr {$wire eq $data}}}}
    } else {
        puts stderr "bench: no tcllib md5 package; the digest row is left out"
    }
    for {set r 0} {$r <= $rounds} {incr r} {
        if {$r == 0} {
            set keep $samples
        }
        foreach {row ctor data check} $workloads {
            puts stderr "round $r: $row"
            round $row $ctor $data $check
        }
        if {$r == 0} {
            # The first round warms up and is not counted.
            set samples $keep
        }
    }
    set decoding [decodeRounds [string repeat $random 2]]
    puts "Tcl [info patchlevel], [file tail $lib], medians of $rounds rounds"
    puts ""
    puts "| Workload | Tavo ms | chan push ms | Tavo vs chan push |"
    puts "|---|---|---|---|"
    dict for {row times} $samples {
        set ratios [lmap a [dict get $times tavo] b [dict get $times push] {expr {$a / $b}}]
        puts [format "| %s | %.1f | %.1f | %.2f |" $row \
            [expr {1000 * [median [dict get $times tavo]]}] \
            [expr {1000 * [median [dict get $times push]]}] [median $ratios]]
    }
    tcllibZlib [list "zlib, 4 MiB random" $random "zlib, 4.4 MB text" $text]
    lassign $decoding decodeTimes wrong
    if {[dict size $decodeTimes]} {
        puts ""
        puts "| Decoding 8 MiB | Tavo library ms | tcllib ms | Tavo vs tcllib |"
        puts "|---|---|---|---|"
        dict for {row times} $decodeTimes {
            if {$row in $wrong} {
                append row " (tcllib's bytes wrong)"
            }
            set ratios [lmap a [dict get $times tavo] b [dict get $times tcllib] {expr {$a / $b}}]
            puts [format "| %s | %.1f | %.1f | %.2f |" $row \
                [expr {1000 * [median [dict get $times tavo]]}] \
                [expr {1000 * [median [dict get $times tcllib]]}] [median $ratios]]
        }
    }
}

# Decoding through the library beside tcllib, in turn within each round;
# the first round warms up. Returns a dict: row -> contender -> seconds
# of each round, and wrong -> the rows where tcllib's bytes were wrong.
# Without tcllib, nothing.
proc ::bench::decodeRounds {data} {
    variable rounds
    if {[catch {package require tcl::transform::base64; package require tcl::transform::hex}]} {
        puts stderr "bench: no tcllib transformations; the decoding table is left out"
        return {}
    }
    # Each row: its name, the package, the text and what it decodes to.
    set texts [list base64 base64 [binary encode base64 $data] $data \
            "base64, 262144 padded groups" base64 [string repeat QQ== 262144] \
                [string repeat A 262144] \
            hex hex [binary encode hex $data] $data]
    set times {}
    set wrong {}
    for {set r 0} {$r <= $rounds} {incr r} {
        foreach {row name text expected} $texts {
            puts stderr "round $r: decoding $row"
            set file [scratchFile decode]
            set f [open $file wb]
            puts -nonewline $f $text
            close $f
            # Who goes first alternates, so that neither pays alone for
            # what the first read of a fresh file costs.
            set order [expr {$r % 2 ? {tcllib tavo} : {tavo tcllib}}]
            foreach contender $order {
                set ctor [expr {$contender eq "tavo" ? "tavo::$name" : "tcl::transform::$name"}]
                lassign [readThrough $contender $ctor $file] t got
                if {$got ne $expected} {
                    if {$contender eq "tavo"} {
                        error "$row: tavo::$name read other bytes"
                    }
                    dict set wrong $row 1
                }
                if {$r > 0} {
                    dict lappend times $row/$contender $t
                }
            }
            file delete $file
        }
    }
    set samples {}
    foreach {row name text expected} $texts {
        foreach contender {tavo tcllib} {
            dict set samples $row $contender [dict get $times $row/$contender]
        }
    }
    list $samples [dict keys $wrong]
}

::bench::main $argv
