# Compiler flags shared by every target of the tree.

add_compile_options(-Wall -Wextra)
# core::Error and core::Result are [[nodiscard]]: a dropped error is a failure nobody sees, so
# it stops the build. Every target here is the tree's own; third-party code comes from system
# headers, where GCC does not warn.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Werror=unused-result>)
# A precompiled header that a target cannot use (its macros differ from the header's) would
# only be skipped, slowing every file of the target: see vx_add_library.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Werror=invalid-pch>)

# The LLVM linker links the large test programs in about half the time of the default one.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld VX_HAVE_LLD)
if(VX_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# In a unity source each file is an included one, so GCC warns when a class uses a type from
# the file's own anonymous namespace; that is a concern only for real headers.
if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

# Source locations in errors and log lines are relative to the top of the tree, so that
# messages do not depend on where a checkout lives.
add_compile_options("-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=")
# ccache with a base directory hands the compiler the same paths relative to the build tree.
file(RELATIVE_PATH VX_SOURCE_FROM_BUILD "${CMAKE_BINARY_DIR}" "${CMAKE_SOURCE_DIR}")
# Depending on the CMake version the result may already end in a slash.
string(REGEX REPLACE "/+$" "" VX_SOURCE_FROM_BUILD "${VX_SOURCE_FROM_BUILD}")
add_compile_options("-fmacro-prefix-map=${VX_SOURCE_FROM_BUILD}/=")

if(VX_SANITIZE AND VX_TSAN)
  message(FATAL_ERROR "VX_SANITIZE and VX_TSAN cannot be combined")
endif()

if(VX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # CTest starts a test program once per test case. Linked position-dependent, it starts without
  # the millions of relocations that the sanitizers' static data needs in a position-independent
  # program (about half of each start).
  add_link_options(-no-pie)
  # clang checks that no offset is added to a null pointer, which RapidJSON's internal stack does
  # while it is still empty; the headers are not ours to change.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(
      "-fsanitize-ignorelist=${CMAKE_CURRENT_LIST_DIR}/clang-sanitizer-ignorelist.txt")
  endif()
endif()

if(VX_TSAN)
  # Boost.Asio's own fences draw GCC's "atomic_thread_fence is not supported" notice in every
  # file that includes it; the sanitizer still sees the atomics themselves.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer
                      $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  add_link_options(-fsanitize=thread)
endif()

# The launcher's HTTP threads free each connection's many small objects on another thread than
# the one that made them. glibc's per-thread caches hold seven blocks of a size, so under load
# most of those frees go through the other arena's lock; jemalloc's caches take them. The user
# service builds and frees a tree of small objects for every user it reads, on whichever of
# its threads has the turn. The sanitizers bring allocators of their own, so there it stays off.
if(VX_SANITIZE OR VX_TSAN)
  set(VX_JEMALLOC_DEFAULT OFF)
else()
  set(VX_JEMALLOC_DEFAULT ON)
endif()
option(VX_JEMALLOC "Link vexmoor-launcher and idcrest with jemalloc" ${VX_JEMALLOC_DEFAULT})
if(VX_JEMALLOC)
  if(VX_SANITIZE OR VX_TSAN)
    message(FATAL_ERROR "VX_JEMALLOC cannot be combined with VX_SANITIZE or VX_TSAN")
  endif()
  find_library(JEMALLOC_LIBRARY jemalloc)
  if(NOT JEMALLOC_LIBRARY)
    message(FATAL_ERROR "VX_JEMALLOC is ON but libjemalloc was not found: install libjemalloc-dev "
                        "(scripts/install-deps does) or configure with -DVX_JEMALLOC=OFF")
  endif()
endif()
