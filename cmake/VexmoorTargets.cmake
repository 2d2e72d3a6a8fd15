# Helpers that keep every library folder on one rule:
#   <folder>/include/<folder>/...   public headers
#   <folder>/src/...                sources and private headers
#   <folder>/tests/...              one GoogleTest program per library

# Precompiled headers: each library and test program made here compiles its sources against
# one precompiled header made of the standard headers below, the PCH lists of the libraries
# it is built on (those made by vx_add_library and named in its DEPS), its own PCH list and,
# for test programs, GoogleTest. A library's PCH list names the third-party headers that
# most of its sources include and that are slow to parse (Boost.Asio, Boost.Regex,
# RapidJSON...), never a header of this tree. Keep it short: dependents inherit it, and every
# file loads the whole precompiled header, so a header that only a few files use costs the
# others more than it saves them. Configure with
# -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON to check that every file includes what it uses.
set(VX_PCH_STANDARD
  <algorithm> <atomic> <chrono> <cstdint> <filesystem> <fstream> <functional> <map> <memory>
  <mutex> <optional> <set> <sstream> <string> <string_view> <thread> <utility> <vector>)

# A target of fewer sources than this gains nothing from a precompiled header of its own.
set(VX_PCH_MIN_SOURCES 3)

# One precompiled header serves every target whose list is the same: the first such target
# makes a small object library that precompiles the list (with none of any target's own
# definitions, which would reach every user of the header), and every target of that list
# reuses it. The standard list and the foundation's boost and tl headers that nearly every
# target inherits were otherwise precompiled once per library and once per test program,
# each time the same 120-140 MB, which cost minutes of a two-core build and gigabytes of disk.
# Only lists that include the foundation's are shared: a target gets that list only through
# shared_core, so it also has shared_core's public definitions, which the shared header is
# made with (a target that reaches shared_core only through another library's private
# dependency names shared_core among its own). A header that cannot be used is an error
# (-Werror=invalid-pch), so that a difference never silently costs the build its speed.
#
# GCC uses a precompiled header only where every macro its headers test is defined as it was
# when the header was made. The Boost libraries' targets each add their component's link
# markers (BOOST_<C>_DYN_LINK, BOOST_<C>_NO_LIB), which the headers test, so
# vx_share_boost_link_markers() gives every target all of them.
function(_vx_shared_pch_owner headers out_var)
  set(${out_var} "" PARENT_SCOPE)
  if(NOT TARGET shared_core)
    return()
  endif()
  get_target_property(foundation shared_core VX_PCH)
  if(NOT foundation)
    return()
  endif()
  foreach(header IN LISTS foundation)
    list(FIND headers "${header}" found)
    if(found EQUAL -1)
      return()
    endif()
  endforeach()
  string(MD5 key "${headers}")
  string(SUBSTRING "${key}" 0 12 key)
  set(owner vx-pch-${key})
  if(NOT TARGET ${owner})
    set(source "${CMAKE_BINARY_DIR}/vx-pch/${key}.cpp")
    if(NOT EXISTS "${source}")
      file(WRITE "${source}" "// Precompiles the shared header list; nothing else.\n")
    endif()
    add_library(${owner} OBJECT "${source}")
    set_target_properties(${owner} PROPERTIES UNITY_BUILD OFF)
    # Include paths and definitions as the users have them, without linking anything of this
    # tree (shared_core itself reuses this header).
    target_link_libraries(${owner} PRIVATE Boost::headers tl::expected)
    target_compile_definitions(${owner} PRIVATE
      $<TARGET_PROPERTY:shared_core,INTERFACE_COMPILE_DEFINITIONS>)
    if("<gtest/gtest.h>" IN_LIST headers)
      target_link_libraries(${owner} PRIVATE GTest::gtest testing)
    endif()
    target_precompile_headers(${owner} PRIVATE ${headers})
  endif()
  set(${out_var} ${owner} PARENT_SCOPE)
endfunction()

# Sets the PCH list of <target> (stored as its VX_PCH property, which dependents inherit) and
# precompiles it when the target has enough sources, reusing the shared precompiled header of
# that list where there is one (see above), or the one of the target named by REUSE when that
# one has the same list and the same compile settings.
# Arguments: [REUSE <target>] DEPS ... HEADERS ...
function(_vx_precompile target)
  cmake_parse_arguments(ARG "" "REUSE" "DEPS;HEADERS" ${ARGN})
  set(headers ${VX_PCH_STANDARD})
  foreach(dep IN LISTS ARG_DEPS)
    if(TARGET ${dep})
      get_target_property(inherited ${dep} VX_PCH)
      if(inherited)
        list(APPEND headers ${inherited})
      endif()
    endif()
  endforeach()
  list(APPEND headers ${ARG_HEADERS})
  list(REMOVE_DUPLICATES headers)
  set_property(TARGET ${target} PROPERTY VX_PCH ${headers})
  # A shared header costs a target nothing, whatever its size.
  _vx_shared_pch_owner("${headers}" owner)
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
    return()
  endif()
  if(ARG_REUSE AND TARGET ${ARG_REUSE})
    get_target_property(reused ${ARG_REUSE} VX_PCH)
    get_target_property(reused_precompiled ${ARG_REUSE} PRECOMPILE_HEADERS)
    if(reused STREQUAL headers AND reused_precompiled)
      target_precompile_headers(${target} REUSE_FROM ${ARG_REUSE})
      return()
    endif()
  endif()
  get_target_property(sources ${target} SOURCES)
  list(LENGTH sources count)
  # Sources that a unity build compiles as one batch parse the headers once either way, so a
  # header of their own would only add the time to make it.
  set(min_sources ${VX_PCH_MIN_SOURCES})
  if(CMAKE_UNITY_BUILD)
    set(batch 8)
    if(CMAKE_UNITY_BUILD_BATCH_SIZE)
      set(batch ${CMAKE_UNITY_BUILD_BATCH_SIZE})
    endif()
    if(batch GREATER_EQUAL min_sources)
      math(EXPR min_sources "${batch} + 1")
    endif()
  endif()
  if(count GREATER_EQUAL min_sources)
    target_precompile_headers(${target} PRIVATE ${headers})
  endif()
endfunction()

# Gives every target of the tree the link markers of all the Boost libraries found (on this
# platform they change nothing), so that targets linking different Boost libraries still
# share one precompiled header. Call after find_package(Boost).
macro(vx_share_boost_link_markers)
  foreach(_vx_component IN ITEMS atomic chrono date_time filesystem iostreams program_options
                                 regex system thread)
    if(TARGET Boost::${_vx_component})
      get_target_property(_vx_markers Boost::${_vx_component} INTERFACE_COMPILE_DEFINITIONS)
      if(_vx_markers)
        add_compile_definitions(${_vx_markers})
      endif()
    endif()
  endforeach()
endmacro()

# vx_add_library(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [PCH <header> ...])
function(vx_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS;PCH" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  _vx_precompile(${name} DEPS ${ARG_PUBLIC_DEPS} ${ARG_PRIVATE_DEPS} HEADERS ${ARG_PCH})
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/VexmoorTestSuites.cmake)

# The main function of every test program (testing/src/TestMain.cpp).
function(_vx_test_main)
  if(TARGET vx-test-main)
    return()
  endif()
  add_library(vx-test-main STATIC ${CMAKE_SOURCE_DIR}/testing/src/TestMain.cpp)
  target_link_libraries(vx-test-main PUBLIC GTest::gmock GTest::gtest)
  target_compile_definitions(vx-test-main PRIVATE
    VX_TEST_SKIPPED_EXIT_CODE=${VX_TEST_SKIPPED_EXIT_CODE})
endfunction()

# vx_add_tests(<library> SOURCES ... [DEPS ...] [PCH <header> ...]
#              [LABEL_TESTS <label> <gtest filter>])
# Builds <library>-tests and registers each test suite with CTest as <library>.<Suite>
# (VexmoorTestSuites.cmake). Its precompiled header is the library's with GoogleTest and the
# PCH headers given here. Every test has the label <library>; the cases LABEL_TESTS's filter
# selects (gtest's --gtest_filter form, "Suite.*:Other.Case") have <label> as well, so that a
# run can treat them apart (ctest -L / -LE), for instance the cases that wait out real timers.
function(vx_add_tests library)
  # The ThreadSanitizer build runs only the concurrency tests.
  if(NOT VX_BUILD_TESTS OR VX_TSAN)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PCH;LABEL_TESTS" ${ARGN})
  set(target ${library}-tests)
  _vx_test_main()
  add_executable(${target} ${ARG_SOURCES})
  _vx_define_recorded_test_paths(${target} ${library})
  target_link_libraries(${target} PRIVATE ${library} ${ARG_DEPS} vx-test-main)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                               ${CMAKE_SOURCE_DIR}/testing/include)
  _vx_precompile(${target} DEPS ${library} ${ARG_DEPS}
                 HEADERS <gtest/gtest.h> <testing/TestPaths.hpp> ${ARG_PCH})
  vx_register_test_suites(${target} PREFIX "${library}." LABELS "${library}"
                          LABEL ${ARG_LABEL_TESTS})
endfunction()

# vx_add_concurrency_tests(<library> SOURCES ... [DEPS ...] [PCH <header> ...])
# Tests of shared state across threads. They build in both test flavours and form the
# ThreadSanitizer run (target concurrency-tests, CTest label "concurrency"). Where
# <library>-tests is built too, they reuse its precompiled header.
if(NOT TARGET concurrency-tests)
  add_custom_target(concurrency-tests)
endif()
function(vx_add_concurrency_tests library)
  if(NOT VX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PCH" ${ARGN})
  set(target ${library}-concurrency-tests)
  _vx_test_main()
  add_executable(${target} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  _vx_define_recorded_test_paths(${target} ${library})
  target_link_libraries(${target} PRIVATE ${library} ${ARG_DEPS} vx-test-main)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                               ${CMAKE_SOURCE_DIR}/testing/include)
  _vx_precompile(${target} REUSE ${library}-tests
                 DEPS ${library} ${ARG_DEPS}
                 HEADERS <gtest/gtest.h> <testing/TestPaths.hpp> ${ARG_PCH})
  add_dependencies(concurrency-tests ${target})
  if(NOT VX_TSAN)
    # The ordinary test build runs them too.
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL OFF)
  endif()
  vx_register_test_suites(${target} PREFIX "${library}." LABELS concurrency)
endfunction()

# vx_test_paths(<library> <NAME> <path> [<NAME> <path> ...])
# Tells the sources of the test programs of <library> (<library>-tests and
# <library>-concurrency-tests, made before or after this call) where a helper program, script
# or fixture lives: each <NAME> becomes a macro for the whole program that yields the absolute
# path at run time (testing/TestPaths.hpp), found from the program's own directory. The build
# writes only the relative path into the command line, so the objects are the same in every
# checkout (one checkout reuses the compiler cache of another) and every source joins the
# unity batches. Both programs get the same macros, so that one can reuse the other's
# precompiled header. <path> may be a generator expression such as $<TARGET_FILE:drastel>.
function(vx_test_paths library)
  set(pairs ${ARGN})
  list(LENGTH pairs count)
  math(EXPR odd "${count} % 2")
  if(count EQUAL 0 OR odd)
    message(FATAL_ERROR "vx_test_paths(${library}): expected <NAME> <path> pairs, got: ${ARGN}")
  endif()
  get_property(recorded GLOBAL PROPERTY VX_TEST_PATHS_${library})
  set(added)
  math(EXPR last "${count} - 1")
  foreach(index RANGE 0 ${last} 2)
    math(EXPR value_index "${index} + 1")
    list(GET pairs ${index} name)
    list(GET pairs ${value_index} path)
    # A name given again (for the other program of the library) is already defined for both.
    list(FIND recorded "${name}" known)
    if(known EQUAL -1)
      list(APPEND recorded "${name}" "${path}")
      list(APPEND added "${name}" "${path}")
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY VX_TEST_PATHS_${library} "${recorded}")
  foreach(target IN ITEMS ${library}-tests ${library}-concurrency-tests)
    if(TARGET ${target} AND added)
      _vx_define_test_paths(${target} ${added})
    endif()
  endforeach()
endfunction()

# Defines the <NAME> <path> pairs as macros of test program <target>.
function(_vx_define_test_paths target)
  set(pairs ${ARGN})
  list(LENGTH pairs count)
  if(count EQUAL 0)
    return()
  endif()
  math(EXPR last "${count} - 1")
  foreach(index RANGE 0 ${last} 2)
    math(EXPR value_index "${index} + 1")
    list(GET pairs ${index} name)
    list(GET pairs ${value_index} path)
    set(relative "$<PATH:RELATIVE_PATH,${path},$<TARGET_FILE_DIR:${target}>>")
    target_compile_definitions(${target} PRIVATE
      "${name}=test_support::fromTestProgram(\"${relative}\")")
  endforeach()
endfunction()

# The paths vx_test_paths recorded for <library> before its test program <target> was made.
function(_vx_define_recorded_test_paths target library)
  get_property(recorded GLOBAL PROPERTY VX_TEST_PATHS_${library})
  _vx_define_test_paths(${target} ${recorded})
endfunction()
