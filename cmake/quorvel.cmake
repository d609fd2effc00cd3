# Small helpers so that every folder declares its target the same way.
#
#   quorvel_library(NAME SRCS a.cpp b.cpp DEPS other_lib ...)
#   quorvel_test(NAME SRCS a_test.cpp DEPS lib ...)
#
# A library named NAME is the folder's target; its tests link into NAME_test.

function(quorvel_library name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  if(ARG_SRCS)
    add_library(${name} STATIC ${ARG_SRCS})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

function(quorvel_test name)
  cmake_parse_arguments(ARG "" "" "SRCS;DEPS" ${ARGN})
  add_executable(${name}_test ${ARG_SRCS})
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The trees are known to the test both as compile definitions (so a test binary also runs by
  # hand) and, for the binary tree, in the environment.
  target_compile_definitions(${name}_test PRIVATE
    QUORVEL_SOURCE_TREE="${PROJECT_SOURCE_DIR}" QUORVEL_BINARY_TREE="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "QUORVEL_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
