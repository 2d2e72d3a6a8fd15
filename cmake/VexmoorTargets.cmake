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

# Sets the PCH list of <target> (stored as its VX_PCH property, which dependents inherit) and
# precompiles it when the target has enough sources, or reuses the precompiled header of the
# target named by REUSE when that one has the same list and the same compile settings.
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
  if(count GREATER_EQUAL VX_PCH_MIN_SOURCES)
    target_precompile_headers(${target} PRIVATE ${headers})
  endif()
endfunction()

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

# vx_add_tests(<library> SOURCES ... [DEPS ...] [PCH <header> ...])
# Builds <library>-tests and registers each test case with CTest as <library>.<Suite>.<Case>.
# Its precompiled header is the library's with GoogleTest and the PCH headers given here.
function(vx_add_tests library)
  # The ThreadSanitizer build runs only the concurrency tests.
  if(NOT VX_BUILD_TESTS OR VX_TSAN)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PCH" ${ARGN})
  set(target ${library}-tests)
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${library} ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                               ${CMAKE_SOURCE_DIR}/testing/include)
  _vx_precompile(${target} DEPS ${library} ${ARG_DEPS} HEADERS <gtest/gtest.h> ${ARG_PCH})
  gtest_discover_tests(${target}
    TEST_PREFIX "${library}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "${library}" TIMEOUT 300)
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
  add_executable(${target} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${library} ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                               ${CMAKE_SOURCE_DIR}/testing/include)
  _vx_precompile(${target} REUSE ${library}-tests
                 DEPS ${library} ${ARG_DEPS} HEADERS <gtest/gtest.h> ${ARG_PCH})
  add_dependencies(concurrency-tests ${target})
  if(NOT VX_TSAN)
    # The ordinary test build runs them too.
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL OFF)
  endif()
  gtest_discover_tests(${target}
    TEST_PREFIX "${library}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS concurrency TIMEOUT 300)
endfunction()

# vx_test_definitions(<target> <NAME>=<value> ...)
# Defines each macro only in those sources of <target> that name it. Test programs learn the
# build-tree paths of their helper programs this way: such a path set for the whole target
# would make every object of it differ from one checkout to another, so that no checkout
# could reuse the compiler cache of another.
function(vx_test_definitions target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  foreach(definition IN LISTS ARGN)
    string(REGEX MATCH "^[A-Za-z_][A-Za-z0-9_]*" name "${definition}")
    foreach(source IN LISTS sources)
      file(STRINGS "${source_dir}/${source}" uses REGEX "${name}")
      if(uses)
        set_property(SOURCE ${source} APPEND PROPERTY COMPILE_DEFINITIONS "${definition}")
      endif()
    endforeach()
  endforeach()
endfunction()
