# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# helpers.tcl: fixtures shared by the test files.
#   source [file join [file dirname [info script]] helpers.tcl]

package require tcltest 2.5
namespace import -force tcltest::*

if {![info exists env(TAVO_LIBRARY_DIR)]} {
    error "set TAVO_LIBRARY_DIR to the directory that holds the library of this build"
}
if {$env(TAVO_LIBRARY_DIR) ni $auto_path} {
    set auto_path [linsert $auto_path 0 $env(TAVO_LIBRARY_DIR)]
}
package require Tavo 1.0
# tcllib's digest packages, where scripts/digests.sh put them.
if {[info exists env(TAVO_DIGEST_DIR)] && [file isdirectory $env(TAVO_DIGEST_DIR)]} {
    lappend auto_path $env(TAVO_DIGEST_DIR)
}

testConstraint valgrind [expr {[info exists env(TAVO_VALGRIND)] && $env(TAVO_VALGRIND)}]
testConstraint notValgrind [expr {![testConstraint valgrind]}]
testConstraint digests [expr {![catch {package require md5 2; package require sha1 2; package require sha256}]}]
# Tcl 9.0.1 frees the buffer that a transformation's input call is filling
# when the script reads the same channel from inside that call, and hands
# out what the allocator left there; its own chan push loses the bytes
# alike. 8.6 keeps the buffer.
testConstraint nestedReadKeepsBuffer [expr {![package vsatisfies [info tclversion] 9-]}]

namespace eval ::th {
    variable log {}
    variable counter 0
    # The library of this build: Tcl 9 builds carry the host's prefix.
    # Tcl 9 words some POSIX errors as the C library does; 8.6 has its own
    # table. Tests that show a host's message take it from here.
    variable espipeMessage [expr {
        [package vsatisfies [info tclversion] 9-] ? "illegal seek" : "invalid seek"
    }]
    variable libraryFile [file join $::env(TAVO_LIBRARY_DIR) [expr {
        [package vsatisfies [info tclversion] 9-] ? "tcl9tavo10" : "tavo10"
    }][info sharedlibextension]]
}

# A command prefix that records every call as {operation dataLength} in
# ::th::log and returns the data for "write" and "read", nothing otherwise.
proc ::th::identity {op data} {
    variable log
    lappend log [list $op [string length $data]]
    switch -- $op {
        write - read { return $data }
    }
    return
}

# The operations recorded in ::th::log, without their data lengths.
proc ::th::ops {} {
    variable log
    lmap entry $log {lindex $entry 0}
}

proc ::th::resetLog {} {
    variable log {}
}

# A command prefix built from a dict of operation -> script. Each script
# runs with $data set and its result is the callback's result; operations
# not in the dict return their data for read/write and nothing otherwise.
# Every call is logged like ::th::identity.
#   transform $chan -command [th::handler read {string toupper $data}]
proc ::th::handler {args} {
    list ::th::Dispatch $args
}
proc ::th::Dispatch {scripts op data} {
    variable log
    lappend log [list $op [string length $data]]
    if {[dict exists $scripts $op]} {
        return [apply [list data [dict get $scripts $op]] $data]
    }
    switch -- $op {
        write - read { return $data }
    }
    return
}

# A fresh file in the test temporary directory, holding the given bytes.
proc ::th::scratch {{content ""}} {
    variable counter
    set name [file join [temporaryDirectory] scratch-[pid]-[incr counter].bin]
    set f [open $name wb]
    puts -nonewline $f $content
    close $f
    return $name
}

proc ::th::readFile {name} {
    set f [open $name rb]
    set data [read $f]
    close $f
    return $data
}

# n pseudo-random bytes from a fixed seed, so that failures reproduce.
proc ::th::randomBytes {n {seed 1}} {
    expr {srand($seed)}
    set out [binary format c* [lmap i [lrepeat $n 0] {expr {int(rand() * 256)}}]]
    return $out
}

# All 256 byte values in order.
proc ::th::allBytes {} {
    set values {}
    for {set i 0} {$i < 256} {incr i} {
        lappend values $i
    }
    binary format c* $values
}

# The reference count of an object, as the host reports it.
proc ::th::refCount {obj} {
    regexp {refcount of (\d+)} [tcl::unsupported::representation $obj] -> count
    return $count
}

# A reflected channel for writing below a transformation. It keeps what
# it takes in ::th::sunk, the bytes of each write as one element and each
# seek that moves as "@offset" (a tell is not noted), and refuses a write with EAGAIN, as a non-blocking
# socket with a full buffer does, where the expression refuse holds; the
# expression sees $n, the number of the write from 1, and $blocking, the
# channel's mode. Where the expression fail holds, the write fails
# instead with the error "sink failed", as a device that breaks down.
# ::th::sinkClosed turns 1 when the channel is finalized.
#   set chan [th::sink {$n % 2 == 1}]
proc ::th::sink {refuse {fail 0}} {
    variable sunk {}
    variable sinkWrites 0
    variable sinkBlocking 1
    variable sinkClosed 0
    chan create write [list ::th::SinkHandler $refuse $fail]
}
proc ::th::SinkHandler {refuse fail op chan args} {
    variable sunk
    variable sinkWrites
    variable sinkBlocking
    variable sinkClosed
    switch -- $op {
        initialize {return {initialize finalize watch write seek blocking}}
        finalize {set sinkClosed 1}
        blocking {set sinkBlocking [lindex $args 0]}
        seek {
            lassign $args offset base
            if {$offset != 0 || $base ne "current"} {
                lappend sunk @$offset
            }
            return $offset
        }
        write {
            set n [incr sinkWrites]
            set blocking $sinkBlocking
            if {[expr $refuse]} {
                error EAGAIN
            }
            if {[expr $fail]} {
                error "sink failed"
            }
            lappend sunk [lindex $args 0]
            return [string length [lindex $args 0]]
        }
    }
    return
}

# n random bytes from a fixed seed, four at a time (faster than
# th::randomBytes for a megabyte).
proc ::th::randomData {n {seed 7}} {
    expr {srand($seed)}
    set words [lmap i [lrepeat [expr {($n + 3) / 4}] 0] {
        expr {int(rand() * 4294967296)}
    }]
    string range [binary format i* $words] 0 [expr {$n - 1}]
}

# What writing data through the transformations gives in a file. Each
# element of ctors makes a command prefix; the first is stacked first and
# so lies lowest.
proc ::th::writeThrough {ctors data {chunk 0}} {
    set name [scratch]
    set f [open $name wb]
    try {
        foreach ctor $ctors {
            transform $f -command [{*}$ctor]
        }
        if {$chunk > 0} {
            # One output call per piece, to cut groups at every place.
            fconfigure $f -buffering none
            for {set i 0} {$i < [string length $data]} {incr i $chunk} {
                puts -nonewline $f [string range $data $i [expr {$i + $chunk - 1}]]
            }
        } else {
            puts -nonewline $f $data
        }
    } on error {message options} {
        # The write side's tail then fails again at close, on the same output.
        catch {close $f}
        file delete $name
        return -options $options $message
    }
    try {
        close $f
        return [readFile $name]
    } finally {
        file delete $name
    }
}

# What reading a file that holds wire gives through the transformations.
proc ::th::readThrough {ctors wire {chunk 0}} {
    set name [scratch $wire]
    set f [open $name rb]
    foreach ctor $ctors {
        transform $f -command [{*}$ctor]
    }
    try {
        if {$chunk > 0} {
            set data ""
            while {![eof $f]} {
                append data [read $f $chunk]
            }
        } else {
            set data [read $f]
        }
    } on error {message options} {
        # The read side's tail then fails again at close, on the same input.
        catch {close $f}
        file delete $name
        return -options $options $message
    }
    try {
        close $f
    } finally {
        file delete $name
    }
    return $data
}

# The child's side of a round trip: relay writes data into one end of a
# file, a pipe or a loopback socket through the writer's layers and reads
# it from the other end through the reader's. Over pipes and sockets both
# ends are non-blocking and driven by events, and the writer closes at once
# with everything still to deliver. Each ctor is a script that makes a
# command prefix, evaluated with the channel in $chan; the first lies
# lowest. A ctor that stacks a layer of chan push itself (tcllib's, say)
# gives an empty result.
set ::th::relay {
    foreach name $::names {
        package require tavo::$name
    }
    proc stack {chan ctors} {
        foreach ctor $ctors {
            set prefix [apply [list chan $ctor] $chan]
            if {$prefix ne ""} {
                transform $chan -command $prefix
            }
        }
    }
    proc relay {via writer reader data} {
        switch -- $via {
            file {
                set name [th::scratch]
                set w [open $name wb]
                stack $w $writer
                puts -nonewline $w $data
                close $w
                set r [open $name rb]
                stack $r $reader
                set got [read $r]
                close $r
                file delete $name
                return $got
            }
            pipe {
                lassign [chan pipe] r w
            }
            socket {
                set server [socket -server {apply {{chan args} {set ::accepted $chan}}} \
                        -myaddr 127.0.0.1 0]
                set w [socket 127.0.0.1 [lindex [fconfigure $server -sockname] 2]]
                vwait ::accepted
                close $server
                set r $::accepted
            }
        }
        fconfigure $w -translation binary -blocking 0
        fconfigure $r -translation binary -blocking 0
        stack $w $writer
        stack $r $reader
        set ::got ""
        set ::done 0
        fileevent $r readable [list apply {{r} {
            append ::got [read $r]
            if {[eof $r]} {
                set ::done 1
            }
        }} $r]
        puts -nonewline $w $data
        close $w
        set timer [after 60000 {set ::done timeout}]
        vwait ::done
        after cancel $timer
        close $r
        if {$::done ne "1"} {
            return -code error "relay over $via: $::done"
        }
        return $::got
    }
}

set ::th::helpersFile [file normalize [info script]]

# Runs a script in a child tclsh that has the package loaded and these
# helpers sourced, with a time limit. Returns {exitCode output}, where the
# output holds stdout and stderr together. A crash, a sanitizer report or a
# hang thus fails one test, not the whole file.
proc ::th::child {script {seconds 60}} {
    variable counter
    if {[testConstraint valgrind]} {
        set seconds [expr {$seconds * 5}]
    }
    set file [file join [temporaryDirectory] child-[pid]-[incr counter].tcl]
    set f [open $file w]
    puts $f [list source $::th::helpersFile]
    puts $f $script
    close $f
    set code [catch {exec timeout -k 5 $seconds [info nameofexecutable] $file 2>@1} output options]
    if {$code} {
        # An exit status is the child's; a signal counts as 128 plus its
        # number, as a shell has it; output on stderr alone is no failure.
        lassign [dict get $options -errorcode] status - detail
        switch -- $status {
            CHILDSTATUS { set code $detail }
            CHILDKILLED { set code [expr {128 + [lsearch {- SIGHUP SIGINT SIGQUIT SIGILL SIGTRAP SIGABRT SIGBUS SIGFPE SIGKILL SIGUSR1 SIGSEGV} $detail]}] }
            default { set code 0 }
        }
    }
    file delete $file
    return [list $code $output]
}

# The lines of a child's output that tell of a fault: a crash (th::child
# reports a child killed by a signal with exit code 0), a panic of the
# host, or a report of AddressSanitizer, UBSan or valgrind. Empty when the
# output is clean.
proc ::th::faults {output} {
    set pattern {child killed|panic|damaged channel|AddressSanitizer|LeakSanitizer|runtime error:|==\d+== (Invalid|Conditional|Mismatched|Use of uninit|Syscall param|Source and destination)|ERROR SUMMARY: [1-9]|definitely lost: [1-9]}
    join [lsearch -all -inline -regexp [split $output \n] $pattern] \n
}

# The start of a child script that moves channels between threads: the
# Thread package, a worker thread with the package loaded, and ::run,
# which evaluates a script in a worker (by default ::worker) and returns
# its code and result, and on error its error code. This thread waits for
# the answer in its event loop, where the calls forwarded to it from the
# worker are served.
set ::th::threadPrelude {
    package require Thread
    proc newWorker {} {
        set t [thread::create]
        thread::send $t [list load $::th::libraryFile Tavo]
        return $t
    }
    set worker [newWorker]
    proc run {script {worker {}}} {
        if {$worker eq {}} {
            set worker $::worker
        }
        thread::send -async $worker [list apply {script {
            set code [catch $script msg options]
            if {$code == 1} {
                return [list $code $msg [dict get $options -errorcode]]
            }
            list $code $msg
        }} $script] ::ran
        vwait ::ran
        return $::ran
    }
    # Logs in the creating thread, where every callback must run.
    proc logged {op data} {
        lappend ::log $op
        switch -- $op {
            write { return [string toupper $data] }
            read { return $data$data }
        }
    }
}
