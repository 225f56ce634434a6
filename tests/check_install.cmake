# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# Installs the build into a fresh prefix and loads the package, and every
# script package (PACKAGES) beside it, from there in a tclsh that knows nothing
# of the build tree. The license and the manual pages are installed too: a
# page under each name (man finds them where it is installed), with the
# version filled in and the license named.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed")
endif()
set(ENV{TCLLIBPATH} "${PREFIX}/lib/tcltk")
unset(ENV{TAVO_LIBRARY_DIR})
execute_process(COMMAND ${TCLSH}
  INPUT_FILE ${CMAKE_CURRENT_LIST_DIR}/check_install.tcl
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
set(dir "${PREFIX}/${INSTALL_DIR}")
list(SORT PACKAGES)
string(REPLACE ";" " " expected "${PACKAGES}")
if(NOT rc EQUAL 0 OR NOT out STREQUAL "${VERSION} ${dir}\n${expected} failing: \n")
  message(FATAL_ERROR "package require after install: ${out}${err}")
endif()
# The programs below are no part of the package: keep a preloaded
# sanitizer runtime out of them.
unset(ENV{LD_PRELOAD})

if(NOT EXISTS ${dir}/license.terms)
  message(FATAL_ERROR "license.terms is not installed in ${dir}")
endif()

set(mandir ${PREFIX}/share/man)
foreach(page transform tavo_library)
  file(READ ${mandir}/mann/${page}.n text)
  if(NOT text MATCHES "\n\\.TH ${page} n ${VERSION} Tavo " OR text MATCHES "@TAVO_"
      OR NOT text MATCHES "\n\\.SH COPYRIGHT\n[^\n]*\n[^\n]*\n[^\n]*license\\.terms")
    message(FATAL_ERROR "${page}.n: no version ${VERSION} in its header, or no COPYRIGHT section naming license.terms")
  endif()
endforeach()
set(names Tavo unstack)
foreach(name ${PACKAGES})
  if(NOT name STREQUAL "support")
    list(APPEND names tavo::${name})
  endif()
endforeach()
set(found)
find_program(MAN man)
foreach(name transform tavo_library ${names})
  if(NOT EXISTS "${mandir}/mann/${name}.n")
    message(FATAL_ERROR "no manual page ${name}.n in ${mandir}/mann")
  endif()
  if(MAN)
    execute_process(COMMAND ${MAN} -M ${mandir} -w ${name}
      OUTPUT_VARIABLE where RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(where "${where}" NAME)
    list(APPEND found "${name}:${where}")
  endif()
endforeach()
if(MAN)
  set(want transform:transform.n tavo_library:tavo_library.n)
  foreach(name ${names})
    if(name MATCHES "^tavo::")
      list(APPEND want ${name}:tavo_library.n)
    else()
      list(APPEND want ${name}:transform.n)
    endif()
  endforeach()
  if(NOT found STREQUAL want)
    message(FATAL_ERROR "man -w finds\n  ${found}\nnot\n  ${want}")
  endif()
  message(STATUS "man finds every page by name: ${found}")
else()
  message(STATUS "no man here: the pages are installed, not looked up")
endif()
