# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# progress.tcl: reports how many bytes have passed each way, for a progress
# bar, and passes every byte unchanged.
#
#   package require tavo::progress
#   transform $chan -command [tavo::progress command ?-bytes n? ?-ms t?]
#
# command is a command prefix, called at global level with three more
# words: the direction (write or read), the count of bytes that have
# passed that way through this layer, and 1 for the last report of the
# direction or 0 before. A report comes after a block when at least n
# bytes have passed since the last report and at least t milliseconds have
# gone by (both 0 unless given: a report after every block). The last
# report of the write side comes when the channel is closed or unstacked
# (and before a seek: writing after it reports on, to another last report
# at the close), that of the read side at end of file, or at the close
# when the input did not end; a direction through which nothing passed has
# none. An error in the command makes the write, the read or the close
# fail. The count goes on across seeks.
#
#   # an fcopy that moves a bar
#   transform $in -command [tavo::progress {apply {{dir n last} {
#       puts -nonewline "\r$n bytes"; if {$last} {puts ""}}}} -ms 200]
#   fcopy $in $out -command done

package require Tcl 8.6-
package require Tavo 1.0
package require tavo::support 1.0
package provide tavo::progress [package present Tavo]

namespace eval ::tavo::progress {}

proc ::tavo::progress {command args} {
    set usage "tavo::progress command ?-bytes n? ?-ms t?"
    set options [tavo::support::options $usage {-bytes 0 -ms 0} $args]
    dict for {option value} $options {
        tavo::support::integer [string range $option 1 end] $value 0
    }
    list ::tavo::progress::Op [tavo::support::instance ::tavo::progress [list \
            command $command bytes [dict get $options -bytes] \
            ms [dict get $options -ms]]]
}

proc ::tavo::progress::Op {id op data} {
    upvar #0 ::tavo::progress::s$id s
    switch -- $op {
        query/maxRead {
            return -1
        }
        create/write - create/read {
            set direction [lindex [split $op /] 1]
            # Bytes passed, bytes and time of the last report, and the state:
            # idle until bytes pass, busy, then done after the last report.
            set s($direction) [list 0 0 [clock milliseconds] idle]
            tavo::support::use ::tavo::progress $id
        }
        write - read {
            Count $id $op [string length $data]
            return $data
        }
        flush/write {
            # Here, unlike at delete/write, an error of the report reaches
            # the close.
            Finish $id write
        }
        flush/read {
            Count $id read 0
            Finish $id read
        }
        delete/write - delete/read {
            set direction [lindex [split $op /] 1]
            # The report's error must not keep the state alive.
            try {
                Finish $id $direction
            } finally {
                tavo::support::release ::tavo::progress $id
            }
        }
    }
    return
}

proc ::tavo::progress::Count {id direction n} {
    upvar #0 ::tavo::progress::s$id s
    lassign $s($direction) count reported at state
    if {$n == 0 && $state ne "busy"} {
        # Nothing passed: no report, not even a last one.
        return
    }
    incr count $n
    set now [clock milliseconds]
    set due [expr {$n > 0 && $count - $reported >= $s(bytes) && $now - $at >= $s(ms)}]
    set s($direction) [list $count [expr {$due ? $count : $reported}] \
            [expr {$due ? $now : $at}] busy]
    if {$due} {
        uplevel #0 [linsert $s(command) end $direction $count 0]
    }
}

proc ::tavo::progress::Finish {id direction} {
    upvar #0 ::tavo::progress::s$id s
    lassign $s($direction) count reported at state
    if {$state ne "busy"} {
        return
    }
    lset s($direction) 3 done
    uplevel #0 [linsert $s(command) end $direction $count 1]
}
