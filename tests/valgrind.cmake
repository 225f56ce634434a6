# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# The tcltest suite and the unit tests under valgrind memcheck (label
# valgrind), in a build whose package blocks come from the system
# allocator: Tcl's pooled allocator would hide their misuse. Any memcheck
# error or definitely lost block fails the test. Blocks that Tcl keeps in
# its own pools show up as "possibly lost" and are not judged.
# valgrind.supp holds reports about Tcl itself and nothing of ours.

if(NOT TAVO_SYSTEM_ALLOC OR TAVO_SANITIZE)
  return()
endif()
find_program(VALGRIND valgrind)
if(NOT VALGRIND)
  message(STATUS "valgrind not found: no memcheck tests")
  return()
endif()

set(TAVO_VALGRIND_COMMAND ${VALGRIND} --tool=memcheck --leak-check=full
  --errors-for-leak-kinds=definite --show-leak-kinds=definite
  --error-exitcode=99 --trace-children=yes --num-callers=30 --quiet
  "--trace-children-skip=*/tr,*/md5sum,*/sha1sum,*/sha256sum"
  --suppressions=${CMAKE_CURRENT_SOURCE_DIR}/valgrind.supp)

# One test per file, so that ctest can run them side by side. all.tcl runs
# the file in a child tclsh, which valgrind follows, as it follows
# th::child's children. TAVO_VALGRIND lets the files shrink or skip what is
# too slow there.
foreach(file ${TAVO_TEST_FILES})
  get_filename_component(name ${file} NAME_WE)
  add_test(NAME valgrind.${name}
    COMMAND ${TAVO_VALGRIND_COMMAND} ${TCLSH} ${CMAKE_CURRENT_SOURCE_DIR}/all.tcl
      -file ${name}.test
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  set_tests_properties(valgrind.${name} PROPERTIES
    ENVIRONMENT "${TAVO_TEST_ENV};TAVO_VALGRIND=1"
    LABELS valgrind TIMEOUT 1800)
endforeach()

if(TARGET tavo_unit)
  add_test(NAME valgrind.unit
    COMMAND ${TAVO_VALGRIND_COMMAND} $<TARGET_FILE:tavo_unit>)
  set_tests_properties(valgrind.unit PROPERTIES LABELS valgrind TIMEOUT 600)
endif()
