# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# counter.tcl: counts the bytes that pass, and passes them unchanged.
#
#   package require tavo::counter
#   transform $chan -command [tavo::counter stats]
#   ... after some I/O: $stats(written) and $stats(read)
#
# The counts live in the global array (or namespace-qualified array) named
# by the argument, so they outlive the channel: stats(written) counts the
# bytes written through this layer, stats(read) the bytes read through it,
# both set to 0 when the transformation is stacked. Stacked under another
# transformation it counts that one's output, the bytes on the wire.

package require Tcl 8.6-
package require Tavo 1.0
package provide tavo::counter [package present Tavo]

namespace eval ::tavo::counter {}

proc ::tavo::counter {varName} {
    if {![string match ::* $varName]} {
        set varName ::$varName
    }
    list ::tavo::counter::Op $varName
}

proc ::tavo::counter::Op {varName op data} {
    upvar #0 $varName count
    switch -- $op {
        query/maxRead {
            # Blocks of any size count alike: read as much as the channel wants.
            return -1
        }
        create/write {
            set count(written) 0
        }
        create/read {
            set count(read) 0
        }
        write {
            incr count(written) [string length $data]
            return $data
        }
        read {
            incr count(read) [string length $data]
            return $data
        }
    }
    return
}
