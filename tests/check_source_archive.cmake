# Copyright (c) 2027 the Tavo developers. See license.terms for the terms.
# Makes the source archive, checks that it holds the files that git takes
# for the tree and nothing else (where the source is a git checkout), unpacks it in a
# scratch directory, builds it there with the README's install commands and
# checks the install as library.install does (check_install.cmake).
set(archive ${BUILD_DIR}/tavo-${VERSION}.tar.gz)
file(REMOVE ${archive})
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target package_source
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT EXISTS ${archive})
  message(FATAL_ERROR "package_source made no ${archive}:\n${out}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E tar tzf ${archive}
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
string(REGEX MATCHALL "[^\n]+" entries "${listing}")
set(files)
foreach(entry ${entries})
  if(NOT entry MATCHES "^tavo-${VERSION}/")
    message(FATAL_ERROR "${entry} is not under tavo-${VERSION}/")
  endif()
  if(NOT entry MATCHES "/$")
    string(REGEX REPLACE "^tavo-${VERSION}/" "" entry "${entry}")
    list(APPEND files ${entry})
  endif()
endforeach()
list(SORT files)
find_program(GIT git)
if(GIT AND EXISTS ${SOURCE_DIR}/.git)
  # What git takes for the tree: committed, or new and not ignored (build
  # directories, test leftovers), and still there.
  execute_process(COMMAND ${GIT} ls-files --cached --others --exclude-standard
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE listed RESULT_VARIABLE rc)
  string(REGEX MATCHALL "[^\n]+" listed "${listed}")
  set(tracked)
  foreach(file ${listed})
    # Only the repository's own: its CI entry and git's ignore list.
    if(EXISTS ${SOURCE_DIR}/${file} AND NOT file MATCHES "^\\.ci/|^\\.gitignore$")
      list(APPEND tracked ${file})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES tracked)
  list(SORT tracked)
  if(NOT files STREQUAL tracked)
    set(extra ${files})
    list(REMOVE_ITEM extra ${tracked})
    set(missing ${tracked})
    list(REMOVE_ITEM missing ${files})
    message(FATAL_ERROR "the archive differs from the tree that git sees:\n"
      "  not in git's tree: ${extra}\n  missing: ${missing}")
  endif()
  list(LENGTH files count)
  message(STATUS "the archive holds the ${count} files of the tree")
else()
  message(STATUS "not a git checkout: the archive's contents are not compared")
endif()

set(scratch ${WORK_DIR})
file(REMOVE_RECURSE ${scratch})
file(MAKE_DIRECTORY ${scratch})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xzf ${archive}
  WORKING_DIRECTORY ${scratch} RESULT_VARIABLE rc)
set(tree ${scratch}/tavo-${VERSION})
if(NOT rc EQUAL 0 OR NOT EXISTS ${tree}/CMakeLists.txt)
  message(FATAL_ERROR "could not unpack ${archive}")
endif()
# The README's commands, naming this build's host as its Tcl 9 line does.
foreach(step
    "-S;.;-B;build-install;-DCMAKE_BUILD_TYPE=Release;-DTAVO_TESTS=OFF;-DTCL_TCLSH=${TCLSH}"
    "--build;build-install")
  execute_process(COMMAND ${CMAKE_COMMAND} ${step} WORKING_DIRECTORY ${tree}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake ${step} failed in ${tree}:\n${out}")
  endif()
endforeach()
set(BUILD_DIR ${tree}/build-install)
set(PREFIX ${scratch}/prefix)
include(${CMAKE_CURRENT_LIST_DIR}/check_install.cmake)
