# korvex_add_library(name SOURCES...): a static library of one folder, with the project root on the
# include path so that headers are named by folder ("config/json_utils.hpp").
function(korvex_add_library name)
  if(NOT ARGN)
    return()  # a folder whose sources are still to come
  endif()
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${KORVEX_SOURCE_ROOT})
endfunction()

# The header every test source includes, precompiled once per build tree by the test support library
# and reused by each test binary (same compile flags). Only GoogleTest pays: with GCC a larger set
# (nlohmann/json, fmt, the standard headers) costs each source more to load than it saves, as most
# test sources use neither library. A binary whose flags differ (the wizard's, with wxWidgets'
# definitions) names its own list with PRECOMPILE.
set(KORVEX_TEST_HEADERS <gtest/gtest.h>)

# The tests' own code is compiled for a quick build and a faithful debugger view (-Og) where the
# build type optimises; the code under test keeps the build's optimisation. The test support
# library shares these options with the test binaries, which reuse its precompiled headers.
# In the sanitizer tree they are not optimised at all (-O0): a fifth quicker to compile than -Og
# with the instrumentation, and the tests spend their time waiting, not computing.
if(KORVEX_SANITIZE)
  set(KORVEX_TEST_OPTIONS -O0)
else()
  set(KORVEX_TEST_OPTIONS $<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-Og>)
endif()

# korvex_add_test(name LIBS... [LABELS label] [PROPERTIES ...] [PRECOMPILE headers...]): one
# GoogleTest binary; every test case becomes a ctest test, run in a network namespace of its own
# (korvex-isolated-network) so that nothing a test sends leaves the machine. SOURCES are globbed
# from the calling folder and its subfolders, except subfolders with a CMakeLists.txt of their own
# (they build their own binary).
function(korvex_add_test name)
  cmake_parse_arguments(T "" "LABELS" "LIBS;PROPERTIES;PRECOMPILE" ${ARGN})
  if(NOT KORVEX_HEADLESS_TESTS AND NOT "gui" IN_LIST T_LABELS AND NOT "plain" IN_LIST T_LABELS)
    return()
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB_RECURSE own_lists ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(list_file ${own_lists})
    get_filename_component(sub ${list_file} DIRECTORY)
    list(FILTER srcs EXCLUDE REGEX "^${sub}/")
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${T_LIBS} korvex_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${KORVEX_TEST_OPTIONS})
  if(KORVEX_PRECOMPILED_HEADERS)
    if(T_PRECOMPILE)
      target_precompile_headers(${name} PRIVATE ${T_PRECOMPILE})
    else()
      target_precompile_headers(${name} REUSE_FROM korvex_test_support)
    endif()
  endif()
  add_dependencies(${name} korvex-isolated-network)
  set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR $<TARGET_FILE:korvex-isolated-network>)
  # The test list is read right after linking, so ctest only reads lists: the CI runs the tests of
  # one binary while the next is being built (scripts/run-tests.sh). Each test carries one label
  # (the property list takes no lists as values): its binary's, or the one given (gui, plain).
  # The programs a test starts keep their history and logs in the build tree, never in the home
  # folder of whoever runs the tests; tests that read them set folders of their own.
  set(label ${name})
  if(T_LABELS)
    set(label ${T_LABELS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE POST_BUILD DISCOVERY_TIMEOUT 60
                       PROPERTIES
                       ENVIRONMENT "XDG_DATA_HOME=${CMAKE_BINARY_DIR}/test-home/share"
                       ENVIRONMENT_MODIFICATION "XDG_STATE_HOME=set:${CMAKE_BINARY_DIR}/test-home/state"
                       LABELS "${label}" ${T_PROPERTIES})
  set_property(GLOBAL APPEND PROPERTY KORVEX_TEST_BINARIES "${name} ${label}")
endfunction()
