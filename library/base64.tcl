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
# (or before a seek). Input may hold spaces, tabs and line ends; any other
# character that is not base64 where it stands, or input that ends inside
# a group (but for a last group without its padding), makes the read fail
# with an error "base64: ..." that names the offset in the input, and the
# error code {TAVO BASE64 INVALID} or {TAVO BASE64 TRUNCATED}; so does
# every later read. Each call of tavo::base64 makes an independent
# instance, whose state goes when the channel closes.

package require Tcl 8.6-
package require Tavo 1.0
package require tavo::support 1.0
package provide tavo::base64 [package present Tavo]

namespace eval ::tavo::base64 {}

proc ::tavo::base64 {args} {
    set options [tavo::support::options "tavo::base64 ?-maxlen n?" {-maxlen 76} $args]
    set maxlen [tavo::support::integer maxlen [dict get $options -maxlen] 0]
    list ::tavo::base64::Op [tavo::support::instance ::tavo::base64 [list maxlen $maxlen]]
}

proc ::tavo::base64::Op {id op data} {
    upvar #0 ::tavo::base64::s$id s
    switch -- $op {
        query/maxRead {
            return [tavo::support::textQuery s]
        }
        create/write {
            set s(wpart) ""
            set s(column) 0
            tavo::support::use ::tavo::base64 $id
        }
        create/read {
            tavo::support::textStart s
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
            set s(asked) 0
            return $text
        }
        read {
            return [tavo::support::textRead s base64 4 A-Za-z0-9+/= $data]
        }
        flush/read {
            return [tavo::support::textEnd s base64]
        }
        clear_read {
            tavo::support::textStart s
        }
        delete/write - delete/read {
            tavo::support::release ::tavo::base64 $id
        }
    }
    return
}
