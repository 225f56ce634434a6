# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# support.tcl: what the ready-made transformations share: the state of an
# instance, option words, line breaking and the checksum taps. Nothing
# here is a transformation of its own.

package require Tcl 8.6-
package require Tavo 1.0
package provide tavo::support [package present Tavo]

namespace eval ::tavo::support {
    variable next 0
}

# Makes the state of a new instance of a transformation in namespace ns:
# the array ${ns}::s$id, holding the given pairs. Returns the id. Each
# direction counts itself in with [use] at its create call and out with
# [release] at its delete call; the last one out unsets the array.
proc ::tavo::support::instance {ns pairs} {
    variable next
    set id [incr next]
    upvar #0 ${ns}::s$id s
    array set s $pairs
    set s(users) 0
    return $id
}

proc ::tavo::support::use {ns id} {
    upvar #0 ${ns}::s$id s
    incr s(users)
}

proc ::tavo::support::release {ns id} {
    upvar #0 ${ns}::s$id s
    if {[incr s(users) -1] == 0} {
        unset s
    }
}

# The option words of a constructor as a dict: defaults holds every option
# with its default; an unknown option or a missing value is an error that
# shows usage.
proc ::tavo::support::options {usage defaults words} {
    if {[llength $words] % 2 == 0} {
        set options [dict merge $defaults $words]
        if {[dict size $options] == [dict size $defaults]} {
            return $options
        }
    }
    usage $usage
}

proc ::tavo::support::usage {usage} {
    return -code error "wrong args: should be \"$usage\""
}

# A variable name as the transformation's callbacks see it: at global
# level, so a relative name is a global one.
proc ::tavo::support::globalName {name} {
    if {$name eq "" || [string match ::* $name]} {
        return $name
    }
    return ::$name
}

# Breaks text into lines of at most max characters joined by "\n",
# continuing the line whose length is in the variable columnVar; max 0 or
# less means one long line.
proc ::tavo::support::wrap {columnVar max text} {
    upvar 1 $columnVar column
    if {$max <= 0} {
        return $text
    }
    set out ""
    set length [string length $text]
    for {set i 0} {$i < $length} {incr i $take} {
        if {$column == $max} {
            append out \n
            set column 0
        }
        set take [expr {min($max - $column, $length - $i)}]
        append out [string range $text $i [expr {$i + $take - 1}]]
        incr column $take
    }
    return $out
}

# Text without the white space that encoded input may hold between lines.
proc ::tavo::support::dropSpace {text} {
    string map {" " "" "\t" "" "\n" "" "\r" ""} $text
}

# A tap that keeps the running [zlib $kind] checksum (crc32 or adler32) of
# each direction in a variable and passes the bytes unchanged.
proc ::tavo::support::checksum {kind usage words} {
    set options [options $usage {-read-variable {} -write-variable {}} $words]
    list ::tavo::support::ChecksumOp $kind \
            [globalName [dict get $options -write-variable]] \
            [globalName [dict get $options -read-variable]]
}

proc ::tavo::support::ChecksumOp {kind writeVar readVar op data} {
    switch -- $op {
        query/maxRead {
            # Blocks of any size sum alike: read as much as the channel wants.
            return -1
        }
        create/write - create/read {
            set var [expr {$op eq "create/write" ? $writeVar : $readVar}]
            if {$var ne ""} {
                set $var [zlib $kind ""]
            }
        }
        write - read {
            set var [expr {$op eq "write" ? $writeVar : $readVar}]
            if {$var ne ""} {
                set $var [zlib $kind $data [set $var]]
            }
            return $data
        }
    }
    return
}
