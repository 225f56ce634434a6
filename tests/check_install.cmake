# Installs the build into a fresh prefix and loads the package, and every
# script package (PACKAGES) beside it, from there in a tclsh that knows nothing
# of the build tree.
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
if(NOT rc EQUAL 0 OR NOT out STREQUAL "1.0 ${dir}\n${expected} failing: \n")
  message(FATAL_ERROR "package require after install: ${out}${err}")
endif()
