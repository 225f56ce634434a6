# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# all.tcl: runs every tests/*.test file, each in its own tclsh.
#   tclsh tests/all.tcl ?tcltest options? (for example -file read.test)
# The package is loaded from $env(TAVO_LIBRARY_DIR) (the build directory).
# Exits 1 when a test failed or a file ended with an error: tcltest's own
# runner reports those but exits 0.

package require tcltest 2.5
set scratch [file join [expr {[info exists env(TMPDIR)] ? $env(TMPDIR) : "/tmp"}] \
    tavo-tests-[pid]]
file mkdir $scratch
tcltest::configure -testdir [file dirname [file normalize [info script]]] \
    -tmpdir $scratch {*}$argv
set failed [tcltest::runAllTests]
file delete -force $scratch
exit $failed
