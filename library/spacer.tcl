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
# after a group of n bytes, or ends inside one, makes the read fail. The
# groups count from where the channel was stacked, and anew after a seek.
# Each call makes an independent instance, whose state goes when the
# channel closes.

package require Tcl 8.6-
package require Tavo 1.0
package require tavo::support 1.0
package provide tavo::spacer [package present Tavo]

namespace eval ::tavo::spacer {}

proc ::tavo::spacer {n {separator " "}} {
    if {![string is entier -strict $n] || $n < 1 || $separator eq ""} {
        return -code error "expected a group size of at least 1 and a separator\
                but got \"$n\" and \"$separator\""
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
        }
        read {
            return [Unspace $id $data]
        }
        flush/read {
            if {$s(pending) ne ""} {
                return -code error "spacer: the input ends inside a separator"
            }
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
            return -code error "spacer: no separator after byte $s(seen)"
        }
    }
    return $out
}
