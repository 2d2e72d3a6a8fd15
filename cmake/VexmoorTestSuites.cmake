# Registers the test suites of a GoogleTest program with CTest: one CTest test per suite,
# which runs that suite's cases in one process (gtest's --gtest_filter=<Suite>.*).
#
# One process per case cost more than the cases themselves: an AddressSanitizer test program
# spends about 0.2 s of CPU starting and checking for leaks at exit, and with nearly 3,000
# cases that was most of the test run on two cores. A suite's cases share one fixture class,
# so running them one after the other in one process is what GoogleTest itself does.
#
# The suites are listed when CTest starts (from `<program> --gtest_list_tests`), and listed
# again only after the program was rebuilt, so no build step runs the programs.
#
# Used in two ways:
#   - included by the build's CMakeLists (VexmoorTargets.cmake): vx_register_test_suites();
#   - included by CTest, through the file that function writes: _vx_list_test_suites().

set(_VX_TEST_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

# A program exits with this code when every case it ran was skipped and none failed (see
# testing/src/TestMain.cpp); CTest then shows the suite as skipped.
set(VX_TEST_SKIPPED_EXIT_CODE 77)

# A case may take this long; a suite's timeout is this times its number of cases.
set(VX_TEST_CASE_TIMEOUT 300)

# vx_register_test_suites(<target> PREFIX <prefix> LABELS <label>...
#                         [LABEL <label> <gtest filter>])
# Each suite of <target> becomes the CTest test <prefix><Suite> with LABELS. With LABEL, the
# cases the filter selects get <label> too: a suite whose cases all match is labelled whole;
# in a suite only some of whose cases match, each of those becomes a test of its own
# (<prefix><Suite>.<Case>) and the suite's test runs the others. A suite's timeout is
# VX_TEST_CASE_TIMEOUT times its number of cases, at most 25 minutes. Its number of cases
# is also its cost, which CTest goes by until it has measured the tests: a large suite that
# started last would otherwise end a first run on two cores alone.
function(vx_register_test_suites target)
  cmake_parse_arguments(ARG "" "PREFIX" "LABELS;LABEL" ${ARGN})
  set(label "")
  set(filter "")
  if(ARG_LABEL)
    list(LENGTH ARG_LABEL count)
    if(NOT count EQUAL 2)
      message(FATAL_ERROR "vx_register_test_suites(${target}): LABEL takes <label> <gtest filter>")
    endif()
    list(GET ARG_LABEL 0 label)
    list(GET ARG_LABEL 1 filter)
  endif()
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites")
  # The list is made again when the program or this script is newer than it.
  string(CONCAT content
    "if(EXISTS [==[$<TARGET_FILE:${target}>]==])\n"
    "  if(NOT EXISTS [==[${base}_tests.cmake]==] OR\n"
    "     NOT [==[${base}_tests.cmake]==] IS_NEWER_THAN [==[$<TARGET_FILE:${target}>]==] OR\n"
    "     NOT [==[${base}_tests.cmake]==] IS_NEWER_THAN [==[${_VX_TEST_SUITES_SCRIPT}]==])\n"
    "    include([==[${_VX_TEST_SUITES_SCRIPT}]==])\n"
    "    _vx_list_test_suites(\n"
    "      EXECUTABLE [==[$<TARGET_FILE:${target}>]==]\n"
    "      WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==]\n"
    "      PREFIX [==[${ARG_PREFIX}]==]\n"
    "      LABELS [==[${ARG_LABELS}]==]\n"
    "      LABEL [==[${label}]==]\n"
    "      LABEL_FILTER [==[${filter}]==]\n"
    "      CTEST_FILE [==[${base}_tests.cmake]==])\n"
    "  endif()\n"
    "  include([==[${base}_tests.cmake]==])\n"
    "else()\n"
    "  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\n"
    "endif()\n")
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()

# The full names ("Suite.Case") `--gtest_list_tests` prints, with the program's other
# arguments; a failed listing ends CTest's start with the program's output.
function(_vx_gtest_names out_var executable working_dir)
  execute_process(
    COMMAND "${executable}" --gtest_list_tests ${ARGN}
    WORKING_DIRECTORY "${working_dir}"
    TIMEOUT 120
    OUTPUT_VARIABLE output
    ERROR_VARIABLE errors
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "listing the tests of ${executable} failed (${result}):\n${output}\n${errors}")
  endif()
  # Semicolons would split CMake's list; no test name has one.
  string(REPLACE ";" "\\;" output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  set(names "")
  set(suite "")
  foreach(line IN LISTS lines)
    # "Suite.", "Prefix/Suite.  # TypeParam = ...", "  Case", "  Case/0  # GetParam() = ..."
    string(REGEX REPLACE "  #.*$" "" line "${line}")
    if(line MATCHES "^([^ ]+)\\.$")
      set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  ([^ ]+)$" AND NOT suite STREQUAL "")
      list(APPEND names "${suite}.${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out_var} "${names}" PARENT_SCOPE)
endfunction()

function(_vx_list_test_suites)
  cmake_parse_arguments(ARG "" "EXECUTABLE;WORKING_DIR;PREFIX;LABEL;LABEL_FILTER;CTEST_FILE"
                        "LABELS" ${ARGN})
  _vx_gtest_names(all "${ARG_EXECUTABLE}" "${ARG_WORKING_DIR}")
  set(labelled "")
  if(NOT ARG_LABEL STREQUAL "")
    _vx_gtest_names(labelled "${ARG_EXECUTABLE}" "${ARG_WORKING_DIR}"
                    "--gtest_filter=${ARG_LABEL_FILTER}")
  endif()

  # The suites in the program's order, and for each its cases and its labelled cases.
  set(suites "")
  foreach(name IN LISTS all)
    string(REGEX MATCH "^[^.]+" suite "${name}")
    string(MAKE_C_IDENTIFIER "${suite}" key)
    if(NOT DEFINED marked_${key})
      list(APPEND suites "${suite}")
      set(marked_${key} "")
      set(unmarked_${key} "")
    endif()
    # list(FIND), not IN_LIST: CTest reads this file without the project's policies.
    list(FIND labelled "${name}" at)
    if(at EQUAL -1)
      list(APPEND unmarked_${key} "${name}")
    else()
      list(APPEND marked_${key} "${name}")
    endif()
  endforeach()

  set(out "")
  # _vx_add(<name> <filter> <cases> <labels>): one CTest test running the cases the filter
  # selects.
  macro(_vx_add test_name test_filter cases test_labels)
    math(EXPR timeout "${VX_TEST_CASE_TIMEOUT} * ${cases}")
    if(timeout GREATER 1500)
      set(timeout 1500)
    endif()
    string(APPEND out
      "add_test([==[${test_name}]==] [==[${ARG_EXECUTABLE}]==] [==[--gtest_filter=${test_filter}]==])\n"
      "set_tests_properties([==[${test_name}]==] PROPERTIES\n"
      "  WORKING_DIRECTORY [==[${ARG_WORKING_DIR}]==]\n"
      "  LABELS [==[${test_labels}]==]\n"
      "  TIMEOUT ${timeout}\n"
      "  COST ${cases}\n"
      "  SKIP_RETURN_CODE ${VX_TEST_SKIPPED_EXIT_CODE})\n")
  endmacro()
  set(with_label ${ARG_LABELS} ${ARG_LABEL})
  foreach(suite IN LISTS suites)
    string(MAKE_C_IDENTIFIER "${suite}" key)
    list(LENGTH marked_${key} marked)
    list(LENGTH unmarked_${key} others)
    if(others EQUAL 0)
      _vx_add("${ARG_PREFIX}${suite}" "${suite}.*" ${marked} "${with_label}")
    elseif(marked EQUAL 0)
      _vx_add("${ARG_PREFIX}${suite}" "${suite}.*" ${others} "${ARG_LABELS}")
    else()
      list(JOIN marked_${key} ":" excluded)
      _vx_add("${ARG_PREFIX}${suite}" "${suite}.*-${excluded}" ${others} "${ARG_LABELS}")
      foreach(name IN LISTS marked_${key})
        _vx_add("${ARG_PREFIX}${name}" "${name}" 1 "${with_label}")
      endforeach()
    endif()
  endforeach()
  file(WRITE "${ARG_CTEST_FILE}" "${out}")
endfunction()
