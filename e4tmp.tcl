load [lindex $argv 0] Tavo
source /src/tests/helpers.tcl
proc wrapPush {op chan args} {
    switch -- $op {
        initialize {return {initialize finalize write}}
        write {return <[lindex $args 0]>}
    }
    return
}
set chan [th::sink {!$blocking}]
fconfigure $chan -translation binary -blocking 0 -buffersize 1000000
transform $chan -command th::identity
puts -nonewline $chan [string repeat a 10]
puts stderr "-- flush"
flush $chan
puts stderr "-- push"
chan push $chan wrapPush
puts stderr "-- write"
puts -nonewline $chan [string repeat b 5]
puts stderr "-- blocking"
fconfigure $chan -blocking 1
puts stderr "-- close"
close $chan
puts [join $::th::sunk ""]
