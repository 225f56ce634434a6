# identity.tcl: passes every byte unchanged, both ways. A layer that does
# nothing, for measuring what a layer costs or holding a place in a stack.
#
#   package require tavo::identity
#   transform $chan -command tavo::identity

package require Tavo 1.0
package provide tavo::identity 1.0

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
