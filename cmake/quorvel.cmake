# Small helpers so that every folder declares its target the same way.
#
#   quorvel_library(NAME SRCS a.cpp b.cpp EXPORTS lib ... DEPS other_lib ...)
#   quorvel_test(NAME SRCS a_test.cpp DEPS lib ...)
#
# A library named NAME is the folder's target; its tests link into NAME_test.
#
# A folder with a CMakeLists.txt is a module, and a target sees the headers of its own module, of
# the modules it links and of what those export, no others: there is no include folder for the
# whole tree, so an undeclared include fails to compile. Each module has an include root of its
# own under the build folder, holding the module's path as links to its files
# (build/include/pkg.cron/pkg/cron/cron.hpp -> pkg/cron/cron.hpp), so the sources keep writing
# `#include "pkg/cron/cron.hpp"`. Sub-folders that are modules themselves are left out.
#
# DEPS are what the library's sources use; its users do not see them. EXPORTS are the
# dependencies whose headers the library's own headers include: its users see those too, as
# they must to compile the library's headers. tools/check_includes.py checks, without building,
# that each folder declares every module its files include.

# Sets OUT to the include root of the module in the current folder, staging it on first use.
function(quorvel_module_root out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "." flat ${rel})
  set(root ${PROJECT_BINARY_DIR}/include/${flat})
  get_property(staged DIRECTORY PROPERTY QUORVEL_MODULE_ROOT)
  if(NOT staged)
    # Restaged at every configure, so that a moved or deleted file leaves no link behind.
    file(REMOVE_RECURSE ${root})
    file(MAKE_DIRECTORY ${root}/${rel})
    file(GLOB entries LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
    foreach(entry IN LISTS entries)
      if(NOT EXISTS ${entry}/CMakeLists.txt)
        get_filename_component(name ${entry} NAME)
        file(CREATE_LINK ${entry} ${root}/${rel}/${name} SYMBOLIC)
      endif()
    endforeach()
    set_property(DIRECTORY PROPERTY QUORVEL_MODULE_ROOT ${root})
  endif()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

function(quorvel_library name)
  cmake_parse_arguments(ARG "" "" "SRCS;EXPORTS;DEPS" ${ARGN})
  quorvel_module_root(root)
  if(ARG_SRCS)
    add_library(${name} STATIC ${ARG_SRCS})
    target_include_directories(${name} PUBLIC ${root})
    target_link_libraries(${name} PUBLIC ${ARG_EXPORTS} PRIVATE ${ARG_DEPS})
  else()
    # A header-only library has no sources of its own to use anything privately.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${root})
    target_link_libraries(${name} INTERFACE ${ARG_EXPORTS} ${ARG_DEPS})
  endif()
endfunction()

function(quorvel_test name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  quorvel_module_root(root)
  add_executable(${name}_test ${ARG_SRCS})
  target_include_directories(${name}_test PRIVATE ${root})
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The trees are known to the test both as compile definitions (so a test binary also runs by
  # hand) and, for the binary tree, in the environment.
  target_compile_definitions(${name}_test PRIVATE
    QUORVEL_SOURCE_TREE="${PROJECT_SOURCE_DIR}" QUORVEL_BINARY_TREE="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "QUORVEL_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
