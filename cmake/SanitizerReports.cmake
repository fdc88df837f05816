# Script mode: cmake -DDIR=<folder> -DMODE=clear|check -P SanitizerReports.cmake
# The ThreadSanitizer build writes every report of every process (unit tests and the program
# started by the namespace suites) into DIR. "clear" empties DIR before the tests run; "check"
# runs after them and fails, printing each report, when any process reported anything. A
# program stopped by a signal cannot fail its suite through its exit status, so this is where
# its reports count.
if(NOT DIR OR NOT MODE)
  message(FATAL_ERROR "usage: cmake -DDIR=<folder> -DMODE=clear|check -P SanitizerReports.cmake")
endif()
if(MODE STREQUAL "clear")
  file(REMOVE_RECURSE "${DIR}")
  file(MAKE_DIRECTORY "${DIR}")
  return()
endif()
file(GLOB _reports LIST_DIRECTORIES false "${DIR}/*")
if(NOT _reports)
  message(STATUS "no sanitizer reports in ${DIR}")
  return()
endif()
list(LENGTH _reports _n)
foreach(_r ${_reports})
  file(READ "${_r}" _text)
  message("==== ${_r}\n${_text}")
endforeach()
message(FATAL_ERROR "${_n} process(es) wrote sanitizer reports; they are kept in ${DIR}")
