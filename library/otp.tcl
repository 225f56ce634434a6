# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# otp.tcl: a one-time pad. Every byte written is combined (exclusive or)
# with the next byte of the write key, every byte read with the next byte
# of the read key; each key is read from a channel as it is needed.
#
#   package require tavo::otp
#   set key [open pad.bin rb]
#   transform $chan -command [tavo::otp -write-key $key]
#
# A key channel must be open for reading (the constructor fails
# otherwise), should be binary ([open ... rb], or -translation binary)
# and stays open; close it after the transformed channel. Give the same
# pad (at the same place) to the side that decodes. A key is used up in
# the order the bytes pass, across seeks: seeking the channel does not
# rewind the key. When a key channel has no more bytes, the write or read
# fails ("otp: the write key ran out" or "... read key ..."); a direction
# without a key fails its first byte, so that nothing passes unencrypted.
# The pad is only as secret as the key channel: a key must be truly
# random, as long as the data, and never used twice.

package require Tcl 8.6-
package require Tavo 1.0
package require tavo::support 1.0
package provide tavo::otp [package present Tavo]

namespace eval ::tavo::otp {}

proc ::tavo::otp {args} {
    set options [tavo::support::options \
            "tavo::otp ?-write-key channel? ?-read-key channel?" \
            {-write-key {} -read-key {}} $args]
    dict for {option key} $options {
        if {$key ne ""} {
            tavo::support::channel $key input
        }
    }
    list ::tavo::otp::Op [dict get $options -write-key] [dict get $options -read-key]
}

proc ::tavo::otp::Op {writeKey readKey op data} {
    switch -- $op {
        query/maxRead {
            # The pad is used byte by byte: read as much as the channel wants.
            return -1
        }
        write {
            return [Apply write $writeKey $data]
        }
        read {
            return [Apply read $readKey $data]
        }
    }
    return
}

proc ::tavo::otp::Apply {direction keyChannel data} {
    set n [string length $data]
    if {$n == 0} {
        return
    }
    if {$keyChannel eq ""} {
        return -code error "otp: no key to $direction with"
    }
    set key [read $keyChannel $n]
    if {[string length $key] < $n} {
        return -code error "otp: the $direction key ran out"
    }
    Xor $data $key
}

# data ^ key, byte for byte; both are as long. Eight bytes at a time
# where it can.
proc ::tavo::otp::Xor {data key} {
    set whole [expr {[string length $data] / 8 * 8}]
    binary scan $data w[expr {$whole / 8}]cu* a atail
    binary scan $key w[expr {$whole / 8}]cu* b btail
    binary format w*cu* [lmap x $a y $b {expr {$x ^ $y}}] \
            [lmap x $atail y $btail {expr {$x ^ $y}}]
}
