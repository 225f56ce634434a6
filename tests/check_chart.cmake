# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# bench/chart.tcl's drawing turns two tiny data files into one SVG that
# parses (with xmllint where it is installed; otherwise its first and last
# tags are checked). The measuring is for people and never runs here.
#   cmake -DTCLSH=... -DSCRIPT=bench/chart.tcl -DWORK_DIR=... -P check_chart.cmake

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(inputs)
foreach(host "8.6.13" "9.0.1")
  set(data "# host: Tcl ${host}\n# platform: Linux x86_64\n# date: 2027-01-01\n# rounds: 1\n")
  string(APPEND data "direction\tblock\tcontender\tMiB/s\tvs chan push\n")
  foreach(block 16 4096 1048576)
    foreach(contender none push tavo)
      string(APPEND data "read\t${block}\t${contender}\t${block}.5\t1.0\n")
      string(APPEND data "write\t${block}\t${contender}\t${block}\t1.0\n")
    endforeach()
    string(APPEND data "read\t${block}\ttavo-1\t${block}\t1.0\n")
  endforeach()
  file(WRITE ${WORK_DIR}/tcl${host}.tsv "${data}")
  list(APPEND inputs ${WORK_DIR}/tcl${host}.tsv)
endforeach()

execute_process(COMMAND ${TCLSH} ${SCRIPT} draw ${inputs}
  OUTPUT_FILE ${WORK_DIR}/chart.svg RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "chart.tcl draw failed (${status}): ${errors}")
endif()

find_program(XMLLINT xmllint)
if(XMLLINT)
  execute_process(COMMAND ${XMLLINT} --noout ${WORK_DIR}/chart.svg
    RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the chart is not well-formed XML: ${errors}")
  endif()
else()
  file(READ ${WORK_DIR}/chart.svg svg)
  string(STRIP "${svg}" svg)
  if(NOT svg MATCHES "^<svg .*</svg>$")
    message(FATAL_ERROR "the chart does not start with <svg and end with </svg>")
  endif()
endif()
file(READ ${WORK_DIR}/chart.svg svg)
foreach(expected "Tcl 8.6.13, read" "Tcl 9.0.1, write" "<polyline")
  string(FIND "${svg}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the chart has no \"${expected}\"")
  endif()
endforeach()
