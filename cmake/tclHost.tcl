# Prints what the build needs to know of the Tcl that runs this script:
# its version, and where its headers and libraries are. One per line.
puts [info tclversion]
puts [tcl::pkgconfig get includedir,install]
puts [tcl::pkgconfig get libdir,install]
