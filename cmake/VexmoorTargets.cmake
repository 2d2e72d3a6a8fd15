# Helpers that keep every library folder on one rule:
#   <folder>/include/<folder>/...   public headers
#   <folder>/src/...                sources and private headers
#   <folder>/tests/...              one GoogleTest program per library

# vx_add_library(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
function(vx_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# vx_add_tests(<library> SOURCES ... [DEPS ...])
# Builds <library>-tests and registers each test case with CTest as <library>.<Suite>.<Case>.
function(vx_add_tests library)
  # The ThreadSanitizer build runs only the concurrency tests.
  if(NOT VX_BUILD_TESTS OR VX_TSAN)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target ${library}-tests)
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${library} ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                               ${CMAKE_SOURCE_DIR}/testing/include)
  gtest_discover_tests(${target}
    TEST_PREFIX "${library}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "${library}" TIMEOUT 300)
endfunction()

# vx_add_concurrency_tests(<library> SOURCES ... [DEPS ...])
# Tests of shared state across threads. They build in both test flavours and form the
# ThreadSanitizer run (target concurrency-tests, CTest label "concurrency").
if(NOT TARGET concurrency-tests)
  add_custom_target(concurrency-tests)
endif()
function(vx_add_concurrency_tests library)
  if(NOT VX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target ${library}-concurrency-tests)
  add_executable(${target} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${library} ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                               ${CMAKE_SOURCE_DIR}/testing/include)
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
