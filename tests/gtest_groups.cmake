# Writes a ctest file that runs a gtest program's tests in groups: the tests of one suite, at
# most GROUP of them per ctest test. Starting a sanitized test program costs far more than most
# unit tests, so one start per group instead of one per test; the groups stay small enough for
# ctest to spread them over the cores.
# Run as a script: cmake -DPROGRAM=<test program> -DOUTPUT=<ctest file> -DGROUP=<n> -DTIMEOUT=<s>
#   -P gtest_groups.cmake
cmake_minimum_required(VERSION 3.20)

execute_process(COMMAND "${PROGRAM}" --gtest_list_tests OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${listing}")
endif()

# "Suite." lines, each followed by its tests indented ("  Name" and maybe "  # GetParam() = ...").
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(tests_of_${suite} "")
  elseif(line MATCHES "^  ([^ #]+)")
    list(APPEND tests_of_${suite} "${suite}.${CMAKE_MATCH_1}")
  endif()
endforeach()

set(out "")
foreach(suite IN LISTS suites)
  list(LENGTH tests_of_${suite} count)
  math(EXPR groups "(${count} + ${GROUP} - 1) / ${GROUP}")
  foreach(group RANGE 1 ${groups})
    math(EXPR first "(${group} - 1) * ${GROUP}")
    math(EXPR last "${first} + ${GROUP} - 1")
    if(last GREATER_EQUAL count)
      math(EXPR last "${count} - 1")
    endif()
    set(filter "")
    foreach(i RANGE ${first} ${last})
      list(GET tests_of_${suite} ${i} name)
      string(APPEND filter ":${name}")
    endforeach()
    string(SUBSTRING "${filter}" 1 -1 filter)
    if(groups EQUAL 1)
      set(name "${suite}")
    else()
      set(name "${suite}/${group}of${groups}")
    endif()
    string(APPEND out "add_test([=[${name}]=] [=[${PROGRAM}]=] [=[--gtest_filter=${filter}]=])\n"
                      "set_tests_properties([=[${name}]=] PROPERTIES TIMEOUT ${TIMEOUT})\n")
  endforeach()
endforeach()
file(WRITE "${OUTPUT}" "${out}")
