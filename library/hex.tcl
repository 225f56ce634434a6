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
package provide tavo::hex 1.0

namespace eval ::tavo::hex {
    variable next 0
}

proc ::tavo::hex {args} {
    if {[llength $args] % 2 == 0} {
        set options [dict merge {-maxlen 0} $args]
    }
    if {![info exists options] || [dict size $options] != 1
            || ![string is entier -strict [dict get $options -maxlen]]} {
        return -code error "wrong args: should be \"tavo::hex ?-maxlen n?\""
    }
    set id [incr hex::next]
    upvar #0 ::tavo::hex::s$id s
    array set s [list maxlen [dict get $options -maxlen] users 0]
    list ::tavo::hex::Op $id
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
            incr s(users)
        }
        create/read {
            set s(rpart) ""
            incr s(users)
        }
        write {
            return [Wrap $id [binary encode hex $data]]
        }
        flush/write {
            set s(column) 0
        }
        read {
            # Whole pairs of digits now; an odd one waits for its partner.
            append s(rpart) [string map {" " "" "\t" "" "\n" "" "\r" ""} $data]
            set n [expr {[string length $s(rpart)] / 2 * 2}]
            set digits [string range $s(rpart) 0 $n-1]
            set s(rpart) [string range $s(rpart) $n end]
            return [binary decode hex -strict $digits]
        }
        flush/read - clear_read {
            set s(rpart) ""
        }
        delete/write - delete/read {
            if {[incr s(users) -1] == 0} {
                unset s
            }
        }
    }
    return
}

# Breaks text into lines of s(maxlen) characters, continuing the line that
# the previous call left open.
proc ::tavo::hex::Wrap {id text} {
    upvar #0 ::tavo::hex::s$id s
    set max $s(maxlen)
    if {$max <= 0} {
        return $text
    }
    set out ""
    set length [string length $text]
    for {set i 0} {$i < $length} {incr i $take} {
        if {$s(column) == $max} {
            append out \n
            set s(column) 0
        }
        set take [expr {min($max - $s(column), $length - $i)}]
        append out [string range $text $i [expr {$i + $take - 1}]]
        incr s(column) $take
    }
    return $out
}
