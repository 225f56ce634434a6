# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# chunked.tcl: the chunked transfer coding of HTTP/1.1 (RFC 9112, 7.1).
# What is written to the channel goes out as chunks, what is read from it
# is decoded from them.
#
#   package require tavo::chunked
#   transform $sock -command [tavo::chunked ?-limit n?]
#   puts -nonewline $sock $body   ;# each block passed down is one chunk
#   unstack $sock                 ;# or close: the last chunk ends the body
#
#   transform $sock -command [tavo::chunked]
#   set body [read $sock]         ;# the decoded body, then end of file
#   unstack $sock                 ;# what follows the body is still there
#
# Writing: each non-empty block that the channel passes down becomes one
# chunk, its size in lower-case hexadecimal; an empty block writes nothing.
# The close or unstack writes the last chunk, "0\r\n\r\n", and so does a
# seek, after which writing starts a new body. An instance that has read
# and not written, such as a client's on the socket it reads a response
# from, writes no last chunk, so that unstacking it leaves the connection
# as it was; one that has done neither ends an empty body, even when that
# is a seek before the first read (which thus writes 5 bytes).
#
# Reading: chunk extensions and the trailer section are skipped. Reading
# ends, as at end of file, right after the trailer section, and never
# reads past it from the channel below: after unstack, the next response
# of a keep-alive connection is still there. Every line must end in CRLF;
# a bare LF or CR is an error, so that no other reader of the same bytes
# can find the body ending elsewhere. A malformed chunk, a size line or a
# trailer section longer than n bytes with its CRLFs (8192 unless -limit
# says otherwise), or input that ends before the body does, makes the
# read fail with an error "chunked: ..." and the error code
# {TAVO CHUNKED}; a close or unstack before the end of the body is no
# error. A seek starts decoding anew. Each call of tavo::chunked makes an
# independent instance, whose state goes when the channel is closed.

package require Tcl 8.6-
package require Tavo 1.0
package require tavo::support 1.0
package provide tavo::chunked [package present Tavo]

namespace eval ::tavo::chunked {
    # A size line without its CRLF: hexadecimal digits, then extensions
    # ";name" or ";name=value", the value a token or a quoted string, with
    # optional white space around ";" and "=".
    variable sizeLine [string map {
        TOKEN {[-!#$%&'*+.^_`|~0-9A-Za-z]+}
        QUOTED {"(?:[\t !#-\[\]-~\x80-\xff]|\\[\t -~\x80-\xff])*"}
        OWS {[ \t]*}
    } {^([0-9A-Fa-f]+)(?:OWS;OWSTOKEN(?:OWS=OWS(?:TOKEN|QUOTED))?)*$}]
    # A trailer field is skipped, but a line that is no field at all means
    # that the framing is lost.
    variable fieldLine {^[-!#$%&'*+.^_`|~0-9A-Za-z]+:}
}

proc ::tavo::chunked {args} {
    set usage "tavo::chunked ?-limit n?"
    set limit [dict get [tavo::support::options $usage {-limit 8192} $args] -limit]
    tavo::support::integer limit $limit 1
    set id [tavo::support::instance ::tavo::chunked [list limit $limit body fresh asked 0]]
    upvar #0 ::tavo::chunked::s$id s
    chunked::Reset s
    list ::tavo::chunked::Op $id
}

proc ::tavo::chunked::Op {id op data} {
    upvar #0 ::tavo::chunked::s$id s
    switch -- $op {
        create/write - create/read {
            tavo::support::use ::tavo::chunked $id
        }
        write {
            if {[string length $data] == 0} {
                # An empty chunk would end the body.
                return
            }
            set s(body) open
            # A byte array, as the block is: a string would be converted back.
            return [binary format a*a*a* [format "%x\r\n" [string length $data]] $data \r\n]
        }
        flush/write {
            set s(asked) 0
            if {$s(body) eq "done"} {
                return
            }
            set s(body) done
            return 0\r\n\r\n
        }
        query/maxRead {
            if {$s(body) eq "fresh"} {
                # A reader, with no body of its own to end.
                set s(body) done
            }
            set max [MaxRead s]
            set s(asked) [expr {$max != 0}]
            return $max
        }
        read {
            set s(asked) 0
            return [Decode s $data]
        }
        flush/read {
            EndOfInput s
        }
        clear_read {
            Reset s
        }
        delete/write - delete/read {
            tavo::support::release ::tavo::chunked $id
        }
    }
    return
}

# The decoder's state: the part of the body that comes next (size, data,
# crlf, trailer), and at last done, or failed once it raised an error,
# which error keeps; asked tells whether the last call allowed a read from
# below.
proc ::tavo::chunked::Reset {sVar} {
    upvar 1 $sVar s
    array set s {state size line "" left 0 trailer 0 asked 0 error {}}
}

# How much may be read from below without passing the end of the body:
# the fewest bytes that can end the current element, and after chunk data
# its CRLF and the shortest size line ("0\r\n") as well, so that small
# chunks take one read each rather than three.
proc ::tavo::chunked::MaxRead {sVar} {
    upvar 1 $sVar s
    switch -- $s(state) {
        size {
            # A size line holds at least one digit.
            return [LineRest $s(line) 3]
        }
        data {
            # The channel never asks for more than its buffer holds. (Tcl
            # 9.0.1's min() corrupts the heap when its first argument is
            # a sum that makes a bignum: compare instead.)
            return [expr {$s(left) < 0x7fffffff - 5 ? $s(left) + 5 : 0x7fffffff}]
        }
        crlf {
            return [expr {5 - [string length $s(line)]}]
        }
        trailer {
            return [LineRest $s(line) 2]
        }
        failed {
            # Any read, so that it fails again.
            return 1
        }
    }
    return 0
}

# The fewest bytes that can end a line begun with part.
proc ::tavo::chunked::LineRest {part shortest} {
    if {$part eq ""} {
        return $shortest
    }
    expr {[string index $part end] eq "\r" ? 1 : 2}
}

# Decodes a block. An error after some data fails the next read instead,
# so that the data before it is not lost with it.
proc ::tavo::chunked::Decode {sVar data} {
    upvar 1 $sVar s
    tavo::support::raise s
    set out ""
    set at 0
    try {
        while {$at < [string length $data]} {
            switch -- $s(state) {
                size    { set at [SizeLine s $data $at] }
                data    { set at [Data s $data $at out] }
                crlf    { set at [DataEnd s $data $at] }
                trailer { set at [TrailerLine s $data $at] }
                default { break }
            }
        }
    } trap {TAVO CHUNKED} {message options} {
        set s(state) failed
        set s(error) [list $message [dict get $options -errorcode]]
        if {$out eq ""} {
            tavo::support::raise s
        }
    }
    return $out
}

proc ::tavo::chunked::SizeLine {sVar data at} {
    upvar 1 $sVar s
    variable sizeLine
    set at [TakeLine s $data $at $s(limit) "chunk size line"]
    if {[WholeLine s line]} {
        if {![regexp $sizeLine $line -> digits]} {
            Fail "invalid chunk size line \"[Show $line]\""
        }
        set size [scan $digits %llx]
        if {$size == 0} {
            set s(state) trailer
        } else {
            set s(state) data
            set s(left) $size
        }
    }
    return $at
}

proc ::tavo::chunked::Data {sVar data at outVar} {
    upvar 1 $sVar s $outVar out
    set n [expr {min($s(left), [string length $data] - $at)}]
    append out [string range $data $at [expr {$at + $n - 1}]]
    set s(left) [expr {$s(left) - $n}]
    if {$s(left) == 0} {
        set s(state) crlf
    }
    expr {$at + $n}
}

proc ::tavo::chunked::DataEnd {sVar data at} {
    upvar 1 $sVar s
    set n [expr {min(2 - [string length $s(line)], [string length $data] - $at)}]
    append s(line) [string range $data $at [expr {$at + $n - 1}]]
    if {[string first $s(line) \r\n] != 0} {
        Fail "missing CRLF after chunk data"
    }
    if {$s(line) eq "\r\n"} {
        set s(line) ""
        set s(state) size
    }
    expr {$at + $n}
}

proc ::tavo::chunked::TrailerLine {sVar data at} {
    upvar 1 $sVar s
    variable fieldLine
    set at [TakeLine s $data $at [expr {$s(limit) - $s(trailer)}] "trailer section"]
    if {[WholeLine s line]} {
        incr s(trailer) [expr {[string length $line] + 2}]
        if {$line eq ""} {
            set s(state) done
        } elseif {![regexp $fieldLine $line]} {
            Fail "invalid trailer field \"[Show $line]\""
        }
    }
    return $at
}

# Adds the bytes from at up to the next LF to s(line), which must not
# grow beyond room bytes; returns the index after them.
proc ::tavo::chunked::TakeLine {sVar data at room what} {
    upvar 1 $sVar s
    set lf [string first \n $data $at]
    set stop [expr {$lf < 0 ? [string length $data] : $lf + 1}]
    if {[string length $s(line)] + $stop - $at > $room} {
        Fail "$what longer than $s(limit) bytes"
    }
    append s(line) [string range $data $at [expr {$stop - 1}]]
    return $stop
}

# Whether s(line) holds a whole line; if so, moves it to lineVar without
# its CRLF.
proc ::tavo::chunked::WholeLine {sVar lineVar} {
    upvar 1 $sVar s $lineVar line
    if {[string index $s(line) end] ne "\n"} {
        return 0
    }
    if {[string index $s(line) end-1] ne "\r"} {
        Fail "line ends in LF without CR"
    }
    set line [string range $s(line) 0 end-2]
    set s(line) ""
    if {[string first \r $line] >= 0} {
        Fail "CR without LF inside a line"
    }
    return 1
}

# End of file below, or a close or unstack. At end of file flush/read
# comes right after a query/maxRead that allowed a read; a close sends
# flush/write first or follows the last read, so that a reader may stop
# early without an error. (A close right after a non-blocking read that
# found nothing, on a channel open for reading only, passes for end of
# file.) Before the first read there was no body; an error is raised
# again.
proc ::tavo::chunked::EndOfInput {sVar} {
    upvar 1 $sVar s
    if {!$s(asked) || $s(state) eq "done"} {
        return
    }
    tavo::support::raise s
    if {$s(state) eq "trailer"} {
        set where "in the trailer section"
    } else {
        set where "before the last chunk"
    }
    set s(state) failed
    set s(error) [list "chunked: input ended $where" {TAVO CHUNKED}]
    tavo::support::raise s
}

proc ::tavo::chunked::Fail {message} {
    return -code error -errorcode {TAVO CHUNKED} "chunked: $message"
}

# Outside input shown in a message, cut short.
proc ::tavo::chunked::Show {text} {
    if {[string length $text] > 40} {
        return [string range $text 0 36]...
    }
    return $text
}
