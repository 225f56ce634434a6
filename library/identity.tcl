# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# identity.tcl: passes every byte unchanged, both ways. A layer that does
# nothing, for measuring what a layer costs or holding a place in a stack.
#
#   package require tavo::identity
#   transform $chan -command tavo::identity

package require Tcl 8.6-
package require Tavo 1.0
package provide tavo::identity [package present Tavo]

namespace eval ::tavo {}

proc ::tavo::identity {op data} {
    switch -- $op {
        query/maxRead {
            return -1
        }
        write - read {
            return $data
        }
    }
    return
}
