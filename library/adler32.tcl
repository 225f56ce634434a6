# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# adler32.tcl: a tap that keeps the running adler32 checksum of each direction
# where the caller can read it, and passes every byte unchanged.
#
#   package require tavo::adler32
#   transform $chan -command [tavo::adler32 -write-variable out -read-variable in]
#   ... after some I/O: $out is [zlib adler32] of everything written so far,
#       $in that of everything read
#
# Each variable is global unless its name is namespace-qualified, and is
# set to 1 (the checksum of no bytes) when the transformation is
# stacked; a direction without a variable is not summed. The sum covers
# the bytes in the order they pass through this layer, across seeks.

package require Tcl 8.6-
package require Tavo 1.0
package require tavo::support 1.0
package provide tavo::adler32 [package present Tavo]

proc ::tavo::adler32 {args} {
    tavo::support::checksum adler32 \
            "tavo::adler32 ?-read-variable varName? ?-write-variable varName?" $args
}
