# korvex_add_library(name SOURCES...): a static library of one folder, with the project root on the
# include path so that headers are named by folder ("config/json_utils.hpp").
function(korvex_add_library name)
  if(NOT ARGN)
    return()  # a folder whose sources are still to come
  endif()
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${KORVEX_SOURCE_ROOT})
endfunction()

# korvex_add_test(name LIBS... [LABELS ...]): one GoogleTest binary; every test case becomes a
# ctest test. SOURCES are globbed from the calling folder and its subfolders, except subfolders
# with a CMakeLists.txt of their own (they build their own binary).
function(korvex_add_test name)
  cmake_parse_arguments(T "" "" "LIBS;LABELS;PROPERTIES" ${ARGN})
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
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${T_LABELS}" ${T_PROPERTIES})
endfunction()
