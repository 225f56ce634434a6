# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# digest.tcl: keeps a message digest (MD5, SHA-1 or SHA-256) of each
# direction and passes every byte unchanged.
#
#   package require tavo::digest
#   transform $chan -command [tavo::digest ?-algorithm a? \
#           ?-write-variable varName? ?-read-variable varName?]
#
# a is md5, sha1 or sha256 (the default). The digests come from tcllib's
# packages md5 (version 2), sha1 (version 2) and sha256, which must be
# installed: the constructor fails, naming the package, when one is not.
# Each variable is global unless its name is namespace-qualified, and
# holds the digest in lower-case hexadecimal once its direction has ended:
# the write side's when the channel is closed or unstacked, the read
# side's at end of file (or at the close, if the input did not end). Until
# then it holds the empty string. The digest covers the bytes in the order
# they pass through this layer, across seeks. A direction without a
# variable is not digested.
#
#   transform $chan -command [tavo::digest -write-variable sum]
#   puts -nonewline $chan $data; close $chan
#   # $sum is the SHA-256 of $data

package require Tcl 8.6-
package require Tavo 1.0
package require tavo::support 1.0
package provide tavo::digest [package present Tavo]

namespace eval ::tavo::digest {
    # Per algorithm: the package, and its init, update and final commands.
    variable algorithms {
        md5    {{md5 2} md5::MD5Init md5::MD5Update md5::MD5Final}
        sha1   {{sha1 2} sha1::SHA1Init sha1::SHA1Update sha1::SHA1Final}
        sha256 {{sha256} sha2::SHA256Init sha2::SHA256Update sha2::SHA256Final}
    }
}

proc ::tavo::digest {args} {
    variable digest::algorithms
    set usage "tavo::digest ?-algorithm md5|sha1|sha256?\
            ?-write-variable varName? ?-read-variable varName?"
    set options [tavo::support::options $usage \
            {-algorithm sha256 -write-variable {} -read-variable {}} $args]
    set algorithm [tcl::prefix match -message algorithm [dict keys $algorithms] \
            [dict get $options -algorithm]]
    set engine [dict get $algorithms $algorithm]
    set package [lindex $engine 0]
    if {[catch {package require {*}$package}]} {
        return -code error "tavo::digest: -algorithm $algorithm needs the package\
                \"[lindex $package 0]\" (tcllib), which is not installed"
    }
    list ::tavo::digest::Op [tavo::support::instance ::tavo::digest [list \
            engine [lrange $engine 1 end] \
            write,var [tavo::support::globalName [dict get $options -write-variable]] \
            read,var [tavo::support::globalName [dict get $options -read-variable]]]]
}

proc ::tavo::digest::Op {id op data} {
    upvar #0 ::tavo::digest::s$id s
    switch -- $op {
        query/maxRead {
            return -1
        }
        create/write - create/read {
            set direction [lindex [split $op /] 1]
            if {$s($direction,var) ne ""} {
                set $s($direction,var) ""
                set s($direction,token) [{*}[lindex $s(engine) 0]]
            }
            tavo::support::use ::tavo::digest $id
        }
        write - read {
            if {[info exists s($op,token)]} {
                {*}[lindex $s(engine) 1] $s($op,token) $data
            }
            return $data
        }
        flush/read {
            Finish $id read
        }
        delete/write - delete/read {
            Finish $id [lindex [split $op /] 1]
            tavo::support::release ::tavo::digest $id
        }
    }
    return
}

# Ends the digest of a direction, once, and hands it to the caller.
proc ::tavo::digest::Finish {id direction} {
    upvar #0 ::tavo::digest::s$id s
    if {![info exists s($direction,token)]} {
        return
    }
    set sum [{*}[lindex $s(engine) 2] $s($direction,token)]
    unset s($direction,token)
    set $s($direction,var) [binary encode hex $sum]
}
