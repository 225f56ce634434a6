# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# observer.tcl: copies every byte that passes to another channel, and
# passes it on unchanged: a tap for debugging a protocol.
#
#   package require tavo::observer
#   set log [open traffic.log wb]
#   transform $chan -command [tavo::observer $log ?directions?]
#
# directions is a list of "write" and "read" (both by default): the copied
# bytes are those written through this layer and those read through it, in
# the order in which they pass. The log channel must be open for writing
# (the constructor fails otherwise) and stays open; close it after the
# observed channel. It must not be the observed channel itself.

package require Tcl 8.6-
package require Tavo 1.0
package require tavo::support 1.0
package provide tavo::observer [package present Tavo]

namespace eval ::tavo::observer {}

proc ::tavo::observer {logChannel {directions {write read}}} {
    set directions [lmap direction $directions {
        tcl::prefix match -message direction {write read} $direction
    }]
    tavo::support::channel $logChannel output
    list ::tavo::observer::Op $logChannel $directions
}

proc ::tavo::observer::Op {logChannel directions op data} {
    switch -- $op {
        query/maxRead {
            # Blocks of any size are copied alike: read as much as the channel wants.
            return -1
        }
        write - read {
            if {$op in $directions} {
                puts -nonewline $logChannel $data
            }
            return $data
        }
    }
    return
}
