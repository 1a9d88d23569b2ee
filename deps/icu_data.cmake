# Builds an object file holding the ICU common data trimmed to the items named in ITEMS.
# Run as a script: cmake -DAR=… -DOBJCOPY=… -DICUPKG=… -DGENCCODE=… -DARCHIVE=<libicudata.a>
#   -DICU_VERSION=<version> -DITEMS=<item list> -DWORK=<folder> -DOUTPUT=<object file> -P icu_data.cmake
# The full data comes from Debian's static libicudata (the only place it is installed); icupkg
# selects the items and genccode writes them back as an object with ICU's entry point symbol.
cmake_minimum_required(VERSION 3.20)

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status
                  OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " line)
    message(FATAL_ERROR "${line} failed (${status}):\n${out}")
  endif()
endfunction()

# The object depends only on the item list, this script and ICU's installed data, so it is kept
# under that key in a cache outside the build folder: every clone and build folder reuses it.
if(DEFINED ENV{XDG_CACHE_HOME} AND IS_ABSOLUTE "$ENV{XDG_CACHE_HOME}")
  set(cache "$ENV{XDG_CACHE_HOME}/varnelo-build")
elseif(DEFINED ENV{HOME} AND IS_ABSOLUTE "$ENV{HOME}")
  set(cache "$ENV{HOME}/.cache/varnelo-build")
else()
  set(cache "")
endif()
file(READ "${ITEMS}" items_text)
file(READ "${CMAKE_CURRENT_LIST_FILE}" script_text)
file(SIZE "${ARCHIVE}" archive_size)
file(TIMESTAMP "${ARCHIVE}" archive_time "%s" UTC)
string(SHA256 key "${ICU_VERSION}\n${ARCHIVE}\n${archive_size}\n${archive_time}\n${items_text}\n${script_text}")
set(cached "${cache}/icu_data-${key}.o")
if(cache AND EXISTS "${cached}")
  file(COPY_FILE "${cached}" "${OUTPUT}")
  return()
endif()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/full" "${WORK}/items" "${WORK}/trimmed")

# libicudata.a holds one object whose read-only section is the whole .dat package.
execute_process(COMMAND "${AR}" t "${ARCHIVE}" OUTPUT_VARIABLE members RESULT_VARIABLE status)
string(STRIP "${members}" member)
if(NOT status EQUAL 0 OR NOT member MATCHES "^(icudt[0-9]+[lbe])_dat\\.o$")
  message(FATAL_ERROR "unexpected contents of ${ARCHIVE}: ${members}")
endif()
set(package "${CMAKE_MATCH_1}")           # e.g. icudt72l
string(REGEX REPLACE "[lbe]$" "" entry "${package}")  # e.g. icudt72
run("${AR}" x "${ARCHIVE}" "${member}")
run("${OBJCOPY}" -O binary --only-section=.rodata "${member}" "full/${package}.dat")

# The item names of the full package, filtered by the patterns of ITEMS.
run("${ICUPKG}" -l -o all.txt "full/${package}.dat")
file(STRINGS "${WORK}/all.txt" all_items)
file(STRINGS "${ITEMS}" patterns REGEX "^[^#]")
set(kept "")
foreach(pattern IN LISTS patterns)
  string(STRIP "${pattern}" pattern)
  string(REGEX REPLACE "([][.+?^$(){}|\\\\])" "\\\\\\1" regex "${pattern}")
  string(REPLACE "*" ".*" regex "${regex}")
  set(matching ${all_items})
  list(FILTER matching INCLUDE REGEX "^${regex}$")
  if(NOT matching)
    message(FATAL_ERROR "no ICU data item matches '${pattern}' (${ITEMS})")
  endif()
  list(APPEND kept ${matching})
endforeach()
list(REMOVE_DUPLICATES kept)
list(JOIN kept "\n" kept_text)
file(WRITE "${WORK}/kept.txt" "${kept_text}\n")

run("${ICUPKG}" -x kept.txt -d items "full/${package}.dat")
run("${ICUPKG}" -a kept.txt -s items new "trimmed/${package}.dat")
run("${GENCCODE}" -o -m "${member}" -e "${entry}" -d trimmed "trimmed/${package}.dat")
# genccode writes no stack note, which would make the linker give the program an executable stack.
file(TOUCH "${WORK}/empty")
run("${OBJCOPY}" --add-section .note.GNU-stack=empty --set-section-flags .note.GNU-stack=contents,readonly
    "trimmed/${package}_dat.o" "${OUTPUT}")
file(REMOVE_RECURSE "${WORK}")
# Copied under a name of its own and renamed, so a build reading the cache never sees half a file.
# A cache that cannot be written is no reason to fail the build.
if(cache)
  string(RANDOM LENGTH 8 suffix)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E make_directory "${cache}" RESULT_VARIABLE made OUTPUT_QUIET ERROR_QUIET)
  set(copied 1)
  if(made EQUAL 0)
    file(COPY_FILE "${OUTPUT}" "${cached}.${suffix}" RESULT copied)
  endif()
  if(copied EQUAL 0)
    file(RENAME "${cached}.${suffix}" "${cached}" RESULT renamed)
  endif()
endif()
