# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# base64.tcl: a base64 transformation. What is written to the channel goes
# out as base64 text, what is read from it is decoded from base64.
#
#   package require tavo::base64
#   transform $chan -command [tavo::base64 ?-maxlen n?]
#
# Output comes in lines of at most n characters (76 unless -maxlen says
# otherwise; 0 makes one long line), joined by "\n" with none at the end:
# exactly what [binary encode base64 -maxlen n] makes of the same bytes.
# The last group and its padding are written when the channel is closed
# (or before a seek). Input may hold spaces, tabs and line ends; other
# text that is not base64 makes the read fail. Each call of tavo::base64
# makes an independent instance, whose state goes when the channel closes.

package require Tcl 8.6-
package require Tavo 1.0
package require tavo::support 1.0
package provide tavo::base64 [package present Tavo]

namespace eval ::tavo::base64 {}

proc ::tavo::base64 {args} {
    set options [tavo::support::options "tavo::base64 ?-maxlen n?" {-maxlen 76} $args]
    set maxlen [dict get $options -maxlen]
    if {![string is entier -strict $maxlen]} {
        tavo::support::usage "tavo::base64 ?-maxlen n?"
    }
    list ::tavo::base64::Op [tavo::support::instance ::tavo::base64 [list maxlen $maxlen]]
}

proc ::tavo::base64::Op {id op data} {
    upvar #0 ::tavo::base64::s$id s
    switch -- $op {
        query/maxRead {
            # Blocks of any size decode alike: read as much as the channel wants.
            return -1
        }
        create/write {
            set s(wpart) ""
            set s(column) 0
            tavo::support::use ::tavo::base64 $id
        }
        create/read {
            set s(rpart) ""
            tavo::support::use ::tavo::base64 $id
        }
        write {
            # Whole groups of three bytes now; the rest waits for more.
            append s(wpart) $data
            set n [expr {[string length $s(wpart)] / 3 * 3}]
            set text [binary encode base64 [string range $s(wpart) 0 $n-1]]
            set s(wpart) [string range $s(wpart) $n end]
            return [tavo::support::wrap s(column) $s(maxlen) $text]
        }
        flush/write {
            set text [tavo::support::wrap s(column) $s(maxlen) [binary encode base64 $s(wpart)]]
            set s(wpart) ""
            set s(column) 0
            return $text
        }
        read {
            append s(rpart) [tavo::support::dropSpace $data]
            set n [expr {[string length $s(rpart)] / 4 * 4}]
            set bytes [Decode [string range $s(rpart) 0 $n-1]]
            set s(rpart) [string range $s(rpart) $n end]
            return $bytes
        }
        flush/read {
            # A last group without its padding is still decoded.
            set bytes [Decode $s(rpart)]
            set s(rpart) ""
            return $bytes
        }
        clear_read {
            set s(rpart) ""
        }
        delete/write - delete/read {
            tavo::support::release ::tavo::base64 $id
        }
    }
    return
}


# Decodes whole groups. Padding may end a group in the middle of the text
# (output written before a seek is padded there), so the text is decoded
# piece by piece up to each padded group.
proc ::tavo::base64::Decode {text} {
    set out ""
    while {[set pad [string first = $text]] >= 0} {
        set end [expr {($pad / 4 + 1) * 4 - 1}]
        append out [binary decode base64 -strict [string range $text 0 $end]]
        set text [string range $text [expr {$end + 1}] end]
    }
    if {[string length $text] % 4 == 0} {
        append out [binary decode base64 -strict $text]
    } else {
        append out [binary decode base64 $text]
    }
    return $out
}
