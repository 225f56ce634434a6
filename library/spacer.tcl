# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# spacer.tcl: puts a separator between groups of n bytes on the way out
# and takes it out again on the way in.
#
#   package require tavo::spacer
#   transform $chan -command [tavo::spacer n ?separator?]
#
# The separator (one space unless given; any non-empty string of bytes)
# goes between each n bytes written and the next, never after the last
# byte: "abcdefg" written through [tavo::spacer 3] is "abc def g". Reading
# expects the same layout and drops each separator; input that lacks one
# after a group of n bytes, or ends inside or right after one, makes the
# read fail with an error "spacer: ..." and the error code {TAVO SPACER},
# and so does every later read; a close before the end is no error. The
# groups count from where the channel was stacked, and anew after a seek.
# Each call makes an independent instance, whose state goes when the
# channel closes.

package require Tcl 8.6-
package require Tavo 1.0
package require tavo::support 1.0
package provide tavo::spacer [package present Tavo]

namespace eval ::tavo::spacer {}

proc ::tavo::spacer {n {separator " "}} {
    tavo::support::integer "group size" $n 1
    if {$separator eq ""} {
        return -code error -errorcode {TAVO SPACER SEPARATOR} \
                "bad separator \"\": must be a non-empty string"
    }
    # The separator as bytes, as the protocol takes a result, so that
    # what is written stays a byte array.
    set encoding [expr {[regexp {[^\x00-\xff]} $separator] ? "utf-8" : "iso8859-1"}]
    list ::tavo::spacer::Op [tavo::support::instance ::tavo::spacer \
            [list n $n separator [encoding convertto $encoding $separator]]]
}

proc ::tavo::spacer::Op {id op data} {
    upvar #0 ::tavo::spacer::s$id s
    switch -- $op {
        query/maxRead {
            set s(asked) 1
            return -1
        }
        create/write {
            set s(wcolumn) 0
            tavo::support::use ::tavo::spacer $id
        }
        create/read {
            Restart $id
            tavo::support::use ::tavo::spacer $id
        }
        write {
            return [Space $id $data]
        }
        flush/write {
            set s(wcolumn) 0
            set s(asked) 0
        }
        read {
            set s(asked) 0
            return [Unspace $id $data]
        }
        flush/read {
            EndOfInput $id
        }
        clear_read {
            Restart $id
        }
        delete/write - delete/read {
            tavo::support::release ::tavo::spacer $id
        }
    }
    return
}

proc ::tavo::spacer::Restart {id} {
    upvar #0 ::tavo::spacer::s$id s
    set s(rcolumn) 0   ;# bytes of the group being read
    set s(pending) ""  ;# the start of a separator, cut off by the last read
    set s(seen) 0      ;# data bytes read, for messages
    set s(asked) 0     ;# a read from below was allowed since the last block
    set s(error) {}    ;# the failure that ends the stream, if any
}

# End of file (flush/read right after a query/maxRead that allowed a read)
# inside or right after a separator is an error, which the writer never
# makes; a close before the end is none.
proc ::tavo::spacer::EndOfInput {id} {
    upvar #0 ::tavo::spacer::s$id s
    if {!$s(asked)} {
        return
    }
    set s(asked) 0
    tavo::support::raise s
    if {$s(pending) ne ""} {
        tavo::support::fail s {TAVO SPACER} "spacer: the input ends inside a separator"
    }
    if {$s(rcolumn) == 0 && $s(seen) > 0} {
        tavo::support::fail s {TAVO SPACER} "spacer: the input ends in a separator after byte $s(seen)"
    }
}

proc ::tavo::spacer::Space {id data} {
    upvar #0 ::tavo::spacer::s$id s
    set out ""
    set length [string length $data]
    for {set i 0} {$i < $length} {incr i $take} {
        if {$s(wcolumn) == $s(n)} {
            append out $s(separator)
            set s(wcolumn) 0
        }
        set take [expr {min($s(n) - $s(wcolumn), $length - $i)}]
        append out [string range $data $i [expr {$i + $take - 1}]]
        incr s(wcolumn) $take
    }
    return $out
}

proc ::tavo::spacer::Unspace {id data} {
    upvar #0 ::tavo::spacer::s$id s
    tavo::support::raise s
    if {[string length $s(pending)] > 0} {
        set data [binary format a*a* $s(pending) $data]
        set s(pending) ""
    }
    set out ""
    set length [string length $data]
    set width [string length $s(separator)]
    set i 0
    while {$i < $length} {
        if {$s(rcolumn) < $s(n)} {
            set take [expr {min($s(n) - $s(rcolumn), $length - $i)}]
            append out [string range $data $i [expr {$i + $take - 1}]]
            incr s(rcolumn) $take
            incr s(seen) $take
            incr i $take
            continue
        }
        set next [string range $data $i [expr {$i + $width - 1}]]
        if {$next eq $s(separator)} {
            set s(rcolumn) 0
            incr i $width
        } elseif {$i + $width > $length
                && [string equal -length [string length $next] $next $s(separator)]} {
            set s(pending) $next
            break
        } else {
            tavo::support::fail s {TAVO SPACER} "spacer: no separator after byte $s(seen)"
        }
    }
    return $out
}
