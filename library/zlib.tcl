# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# zlib.tcl: a compressing transformation built on Tcl's [zlib stream].
# What is written to the channel is compressed, what is read from it is
# decompressed.
#
#   package require tavo::zlib
#   transform $chan -command [tavo::zlib ?-format f? ?-level n?]
#
# f is zlib (the default: the format of [zlib compress] and [zlib
# decompress]), gzip (that of [zlib gzip] and [zlib gunzip]) or deflate (the
# raw stream of [zlib deflate] and [zlib inflate]). n is the compression
# level, 0 to 9 (-1, the default, lets zlib choose). The compressed stream
# is finished when the channel is closed (or before a seek); a channel to
# which nothing was written stays empty. Reading stops at the end of the
# compressed stream and ignores what follows it; corrupt input makes the
# read fail. Each call of tavo::zlib makes an independent instance, whose
# state goes when the channel is closed.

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
}

proc ::tavo::zlib {args} {
    variable zlib::streams
    if {[llength $args] % 2 == 0} {
        set options [dict merge {-format zlib -level -1} $args]
    }
    if {![info exists options] || [dict size $options] != 2
            || ![dict exists $streams [dict get $options -format]]
            || [dict get $options -level] ni {-1 0 1 2 3 4 5 6 7 8 9}} {
        return -code error "wrong args: should be\
                \"tavo::zlib ?-format zlib|gzip|deflate? ?-level n?\""
    }
    set id [incr zlib::next]
    upvar #0 ::tavo::zlib::s$id s
    lassign [dict get $streams [dict get $options -format]] \
            s(compress) s(decompress)
    set s(level) [dict get $options -level]
    set s(users) 0
    list ::tavo::zlib::Op $id
}

proc ::tavo::zlib::Op {id op data} {
    upvar #0 ::tavo::zlib::s$id s
    switch -- $op {
        query/maxRead {
            # Blocks of any size decode alike: read as much as the channel wants.
            return -1
        }
        create/write {
            set s(out) ""
            incr s(users)
        }
        create/read {
            set s(in) ""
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
            if {$s(out) eq ""} {
                return
            }
            $s(out) put -finalize {}
            set tail [Drain $s(out)]
            Close out
            return $tail
        }
        read {
            if {$s(in) eq ""} {
                set s(in) [zlib stream $s(decompress)]
            }
            if {[$s(in) eof]} {
                return
            }
            $s(in) put $data
            return [Drain $s(in)]
        }
        flush/read {
            if {$s(in) eq "" || [$s(in) eof]} {
                return
            }
            # A stream cut short gives what could be decompressed.
            $s(in) put -finalize {}
            return [Drain $s(in)]
        }
        clear_read {
            Close in
        }
        delete/write {
            Close out
            Release $id
        }
        delete/read {
            Close in
            Release $id
        }
    }
    return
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

proc ::tavo::zlib::Close {side} {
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
