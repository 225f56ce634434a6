puts "[package require Tavo] [file dirname [lindex [package ifneeded Tavo 1.0] end-1]]"
# The script packages: each from the same directory, each defining its
# command (tavo::support is the others' helper, with none of its own).
set bad {}
foreach name [lsort [package names]] {
    if {![string match tavo::* $name]} {
        continue
    }
    set dir [file dirname [lindex [package ifneeded $name 1.0] end]]
    if {[catch {package require $name} version] || $version ne "1.0"
            || $dir ne [file dirname [lindex [package ifneeded Tavo 1.0] end-1]]
            || ($name ne "tavo::support" && [info commands ::$name] eq "")} {
        lappend bad $name
    }
    lappend names [string range $name 6 end]
}
puts "[join $names] failing: $bad"
