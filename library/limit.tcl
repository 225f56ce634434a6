# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# limit.tcl: ends the input after n bytes, as if the channel ended there.
#
#   package require tavo::limit
#   transform $chan -command [tavo::limit 1024]
#   set head [read $chan]     ;# at most 1024 bytes, then end of file
#   unstack $chan             ;# the rest is still there to be read
#
# It never reads past the limit from the channel below (the limit is the
# transformation's read limit), so after [unstack] reading goes on right
# after the n bytes. A seek starts the count anew. Output passes unchanged.
# Each call of tavo::limit makes an independent instance.

package require Tcl 8.6-
package require Tavo 1.0
package require tavo::support 1.0
package provide tavo::limit [package present Tavo]

namespace eval ::tavo::limit {
    variable next 0
}

proc ::tavo::limit {n} {
    tavo::support::integer "byte count" $n 0
    set id [incr limit::next]
    upvar #0 ::tavo::limit::s$id s
    array set s [list limit $n seen 0 users 0]
    list ::tavo::limit::Op $id
}

proc ::tavo::limit::Op {id op data} {
    upvar #0 ::tavo::limit::s$id s
    switch -- $op {
        create/write - create/read {
            incr s(users)
        }
        query/maxRead {
            return [expr {$s(limit) - $s(seen)}]
        }
        read {
            incr s(seen) [string length $data]
            return $data
        }
        write {
            return $data
        }
        clear_read {
            set s(seen) 0
        }
        delete/write - delete/read {
            if {[incr s(users) -1] == 0} {
                unset s
            }
        }
    }
    return
}
