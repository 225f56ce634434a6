puts "[package require Tavo] [file dirname [lindex [package ifneeded Tavo 1.0] end-1]]"
# A script package: from the same directory, and defining its command.
puts "[package require tavo::zlib] [file dirname [lindex [package ifneeded tavo::zlib 1.0] end]]\
        [info commands ::tavo::zlib]"
