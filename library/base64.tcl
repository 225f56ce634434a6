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
package provide tavo::base64 1.0

namespace eval ::tavo::base64 {
    variable next 0
}

proc ::tavo::base64 {args} {
    if {[llength $args] % 2 == 0} {
        set options [dict merge {-maxlen 76} $args]
    }
    if {![info exists options] || [dict size $options] != 1
            || ![string is entier -strict [dict get $options -maxlen]]} {
        return -code error "wrong args: should be \"tavo::base64 ?-maxlen n?\""
    }
    set id [incr base64::next]
    upvar #0 ::tavo::base64::s$id s
    array set s [list maxlen [dict get $options -maxlen] users 0]
    list ::tavo::base64::Op $id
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
            incr s(users)
        }
        create/read {
            set s(rpart) ""
            incr s(users)
        }
        write {
            # Whole groups of three bytes now; the rest waits for more.
            append s(wpart) $data
            set n [expr {[string length $s(wpart)] / 3 * 3}]
            set text [binary encode base64 [string range $s(wpart) 0 $n-1]]
            set s(wpart) [string range $s(wpart) $n end]
            return [Wrap $id $text]
        }
        flush/write {
            set text [Wrap $id [binary encode base64 $s(wpart)]]
            set s(wpart) ""
            set s(column) 0
            return $text
        }
        read {
            append s(rpart) [string map {" " "" "\t" "" "\n" "" "\r" ""} $data]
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
            if {[incr s(users) -1] == 0} {
                unset s
            }
        }
    }
    return
}

# Breaks text into lines of s(maxlen) characters, continuing the line that
# the previous call left open.
proc ::tavo::base64::Wrap {id text} {
    upvar #0 ::tavo::base64::s$id s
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
