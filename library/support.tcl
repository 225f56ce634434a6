# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# support.tcl: what the ready-made transformations share: the state of an
# instance, option words, line breaking and the checksum taps. Nothing
# here is a transformation of its own.

package require Tcl 8.6-
package require Tavo 1.0
package provide tavo::support [package present Tavo]

namespace eval ::tavo::support {
    variable next 0
    # What decodes text of whole groups without white space, failing on
    # any other character: for hex digits [binary format H*] checks them as
    # strictly as [binary decode hex -strict] and takes less time.
    variable wholeDecoders {
        base64 {binary decode base64 -strict}
        hex    {binary format H*}
    }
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
# with its default. An option may be abbreviated; an unknown one is an
# error that lists the options, a missing value one that shows usage.
proc ::tavo::support::options {usage defaults words} {
    if {[llength $words] % 2} {
        usage $usage
    }
    set options $defaults
    foreach {option value} $words {
        dict set options [tcl::prefix match -message option [dict keys $defaults] $option] $value
    }
    return $options
}

proc ::tavo::support::usage {usage} {
    return -code error -errorcode {TCL WRONGARGS} "wrong # args: should be \"$usage\""
}

# value, checked to be an integer of at least min (any integer when min
# is empty); what names it in the message.
proc ::tavo::support::integer {what value {min ""}} {
    if {[string is entier -strict $value] && ($min eq "" || $value >= $min)} {
        return $value
    }
    set allowed [expr {$min eq "" ? "integer" : "integer >= $min"}]
    return -code error -errorcode {TCL VALUE NUMBER} "bad $what \"$value\": must be $allowed"
}

# A channel that a transformation will use in direction (input or
# output), checked at construction so that no byte is lost to a bad name
# later: the host's messages.
proc ::tavo::support::channel {chan direction} {
    if {$chan ni [chan names]} {
        return -code error -errorcode [list TCL LOOKUP CHANNEL $chan] \
                "can not find channel named \"$chan\""
    }
    if {[chan pending $direction $chan] < 0} {
        set way [expr {$direction eq "input" ? "reading" : "writing"}]
        return -code error "channel \"$chan\" wasn't opened for $way"
    }
    return $chan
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

# --- the read side of a text encoding (base64, hex) ---------------------------
#
# The instance's array keeps: rpart, the characters of a group not yet
# complete (white space dropped); rat, their offsets in the input; offset,
# that of the block being read; asked, whether a read from below was
# allowed since the last block (so flush/read means end of file); error,
# the failure that ends the stream, raised again by every later read.

proc ::tavo::support::textStart {sVar} {
    upvar 1 $sVar s
    array set s {rpart "" rat {} offset 0 asked 0 error {}}
}

# query/maxRead: blocks of any size decode alike.
proc ::tavo::support::textQuery {sVar} {
    upvar 1 $sVar s
    set s(asked) 1
    return -1
}

# Decodes a block read with [binary decode $format -strict] in groups of
# size characters (4 or 2), whose characters match the class chars;
# returns the bytes of the whole groups, the rest waits.
proc ::tavo::support::textRead {sVar format size chars data} {
    upvar 1 $sVar s
    set s(asked) 0
    raise s
    # Copies of a large block cost as much as decoding it: none where
    # nothing waits and the block holds whole groups. (Lengths are taken
    # while the block is a pure byte array, before decoding gives it a
    # string.)
    set text $data
    if {$s(rpart) ne ""} {
        set text $s(rpart)$data
    }
    set dataLength [string length $data]
    set length [string length $text]
    set n [expr {$length / $size * $size}]
    set whole $text
    if {$n < $length} {
        set whole [string range $text 0 $n-1]
    }
    # Most blocks hold no white space, and padding only at their end: then
    # one call decodes them.
    variable wholeDecoders
    if {[catch {{*}[dict get $wholeDecoders $format] $whole} out]} {
        set text $s(rpart)[dropSpace $data]
        set length [string length $text]
        set n [expr {$length / $size * $size}]
        set out [TextGroups s $format $data $text $n]
    }
    set tail ""
    if {$n < $length} {
        set tail [dropSpace [string range $text $n end]]
    }
    if {[regexp -indices "\[^$chars\]" $tail at]} {
        set j [lindex $at 0]
        TextInvalid s $format $data [string index $tail $j] [expr {$n + $j}]
    }
    set s(rat) [TextTailOffsets s $data [string length $tail]]
    set s(rpart) $tail
    incr s(offset) $dataLength
    return $out
}

# flush/read: at end of file a group cut short fails, except base64's last
# group without its padding; at a close, what waits is dropped.
proc ::tavo::support::textEnd {sVar format} {
    upvar 1 $sVar s
    set atEnd $s(asked)
    set s(asked) 0
    if {!$atEnd} {
        set s(rpart) ""
        return
    }
    raise s
    set tail $s(rpart)
    set s(rpart) ""
    if {$tail eq ""} {
        return
    }
    if {$format eq "base64" && [string length $tail] > 1 && [string first = $tail] < 0} {
        return [binary decode base64 -strict $tail]
    }
    fail s [list TAVO [string toupper $format] TRUNCATED] \
            "$format: the input ends inside a group at offset [lindex $s(rat) 0]"
}

# Whole groups of text up to n, which may hold padding inside (output
# written before a seek is padded there): decoded up to each padded group
# in turn, so the time stays linear.
proc ::tavo::support::TextGroups {sVar format data text n} {
    upvar 1 $sVar s
    set out ""
    for {set start 0} {$start < $n} {set start $end} {
        set pad [string first = $text $start]
        set end [expr {$pad < 0 || $pad >= $n ? $n : ($pad / 4 + 1) * 4}]
        if {[catch {binary decode $format -strict [string range $text $start $end-1]} piece]} {
            set at 0
            regexp {at position (\d+)} $piece -> at
            set k [expr {$start + $at}]
            TextInvalid s $format $data [string index $text $k] $k
        }
        append out $piece
    }
    return $out
}

# Fails on char, character k of the text (the waiting characters, then
# data without its white space), naming its offset in the input.
proc ::tavo::support::TextInvalid {sVar format data char k} {
    upvar 1 $sVar s
    if {![regexp {^[!-~]$} $char]} {
        set char [format \\x%02x [scan $char %c]]
    }
    set waiting [llength $s(rat)]
    if {$k < $waiting} {
        set at [lindex $s(rat) $k]
    } else {
        # Each run of white space before the character moves it on.
        set at [expr {$k - $waiting}]
        foreach run [regexp -all -indices -inline {[ \t\n\r]+} $data] {
            lassign $run first last
            if {$first > $at} {
                break
            }
            incr at [expr {$last - $first + 1}]
        }
        incr at $s(offset)
    }
    fail s [list TAVO [string toupper $format] INVALID] "$format: invalid character \"$char\" at offset $at"
}

# The input offsets of the last m characters that are not white space, in
# the waiting ones and then in data.
proc ::tavo::support::TextTailOffsets {sVar data m} {
    upvar 1 $sVar s
    set offsets {}
    for {set i [string length $data]} {[llength $offsets] < $m && [incr i -1] >= 0} {} {
        if {[string index $data $i] ni {" " "\t" "\n" "\r"}} {
            set offsets [linsert $offsets 0 [expr {$s(offset) + $i}]]
        }
    }
    set more [expr {$m - [llength $offsets]}]
    if {$more > 0} {
        set offsets [concat [lrange $s(rat) end-[expr {$more - 1}] end] $offsets]
    }
    return $offsets
}

# Fails a decoder's stream with a message and an error code, for this read
# and every later one: s(error) keeps the failure, which [raise] raises
# again.
proc ::tavo::support::fail {sVar code message} {
    upvar 1 $sVar s
    set s(error) [list $message $code]
    raise s
}

proc ::tavo::support::raise {sVar} {
    upvar 1 $sVar s
    if {[llength $s(error)]} {
        return -code error -errorcode [lindex $s(error) 1] [lindex $s(error) 0]
    }
}
