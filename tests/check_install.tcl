# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
puts "[package require Tavo] [file dirname [lindex [package ifneeded Tavo [package require Tavo]] end-1]]"
# The script packages: each from the same directory, each defining its
# command (tavo::support is the others' helper, with none of its own).
set version [package require Tavo]
set bad {}
foreach name [lsort [package names]] {
    if {![string match tavo::* $name]} {
        continue
    }
    set dir [file dirname [lindex [package ifneeded $name $version] end]]
    if {[catch {package require $name} got] || $got ne $version
            || $dir ne [file dirname [lindex [package ifneeded Tavo $version] end-1]]
            || ($name ne "tavo::support" && [info commands ::$name] eq "")} {
        lappend bad $name
    }
    lappend names [string range $name 6 end]
}
puts "[join $names] failing: $bad"
