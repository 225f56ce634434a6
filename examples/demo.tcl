# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# demo.tcl: a short tour of the ready-made transformations, the packages
# tavo::* installed beside the library. Run it with scripts/demo.sh, or with
#   TAVO_LIBRARY_DIR=build-demo tclsh8.6 examples/demo.tcl
if {[info exists env(TAVO_LIBRARY_DIR)]} {
    set auto_path [linsert $auto_path 0 $env(TAVO_LIBRARY_DIR)]
}
package require Tavo 1.0
foreach name {rot13 base64 zlib counter observer limit} {
    package require tavo::$name 1.0
}

proc slurp {name} {
    set f [open $name rb]
    set data [read $f]
    close $f
    return $data
}

close [file tempfile scratch tavo-demo]
set text "It was the best of times, it was the worst of times.\n"

puts "1. rot13 both ways"
set f [open $scratch w]
transform $f -command tavo::rot13
puts -nonewline $f $text
close $f
puts "   on disk:   [string trimright [slurp $scratch]]"
set f [open $scratch]
transform $f -command tavo::rot13
puts "   read back: [string trimright [read $f]]"
close $f

puts "2. zlib over base64: compressed, then written as base64 text"
set f [open $scratch wb]
transform $f -command [tavo::base64]
transform $f -command [tavo::zlib]
puts -nonewline $f [string repeat $text 100]
close $f
set encoded [slurp $scratch]
puts "   [string length [string repeat $text 100]] bytes became\
        [string length $encoded] characters of text:\
        [string range $encoded 0 39]..."
set f [open $scratch rb]
transform $f -command [tavo::base64]
transform $f -command [tavo::zlib]
puts "   read back equal: [expr {[read $f] eq [string repeat $text 100]}]"
close $f

puts "3. counters above and below gzip compression"
set f [open $scratch wb]
transform $f -command [tavo::counter onDisk]
transform $f -command [tavo::zlib -format gzip -level 9]
transform $f -command [tavo::counter plain]
for {set i 0} {$i < 1000} {incr i} {
    puts $f "record $i: [string repeat x [expr {$i % 50}]]"
}
close $f
set back [zlib gunzip [slurp $scratch]]
puts "   $plain(written) bytes written, $onDisk(written) bytes on disk;\
        zlib gunzip gives them back: [expr {[string length $back] == $plain(written)}]"

puts "4. an observer taps both directions of a pipe"
lassign [chan pipe] in out
set tap [file join [file dirname $scratch] tavo-demo-tap]
set log [open $tap wb]
transform $out -command [tavo::observer $log write]
transform $in -command [tavo::observer $log read]
puts $out "ping"
flush $out
gets $in line
close $out
close $in
close $log
puts "   received \"$line\"; the tap saw [string length [slurp $tap]] bytes:\
        [string map {\n \\n} [slurp $tap]]"
file delete $tap

puts "5. a read limit: a record that starts with its length"
set f [open $scratch wb]
puts -nonewline $f "0012Hello, world and the rest of the file"
close $f
set f [open $scratch rb]
scan [read $f 4] %d length
transform $f -command [tavo::limit $length]
puts "   record: \"[read $f]\""
unstack $f
puts "   after unstack: \"[read $f]\""
close $f

file delete $scratch
