# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# rot13.tcl: the classic: letters are rotated by 13 places, both ways, so
# the same transformation encodes and decodes. It keeps no state.
#
#   package require tavo::rot13
#   transform $chan -command tavo::rot13

package require Tcl 8.6-
package require Tavo 1.0
package provide tavo::rot13 [package present Tavo]

namespace eval ::tavo::rot13 {
    variable map {}
    foreach from {A a} {
        scan $from %c base
        for {set i 0} {$i < 26} {incr i} {
            lappend map [format %c [expr {$base + $i}]] \
                    [format %c [expr {$base + ($i + 13) % 26}]]
        }
    }
    unset from base i
}

proc ::tavo::rot13 {op data} {
    switch -- $op {
        query/maxRead {
            # Blocks of any size decode alike: read as much as the channel wants.
            return -1
        }
        write - read {
            return [string map $::tavo::rot13::map $data]
        }
    }
    return
}
