# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# Prints where the Tcl that runs this script keeps its headers and its
# libraries, one per line: hints for the build's search.
puts [tcl::pkgconfig get includedir,install]
puts [tcl::pkgconfig get libdir,install]
