# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# chart.tcl: throughput by block size through one identity layer, for a
# plain channel, `chan push` and Tavo, reading and writing.
#   tclsh bench/chart.tcl measure ?-rounds n? ?-quick? ?libraryDir? > data.tsv
#   tclsh bench/chart.tcl draw data.tsv ?data.tsv ...? > chart.svg
# measure prints one host's medians as tab-separated values (progress goes
# to stderr); draw makes one SVG with a row of panels per data file.
# It builds nothing and asserts nothing: the figures are for people.

source [file join [file dirname [info script]] common.tcl]

namespace eval ::chart {
    variable rounds 9
    variable quick 0
    variable libArg ""
    # Most blocks, and most bytes, per sample: small blocks are counted,
    # large ones bounded by the bytes, so that every sample takes a while.
    variable maxBlocks 32768
    variable maxBytes [expr {32 << 20}]
    variable contenders {read {none push tavo tavo-1} write {none push tavo}}
}

proc ::chart::usage {} {
    puts stderr "usage: tclsh chart.tcl measure ?-rounds n? ?-quick? ?libraryDir?\n\
            \      tclsh chart.tcl draw dataFile ?dataFile ...?"
    exit 2
}

# ---------------------------------------------------------------------------
# Measuring

# Powers of 2 from 16 B to 1 MiB, the largest channel buffer the host
# allows; -quick takes every other one.
proc ::chart::blocks {} {
    variable quick
    set step [expr {$quick ? 2 : 1}]
    set sizes {}
    for {set e 4} {$e <= 20} {incr e $step} {
        lappend sizes [expr {1 << $e}]
    }
    return $sizes
}

proc ::chart::count {block} {
    variable maxBlocks
    variable maxBytes
    expr {min($maxBlocks, $maxBytes / $block)}
}

# The channel buffer is set to the block, so that each read request and
# each write is one block for the layer (Tavo's own read limit aside).
proc ::chart::openBlocks {name mode block contender} {
    set f [open $name $mode]
    fconfigure $f -buffersize $block
    bench::stack $contender $f
    return $f
}

# Seconds to read count blocks; the close is not timed.
proc ::chart::readSample {block contender} {
    variable input
    set count [count $block]
    set f [openBlocks $input rb $block $contender]
    set got 0
    set start [clock microseconds]
    for {set i 0} {$i < $count} {incr i} {
        incr got [string length [read $f $block]]
    }
    set t [expr {([clock microseconds] - $start) / 1e6}]
    close $f
    bench::checkCount "reading $block-byte blocks through $contender" $got [expr {$block * $count}]
    return $t
}

# Seconds to write count blocks, the flushing close included. The same
# block object each time: what is timed is the channel, not the making of
# pieces.
proc ::chart::writeSample {block contender} {
    variable output
    variable pieces
    set count [count $block]
    set piece [dict get $pieces $block]
    set f [openBlocks $output wb $block $contender]
    set start [clock microseconds]
    for {set i 0} {$i < $count} {incr i} {
        puts -nonewline $f $piece
    }
    close $f
    set t [expr {([clock microseconds] - $start) / 1e6}]
    bench::checkCount "writing $block-byte blocks through $contender" [file size $output] \
            [expr {$block * $count}]
    return $t
}

proc ::chart::makeData {} {
    variable input
    variable output
    variable pieces
    variable maxBytes
    set data [bench::randomBytes $maxBytes]
    set input [bench::scratchFile chart-in]
    set output [bench::scratchFile chart-out]
    set f [open $input wb]
    puts -nonewline $f $data
    close $f
    set pieces {}
    foreach block [blocks] {
        dict set pieces $block [string range $data 0 $block-1]
    }
}

# One untimed round, then rounds of every direction, block and contender
# in turn, so that a change in the machine's load touches all alike.
# Returns a dict {direction block contender} -> list of seconds.
proc ::chart::sample {} {
    variable rounds
    variable contenders
    set times {}
    for {set r 0} {$r <= $rounds} {incr r} {
        if {$r > 0} {
            puts stderr "chart: round $r of $rounds"
        }
        dict for {direction names} $contenders {
            foreach block [blocks] {
                foreach contender $names {
                    set t [${direction}Sample $block $contender]
                    if {$r > 0} {
                        dict lappend times [list $direction $block $contender] $t
                    }
                }
            }
        }
    }
    return $times
}

proc ::chart::measure {} {
    variable rounds
    variable contenders
    set lib [bench::loadTavo [bench::libraryDir $::chart::libArg]]
    puts stderr "chart: library $lib, scratch files in [bench::scratchDir]"
    makeData
    try {
        set times [sample]
    } finally {
        file delete $::chart::input $::chart::output
    }
    puts "# host: Tcl [info patchlevel]"
    puts "# platform: $::tcl_platform(os) $::tcl_platform(machine)"
    puts "# package: Tavo [package provide Tavo]"
    puts "# date: [clock format [clock seconds] -format %Y-%m-%d -gmt 1]"
    puts "# rounds: $rounds"
    puts "# MiB/s is a median over the rounds; vs chan push is the median of the\
            per-round ratios of the rate to chan push's, taken side by side."
    puts [join {direction block contender MiB/s {vs chan push}} \t]
    dict for {direction names} $contenders {
        foreach block [blocks] {
            set bytes [expr {$block * [count $block]}]
            set push [dict get $times [list $direction $block push]]
            foreach contender $names {
                set own [dict get $times [list $direction $block $contender]]
                set rate [bench::median [lmap t $own {expr {$bytes / $t / 1048576.0}}]]
                set ratio [bench::median [lmap t $own p $push {expr {$p / $t}}]]
                puts [join [list $direction $block $contender \
                        [format %.2f $rate] [format %.3f $ratio]] \t]
            }
        }
    }
}

# ---------------------------------------------------------------------------
# Drawing

# One data file: a dict of its "# key: value" lines, and rows as a dict
# direction -> contender -> list of {block rate}.
proc ::chart::readData {name} {
    set f [open $name r]
    fconfigure $f -encoding utf-8
    set lines [split [read $f] \n]
    close $f
    set meta {}
    set rows {}
    foreach line $lines {
        if {[regexp {^# ([a-z]+): (.*)$} $line -> key value]} {
            dict set meta $key $value
        } elseif {$line ne "" && ![string match #* $line] && ![string match direction\t* $line]} {
            lassign [split $line \t] direction block contender rate
            set pairs {}
            if {[dict exists $rows $direction $contender]} {
                set pairs [dict get $rows $direction $contender]
            }
            dict set rows $direction $contender [linsert $pairs end [list $block $rate]]
        }
    }
    foreach key {host rounds} {
        if {![dict exists $meta $key]} {
            error "$name: no \"# $key:\" line"
        }
    }
    if {![dict exists $rows read] || ![dict exists $rows write]} {
        error "$name: no rows for reading and writing"
    }
    dict create meta $meta rows $rows
}

proc ::chart::xml {text} {
    string map {& &amp; < &lt; > &gt; \" &quot;} $text
}

proc ::chart::text {x y content args} {
    set attributes [join [lmap {k v} $args {format {%s="%s"} $k [xml $v]}]]
    format {<text x="%.1f" y="%.1f" %s>%s</text>} $x $y $attributes [xml $content]
}

proc ::chart::line {x1 y1 x2 y2 style} {
    format {<line x1="%.1f" y1="%.1f" x2="%.1f" y2="%.1f" %s/>} $x1 $y1 $x2 $y2 $style
}

proc ::chart::sizeLabel {bytes} {
    foreach {unit size} {MiB 1048576 KiB 1024} {
        if {$bytes >= $size} {
            return "[expr {$bytes / $size}] $unit"
        }
    }
    return "$bytes B"
}

# Where a value falls between lo and hi on a log scale, from 0 to 1.
proc ::chart::logPos {value lo hi} {
    expr {(log($value) - log($lo)) / (log($hi) - log($lo))}
}

variable ::chart::styles {
    none   {stroke="#555555" fill="#555555"}
    push   {stroke="#1f6fb4" fill="#1f6fb4"}
    tavo   {stroke="#c8321e" fill="#c8321e"}
    tavo-1 {stroke="#c8321e" fill="none" stroke-dasharray="5 3"}
}
variable ::chart::names {
    none   {plain channel, no layer}
    push   {chan push, identity handler}
    tavo   {Tavo, identity ("query/maxRead" unanswered: 4 KiB read limit)}
    tavo-1 {Tavo answering "query/maxRead" with -1 (reading only)}
}

# One panel at x, y of size w × h: axes, grid and a polyline per
# contender. range is {xlo xhi ylo yhi}.
proc ::chart::panel {x y w h title series range} {
    variable styles
    lassign $range xlo xhi ylo yhi
    set out {}
    lappend out [text [expr {$x + $w / 2.0}] [expr {$y - 8}] $title \
            text-anchor middle font-weight bold]
    lappend out [format {<rect x="%.1f" y="%.1f" width="%.1f" height="%.1f" fill="none" stroke="#888888"/>} $x $y $w $h]
    for {set v $ylo} {$v <= $yhi * 1.0001} {set v [expr {$v * 10}]} {
        set py [expr {$y + $h - $h * [logPos $v $ylo $yhi]}]
        lappend out [line $x $py [expr {$x + $w}] $py {stroke="#dddddd"}]
        lappend out [text [expr {$x - 5}] [expr {$py + 4}] [thousands $v] text-anchor end]
    }
    for {set b $xlo} {$b <= $xhi} {set b [expr {$b * 4}]} {
        set px [expr {$x + $w * [logPos $b $xlo $xhi]}]
        lappend out [line $px $y $px [expr {$y + $h}] {stroke="#eeeeee"}]
        # Every other power of 4 is labelled, for room.
        if {round(log($b / $xlo) / log(4)) % 2 == 0} {
            lappend out [text $px [expr {$y + $h + 15}] [sizeLabel $b] text-anchor middle]
        }
    }
    lappend out [text [expr {$x + $w / 2.0}] [expr {$y + $h + 32}] \
            "block size (log scale)" text-anchor middle]
    foreach contender {none push tavo tavo-1} {
        if {![dict exists $series $contender]} {
            continue
        }
        set points {}
        set dots {}
        foreach pair [lsort -integer -index 0 [dict get $series $contender]] {
            lassign $pair block rate
            set px [expr {$x + $w * [logPos $block $xlo $xhi]}]
            set py [expr {$y + $h - $h * [logPos $rate $ylo $yhi]}]
            lappend points [format %.1f,%.1f $px $py]
            lappend dots [marker $contender $px $py]
        }
        set style [dict get $styles $contender]
        lappend out "<g $style>" \
                "<polyline points=\"[join $points]\" fill=\"none\" stroke-width=\"1.6\"/>" \
                {*}$dots </g>
    }
    return $out
}

# The range of every panel alike, so that panels compare: the blocks
# measured, and whole decades around the rates.
proc ::chart::range {hosts} {
    set blocks {}
    set rates {}
    foreach host $hosts {
        dict for {direction series} [dict get $host rows] {
            dict for {contender pairs} $series {
                foreach pair $pairs {
                    lappend blocks [lindex $pair 0]
                    lappend rates [lindex $pair 1]
                }
            }
        }
    }
    set blocks [lsort -integer $blocks]
    set rates [lsort -real $rates]
    list [lindex $blocks 0] [lindex $blocks end] \
            [expr {10 ** floor(log10([lindex $rates 0]))}] \
            [expr {10 ** ceil(log10([lindex $rates end]))}]
}

# Squares for chan push, so that where Tavo's line covers it the marks
# still show.
proc ::chart::marker {contender x y} {
    if {$contender eq "push"} {
        return [format {<rect x="%.1f" y="%.1f" width="6" height="6"/>} \
                [expr {$x - 3}] [expr {$y - 3}]]
    }
    format {<circle cx="%.1f" cy="%.1f" r="2.4"/>} $x $y
}

proc ::chart::thousands {value} {
    regsub -all {\d(?=(\d{3})+$)} [format %.0f $value] {&,}
}

# Two columns of two entries from x, y.
proc ::chart::legend {x y} {
    variable styles
    variable names
    set out {}
    foreach contender {none push tavo tavo-1} i {0 1 2 3} {
        set ex [expr {$x + ($i / 2) * 330}]
        set ey [expr {$y + ($i % 2) * 17}]
        lappend out "<g [dict get $styles $contender]>" \
                [line $ex $ey [expr {$ex + 28}] $ey {stroke-width="1.6"}] \
                [marker $contender [expr {$ex + 14}] $ey] </g> \
                [text [expr {$ex + 36}] [expr {$ey + 4}] [dict get $names $contender]]
    }
    return $out
}

proc ::chart::draw {files} {
    set hosts [lmap name $files {readData $name}]
    set range [range $hosts]
    set hostNames [lmap host $hosts {dict get $host meta host}]
    set platforms [lsort -unique [lmap host $hosts {
        expr {[dict exists $host meta platform] ? [dict get $host meta platform] : ""}
    }]]
    set rounds [lsort -unique [lmap host $hosts {dict get $host meta rounds}]]
    set dates [lsort -unique [lmap host $hosts {
        expr {[dict exists $host meta date] ? [dict get $host meta date] : ""}
    }]]

    set panelW 400
    set panelH 250
    set left 80
    set gap 60
    set top 120
    set rowH [expr {$panelH + 80}]
    set width [expr {$left + 2 * $panelW + $gap + 36}]
    set height [expr {$top + [llength $hosts] * $rowH - 20}]

    set out {}
    lappend out [format {<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d" font-family="sans-serif" font-size="11">} \
            $width $height $width $height]
    lappend out {<rect width="100%" height="100%" fill="#ffffff"/>}
    lappend out [text [expr {$width / 2.0}] 24 \
            "Throughput through one identity layer by block size: [join $hostNames { and }][expr {[llength $platforms] == 1 && [lindex $platforms 0] ne "" ? ", [lindex $platforms 0]" : ""}]" \
            text-anchor middle font-size 15 font-weight bold]
    lappend out [text [expr {$width / 2.0}] 43 \
            "One run per host on a shared machine ([join $dates {, }]): medians of [join $rounds /] interleaved round[expr {$rounds eq "1" ? "" : "s"}].\
            The channel buffer, each read request and each write are one block." \
            text-anchor middle]
    lappend out {*}[legend [expr {$left + 10}] 66]
    foreach host $hosts name $hostNames {
        set rows [dict get $host rows]
        foreach direction {read write} col {0 1} {
            set px [expr {$left + $col * ($panelW + $gap)}]
            lappend out {*}[panel $px $top $panelW $panelH "$name, $direction" \
                    [dict get $rows $direction] $range]
        }
        set cy [expr {$top + $panelH / 2.0}]
        lappend out [text 22 $cy "throughput, MiB/s (log scale)" text-anchor middle \
                transform "rotate(-90 22 $cy)"]
        incr top $rowH
    }
    lappend out </svg>
    join $out \n
}

# ---------------------------------------------------------------------------
# Main

proc ::chart::main {argv} {
    variable rounds
    variable quick
    variable libArg
    fconfigure stdout -encoding utf-8
    set roundsGiven 0
    set argv [lassign $argv mode]
    switch -- $mode {
        measure {
            while {[llength $argv] > 0} {
                set argv [lassign $argv word]
                switch -glob -- $word {
                    -rounds {
                        set argv [lassign $argv rounds]
                        set roundsGiven 1
                        if {![string is integer -strict $rounds] || $rounds < 1} {
                            usage
                        }
                    }
                    -quick {
                        set quick 1
                    }
                    -* { usage }
                    default {
                        if {$libArg ne ""} {
                            usage
                        }
                        set libArg $word
                    }
                }
            }
            if {$quick && !$roundsGiven} {
                set rounds 3
            }
            measure
        }
        draw {
            if {[llength $argv] == 0} {
                usage
            }
            puts [draw $argv]
        }
        default { usage }
    }
}

chart::main $argv
