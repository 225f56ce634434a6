# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# Fails unless the library's dynamic symbol table defines exactly
# Tavo_Init and Tavo_SafeInit.
execute_process(COMMAND nm -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(names)
foreach(line ${lines})
  string(REGEX REPLACE "^.* " "" name "${line}")
  list(APPEND names ${name})
endforeach()
list(SORT names)
if(NOT names STREQUAL "Tavo_Init;Tavo_SafeInit")
  message(FATAL_ERROR "exported: ${names}")
endif()
message(STATUS "exported: ${names}")
