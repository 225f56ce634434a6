# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# rot.tcl: a Caesar cipher. Written letters are rotated forward by the key,
# read letters back by it, so a file written through the layer reads back
# as it was written; everything that is not an ASCII letter passes
# unchanged. It keeps no state.
#
#   package require tavo::rot
#   transform $chan -command [tavo::rot ?-key n?]
#
# n is any integer, taken modulo 26; the default 13 is rot13, which is its
# own inverse (tavo::rot13 is the same transformation).

package require Tcl 8.6-
package require Tavo 1.0
package require tavo::support 1.0
package provide tavo::rot [package present Tavo]

namespace eval ::tavo::rot {
    variable maps  ;# string map lists by rotation, made when first needed
}

proc ::tavo::rot {args} {
    set options [tavo::support::options "tavo::rot ?-key n?" {-key 13} $args]
    set key [expr {[tavo::support::integer key [dict get $options -key]] % 26}]
    list ::tavo::rot::Op [rot::Map $key] [rot::Map [expr {(26 - $key) % 26}]]
}

proc ::tavo::rot::Map {by} {
    variable maps
    if {![info exists maps($by)]} {
        set map {}
        foreach from {A a} {
            scan $from %c base
            for {set i 0} {$i < 26} {incr i} {
                lappend map [format %c [expr {$base + $i}]] \
                        [format %c [expr {$base + ($i + $by) % 26}]]
            }
        }
        set maps($by) $map
    }
    return $maps($by)
}

proc ::tavo::rot::Op {forward back op data} {
    switch -- $op {
        query/maxRead {
            # Blocks of any size decode alike: read as much as the channel wants.
            return -1
        }
        write {
            return [string map $forward $data]
        }
        read {
            return [string map $back $data]
        }
    }
    return
}
