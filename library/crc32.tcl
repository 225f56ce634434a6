# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# crc32.tcl: a tap that keeps the running crc32 checksum of each direction
# where the caller can read it, and passes every byte unchanged.
#
#   package require tavo::crc32
#   transform $chan -command [tavo::crc32 -write-variable out -read-variable in]
#   ... after some I/O: $out is [zlib crc32] of everything written so far,
#       $in that of everything read
#
# Each variable is global unless its name is namespace-qualified, and is
# set to 0 (the checksum of no bytes) when the transformation is
# stacked; a direction without a variable is not summed. The sum covers
# the bytes in the order they pass through this layer, across seeks.

package require Tcl 8.6-
package require Tavo 1.0
package require tavo::support 1.0
package provide tavo::crc32 [package present Tavo]

proc ::tavo::crc32 {args} {
    tavo::support::checksum crc32 \
            "tavo::crc32 ?-read-variable varName? ?-write-variable varName?" $args
}
