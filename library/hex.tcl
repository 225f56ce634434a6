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
# spaces, tabs and line ends; anything else, or a last odd digit at the
# end of the input, makes the read fail with an error "hex: ..." that
# names the offset in the input, and the error code {TAVO HEX INVALID} or
# {TAVO HEX TRUNCATED}; so does every later read. Each call of tavo::hex
# makes an independent instance, whose state goes when the channel closes.

package require Tcl 8.6-
package require Tavo 1.0
package require tavo::support 1.0
package provide tavo::hex [package present Tavo]

namespace eval ::tavo::hex {}

proc ::tavo::hex {args} {
    set options [tavo::support::options "tavo::hex ?-maxlen n?" {-maxlen 0} $args]
    set maxlen [tavo::support::integer maxlen [dict get $options -maxlen] 0]
    list ::tavo::hex::Op [tavo::support::instance ::tavo::hex [list maxlen $maxlen]]
}

proc ::tavo::hex::Op {id op data} {
    upvar #0 ::tavo::hex::s$id s
    switch -- $op {
        query/maxRead {
            return [tavo::support::textQuery s]
        }
        create/write {
            set s(column) 0
            tavo::support::use ::tavo::hex $id
        }
        create/read {
            tavo::support::textStart s
            tavo::support::use ::tavo::hex $id
        }
        write {
            return [tavo::support::wrap s(column) $s(maxlen) [binary encode hex $data]]
        }
        flush/write {
            set s(column) 0
            set s(asked) 0
        }
        read {
            return [tavo::support::textRead s hex 2 0-9A-Fa-f $data]
        }
        flush/read {
            return [tavo::support::textEnd s hex]
        }
        clear_read {
            tavo::support::textStart s
        }
        delete/write - delete/read {
            tavo::support::release ::tavo::hex $id
        }
    }
    return
}
