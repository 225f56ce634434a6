# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# hex.tcl: a hexadecimal transformation. What is written to the channel goes
# out as hexadecimal digits, what is read from it is decoded from them.
#
#   package require tavo::hex
#   transform $chan -command [tavo::hex ?-maxlen n?]
#
# Output is [binary encode hex] of the bytes written: lower-case digits, in
# one line unless -maxlen n asks for lines of at most n digits, joined by
# "\n" with none at the end. Input may hold upper- or lower-case digits,
# spaces, tabs and line ends; anything else makes the read fail, and a last
# odd digit at the end of the input is dropped. Each call of tavo::hex
# makes an independent instance, whose state goes when the channel closes.

package require Tcl 8.6-
package require Tavo 1.0
package require tavo::support 1.0
package provide tavo::hex [package present Tavo]

namespace eval ::tavo::hex {}

proc ::tavo::hex {args} {
    set options [tavo::support::options "tavo::hex ?-maxlen n?" {-maxlen 0} $args]
    set maxlen [dict get $options -maxlen]
    if {![string is entier -strict $maxlen]} {
        tavo::support::usage "tavo::hex ?-maxlen n?"
    }
    list ::tavo::hex::Op [tavo::support::instance ::tavo::hex [list maxlen $maxlen]]
}

proc ::tavo::hex::Op {id op data} {
    upvar #0 ::tavo::hex::s$id s
    switch -- $op {
        query/maxRead {
            # Blocks of any size decode alike: read as much as the channel wants.
            return -1
        }
        create/write {
            set s(column) 0
            tavo::support::use ::tavo::hex $id
        }
        create/read {
            set s(rpart) ""
            tavo::support::use ::tavo::hex $id
        }
        write {
            return [tavo::support::wrap s(column) $s(maxlen) [binary encode hex $data]]
        }
        flush/write {
            set s(column) 0
        }
        read {
            # Whole pairs of digits now; an odd one waits for its partner.
            append s(rpart) [tavo::support::dropSpace $data]
            set n [expr {[string length $s(rpart)] / 2 * 2}]
            set digits [string range $s(rpart) 0 $n-1]
            set s(rpart) [string range $s(rpart) $n end]
            return [binary decode hex -strict $digits]
        }
        flush/read - clear_read {
            set s(rpart) ""
        }
        delete/write - delete/read {
            tavo::support::release ::tavo::hex $id
        }
    }
    return
}

