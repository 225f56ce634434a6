puts "[package require Tavo] [file dirname [lindex [package ifneeded Tavo 1.0] end-1]]"
