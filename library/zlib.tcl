# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# zlib.tcl: a compressing transformation built on Tcl's [zlib stream].
# What is written to the channel is compressed, what is read from it is
# decompressed.
#
#   package require tavo::zlib
#   transform $chan -command [tavo::zlib ?-format f? ?-level n?
#           ?-members all|first? ?-rest-variable varName?]
#
# f is zlib (the default: the format of [zlib compress] and [zlib
# decompress]), gzip (that of [zlib gzip] and [zlib gunzip]) or deflate (the
# raw stream of [zlib deflate] and [zlib inflate]). n is the compression
# level, 0 to 9 (-1, the default, lets zlib choose). The compressed stream
# is finished when the channel is closed, or before a seek that moves it
# (not at [seek $f 0 current], a tell to the layer); a channel to which
# nothing was written stays empty.
#
# Reading ends, as at end of file, where the compressed stream ends, and
# reads nothing more from below; a gzip file is read member after member
# (-members first stops after the first one) up to its end or up to bytes
# that begin no member. With -rest-variable, the bytes past the end that
# came up with the last read from below go into the global variable
# varName, where the caller finds them after unstack. Corrupt input, a
# checksum that does not match and input that ends before the stream does
# make the read fail, with an error "zlib: ..." and the error code {TAVO
# ZLIB DATA} or {TAVO ZLIB TRUNCATED}, and so does every later read that
# gets input from below; a close or unstack before the end is no error. Each read from below takes at most 16 KiB, less as the
# data compresses better, so that one read makes at most about 16 MiB
# whatever the input (256 KiB once its ratio is known). Each call of
# tavo::zlib makes an independent instance, whose state goes when the
# channel is closed.

package require Tcl 8.6-
package require Tavo 1.0
package provide tavo::zlib [package present Tavo]

namespace eval ::tavo::zlib {
    variable next 0
    variable streams {
        zlib    {compress decompress}
        gzip    {gzip gunzip}
        deflate {deflate inflate}
    }
    variable usage "tavo::zlib ?-format zlib|gzip|deflate? ?-level n?\
            ?-members all|first? ?-rest-variable varName?"
    # A read from below makes at most 1032 times its bytes (deflate's
    # largest ratio); the limit aims at about target bytes per read.
    variable target 262144
    variable readBounds {64 1024 16384}
}

proc ::tavo::zlib {args} {
    variable zlib::streams
    variable zlib::usage
    if {[llength $args] % 2} {
        return -code error -errorcode {TCL WRONGARGS} "wrong # args: should be \"$usage\""
    }
    set options {-format zlib -level -1 -members "" -rest-variable ""}
    foreach {option value} $args {
        dict set options [tcl::prefix match -message option [dict keys $options] $option] $value
    }
    dict with options {}
    set format [tcl::prefix match -message format [dict keys $streams] ${-format}]
    if {${-level} ni {-1 0 1 2 3 4 5 6 7 8 9}} {
        return -code error -errorcode {TCL VALUE COMPRESSIONLEVEL} \
                "bad level \"${-level}\": must be -1 to 9"
    }
    if {${-members} eq ""} {
        set members [expr {$format eq "gzip" ? "all" : "first"}]
    } else {
        set members [tcl::prefix match -message members {all first} ${-members}]
    }
    if {$members eq "all" && $format ne "gzip"} {
        return -code error -errorcode {TAVO ZLIB MEMBERS} \
                "bad members \"all\": only -format gzip has members"
    }
    set rest ${-rest-variable}
    if {$rest ne "" && ![string match ::* $rest]} {
        # The callbacks run at global level.
        set rest ::$rest
    }
    set id [incr zlib::next]
    upvar #0 ::tavo::zlib::s$id s
    lassign [dict get $streams $format] s(compress) s(decompress)
    array set s [list format $format level ${-level} members $members \
            restVar $rest users 0 out "" in "" shadow ""]
    list ::tavo::zlib::Op $id
}

proc ::tavo::zlib::Op {id op data} {
    upvar #0 ::tavo::zlib::s$id s
    switch -- $op {
        query/maxRead {
            return [MaxRead s]
        }
        create/write {
            incr s(users)
        }
        create/read {
            Reset s
            incr s(users)
        }
        write {
            if {$s(out) eq ""} {
                set level [expr {$s(level) < 0 ? {} : [list -level $s(level)]}]
                set s(out) [zlib stream $s(compress) {*}$level]
            }
            $s(out) put $data
            return [Drain $s(out)]
        }
        flush/write {
            set s(asked) 0
            if {$s(out) eq ""} {
                return
            }
            $s(out) put -finalize {}
            set tail [Drain $s(out)]
            CloseStream out
            return $tail
        }
        read {
            set s(asked) 0
            return [Decode s $data]
        }
        flush/read {
            EndOfInput s
        }
        clear_read {
            Reset s
        }
        delete/write {
            CloseStream out
            Release $id
        }
        delete/read {
            CloseStream in
            CloseStream shadow
            Release $id
        }
    }
    return
}

# The read side's state: where the input stands (idle before a stream or
# between members, stream inside one, done after the end, failed once it
# raised error), the input taken so far, the read limit, and for the
# stream under way its output length and last input bytes, where its
# trailer may begin. asked tells whether the last call allowed a read
# from below.
proc ::tavo::zlib::Reset {sVar} {
    upvar 1 $sVar s
    variable readBounds
    CloseStream in
    CloseStream shadow
    array set s [list state idle count 0 head "" tail "" size 0 previous "" \
            limit [lindex $readBounds 1] asked 0 error ""]
}

proc ::tavo::zlib::MaxRead {sVar} {
    upvar 1 $sVar s
    switch -- $s(state) {
        done {
            set max 0
        }
        failed {
            # Anything more below fails the read again.
            set max -1
        }
        default {
            set max $s(limit)
        }
    }
    set s(asked) [expr {$max != 0}]
    return $max
}

proc ::tavo::zlib::Decode {sVar data} {
    upvar 1 $sVar s
    if {$s(state) eq "failed"} {
        Raise s
    }
    if {$s(state) eq "done"} {
        # A caller that drives the prefix past the end.
        if {$s(restVar) ne ""} {
            append $s(restVar) $data
        }
        return
    }
    set out ""
    set taken [string length $data]
    try {
        while {[string length $data] > 0} {
            if {$s(state) eq "idle" && ![Begin s data]} {
                break
            }
            if {$s(shadow) ne ""} {
                Follow s $data
            }
            $s(in) put $data
            set chunk [Drain $s(in)]
            incr s(size) [string length $chunk]
            append out $chunk
            if {![$s(in) eof]} {
                incr s(count) [string length $data]
                set s(tail) [Tail $s(tail) $data]
                break
            }
            set data [Past s $data]
            CloseStream in
            CloseStream shadow
            set s(state) idle
            if {$s(members) eq "first"} {
                Done s $data
                break
            }
        }
    } trap {TCL ZLIB} {message options} {
        Fail s DATA "corrupt $s(format) stream ($message) within its first\
                [expr {$s(count) + [string length $data]}] bytes"
    }
    Limit s $taken [string length $out]
    return $out
}

# Starts the next stream with the bytes in dataVar; after a gzip member,
# only if they begin another one (two bytes tell), else the input ends
# there. Returns whether a stream is under way.
proc ::tavo::zlib::Begin {sVar dataVar} {
    upvar 1 $sVar s $dataVar data
    if {$s(members) ne "first" && $s(count) > 0} {
        append s(head) $data
        set data ""
        if {[string length $s(head)] < 2} {
            return 0
        }
        set data $s(head)
        set s(head) ""
        if {[string range $data 0 1] ne "\x1f\x8b"} {
            Done s $data
            return 0
        }
    }
    set s(in) [zlib stream $s(decompress)]
    if {$s(format) eq "deflate" && $s(restVar) ne ""} {
        set s(shadow) [zlib stream inflate]
        set s(previous) ""
    }
    set s(state) stream
    set s(tail) ""
    set s(size) 0
    return 1
}

# The bytes of data after the end of the stream just finished. The zlib
# and gzip trailers hold the checksum and length that zlib has just
# verified, so a match of them marks the end: the first one, or the last of
# those that overlap it (the trailer of an empty gzip member is all zeros,
# and so may be the byte before it). A raw deflate stream ends inside a
# byte that nothing marks: a second stream, one read behind, takes the
# last block a byte at a time up to the end (see Follow).
proc ::tavo::zlib::Past {sVar data} {
    upvar 1 $sVar s
    set sum [expr {[$s(in) checksum] & 0xffffffff}]
    switch -- $s(format) {
        zlib {
            set trailer [binary format I $sum]
        }
        gzip {
            set trailer [binary format ii $sum [expr {$s(size) & 0xffffffff}]]
        }
        default {
            set end [expr {$s(shadow) eq "" ? [string length $data] : 0}]
            while {$end < [string length $data] && ![$s(shadow) eof]} {
                $s(shadow) put [string index $data $end]
                Drain $s(shadow)
                incr end
            }
            incr s(count) $end
            return [string range $data $end end]
        }
    }
    # Byte arrays throughout: a string made of the block would be
    # converted back for every later use of it.
    set window [binary format a*a* $s(tail) $data]
    set length [string length $trailer]
    set at [string first $trailer $window]
    while {$at >= 0 && [set next [string first $trailer $window [expr {$at + 1}]]] >= 0
            && $next < $at + $length} {
        set at $next
    }
    set end [expr {$at < 0 ? [string length $window] : $at + $length}]
    set past [string range $window $end end]
    incr s(count) [expr {[string length $data] - [string length $past]}]
    return $past
}

# Keeps the shadow of a raw deflate stream one read behind it, at the
# state from which the block that holds the end can be taken again, where
# a rest variable wants to know that end: it decodes everything twice.
proc ::tavo::zlib::Follow {sVar data} {
    upvar 1 $sVar s
    $s(shadow) put $s(previous)
    Drain $s(shadow)
    set s(previous) $data
}

# The last 8 bytes of the input, where the next trailer may begin.
proc ::tavo::zlib::Tail {tail data} {
    if {[string length $data] >= 8} {
        return [string range $data end-7 end]
    }
    string range [binary format a*a* $tail $data] end-7 end
}

# The read limit for the next read from below, from the ratio of the last
# one, so that the next read makes about target bytes.
proc ::tavo::zlib::Limit {sVar taken made} {
    upvar 1 $sVar s
    variable target
    variable readBounds
    lassign $readBounds low - high
    if {$taken > 0} {
        set ratio [expr {max(1.0, double($made) / $taken)}]
        set s(limit) [expr {max($low, min($high, int($target / $ratio)))}]
    }
}

# End of file below, or a close or unstack. At end of file flush/read
# comes right after a query/maxRead that allowed a read; a close sends
# flush/write first or follows the last read, so that a reader may stop
# early without an error.
proc ::tavo::zlib::EndOfInput {sVar} {
    upvar 1 $sVar s
    switch -- $s(state) {
        failed {
            if {$s(asked)} {
                Raise s
            }
        }
        stream {
            if {$s(asked)} {
                Fail s TRUNCATED "the $s(format) stream is cut short after\
                        $s(count) bytes"
            }
        }
        idle {
            # What follows a gzip member is too short to begin another, or
            # nothing: either way the input ended with that member.
            if {$s(head) ne "" || $s(count) > 0} {
                Done s $s(head)
            }
        }
    }
    return
}

proc ::tavo::zlib::Done {sVar past} {
    upvar 1 $sVar s
    set s(state) done
    set s(head) ""
    if {$s(restVar) ne ""} {
        set $s(restVar) $past
    }
}

# Raises the error of a broken stream, now and at every later read.
proc ::tavo::zlib::Fail {sVar kind message} {
    upvar 1 $sVar s
    CloseStream in
    CloseStream shadow
    set s(state) failed
    set s(error) [list "zlib: $message" [list TAVO ZLIB $kind]]
    Raise s
}

proc ::tavo::zlib::Raise {sVar} {
    upvar 1 $sVar s
    lassign $s(error) message code
    return -code error -errorcode $code $message
}

# All the output a stream holds: [$stream get] hands out at most 64 KiB.
# Byte arrays throughout: appended to a string, as to "", the bytes would
# become a string that every reader must convert back.
proc ::tavo::zlib::Drain {stream} {
    set out [$stream get]
    while {[string length [set chunk [$stream get]]] > 0} {
        append out $chunk
    }
    return $out
}

proc ::tavo::zlib::CloseStream {side} {
    upvar 1 s s
    if {$s($side) ne ""} {
        $s($side) close
        set s($side) ""
    }
}

proc ::tavo::zlib::Release {id} {
    upvar #0 ::tavo::zlib::s$id s
    if {[incr s(users) -1] == 0} {
        unset s
    }
}
