# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# common.tcl: what the benchmarks share: loading the built library, the
# identity handlers of both contenders, medians, scratch files, resident
# set size.

namespace eval ::bench {
    variable dir [file dirname [file normalize [info script]]]
}

# Loads the library from the given build directory (never an installed
# copy, so that the figures belong to the build being measured). Tcl 9
# builds carry the host's prefix.
proc ::bench::loadTavo {libraryDir} {
    set base [expr {[package vsatisfies [info tclversion] 9-] ? "tcl9tavo10" : "tavo10"}]
    set lib [file join $libraryDir $base[info sharedlibextension]]
    if {![file exists $lib]} {
        puts stderr "bench: no $lib; build first or name the build directory"
        exit 2
    }
    load $lib Tavo
    return [file normalize $lib]
}

# The build directory: the first argument, else TAVO_LIBRARY_DIR, else
# ../build beside this directory.
proc ::bench::libraryDir {argument} {
    global env
    if {$argument ne ""} {
        return $argument
    }
    if {[info exists env(TAVO_LIBRARY_DIR)] && $env(TAVO_LIBRARY_DIR) ne ""} {
        return $env(TAVO_LIBRARY_DIR)
    }
    return [file join $::bench::dir .. build]
}

# The identity transformation, once per protocol. Both are plain procs of
# the same shape, so that neither contender gets a cheaper script.
proc ::bench::tavoIdentity {op data} {
    switch -- $op {
        write - read { return $data }
    }
    return
}
# The same, answering "query/maxRead" with -1: no read limit of its own.
proc ::bench::tavoUnlimited {op data} {
    switch -- $op {
        write - read { return $data }
        query/maxRead { return -1 }
    }
    return
}
proc ::bench::pushIdentity {op handle {data {}}} {
    switch -- $op {
        write - read { return $data }
        initialize { return {initialize finalize read write} }
    }
    return
}

# Stacks n identity layers of the named contender onto chan.
proc ::bench::stack {contender chan {n 1}} {
    for {set i 0} {$i < $n} {incr i} {
        switch -- $contender {
            tavo { transform $chan -command ::bench::tavoIdentity }
            tavo-1 { transform $chan -command ::bench::tavoUnlimited }
            push { chan push $chan ::bench::pushIdentity }
            none {}
            default { error "unknown contender \"$contender\"" }
        }
    }
}

# Seconds that a script takes, run in the caller.
proc ::bench::seconds {script} {
    set start [clock microseconds]
    uplevel 1 $script
    expr {([clock microseconds] - $start) / 1e6}
}

proc ::bench::median {values} {
    set sorted [lsort -real $values]
    set n [llength $sorted]
    set mid [expr {$n / 2}]
    if {$n % 2} {
        return [lindex $sorted $mid]
    }
    expr {([lindex $sorted $mid-1] + [lindex $sorted $mid]) / 2.0}
}

# A figure for a run that moved the wrong number of bytes means nothing.
proc ::bench::checkCount {what got expected} {
    if {$got != $expected} {
        error "$what moved $got bytes, not $expected"
    }
}

proc ::bench::randomBytes {n} {
    set f [open /dev/urandom rb]
    set data [read $f $n]
    close $f
    return $data
}

# A directory for scratch files: a RAM disk where there is one, so that
# the disk does not take part in the measurement.
proc ::bench::scratchDir {} {
    global env
    if {[file isdirectory /dev/shm] && [file writable /dev/shm]} {
        return /dev/shm
    }
    foreach var {TMPDIR TEMP TMP} {
        if {[info exists env($var)] && [file isdirectory $env($var)]} {
            return $env($var)
        }
    }
    return /tmp
}

proc ::bench::scratchFile {tag} {
    file join [scratchDir] tavo-bench-[pid]-$tag.bin
}

# A field of /proc/self/status in KiB (VmRSS, VmHWM), or -1 without /proc.
proc ::bench::statusKiB {field} {
    if {[catch {open /proc/self/status r} f]} {
        return -1
    }
    set text [read $f]
    close $f
    if {[regexp -line "^$field:\\s+(\\d+) kB" $text -> kib]} {
        return $kib
    }
    return -1
}
