# Helpers that keep each package's CMakeLists.txt to a few lines.

# panel_library(<package> SOURCES a.cpp ... DEPS target ...)
# Builds internal/<package> as the static library panel_<package> (alias panel::<package>).
function(panel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(panel_${name} STATIC ${ARG_SOURCES})
  add_library(panel::${name} ALIAS panel_${name})
  target_include_directories(panel_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(panel_${name} PUBLIC ${ARG_DEPS})
endfunction()

# panel_test(<package> SOURCES a_test.cpp ... DEPS target ...)
# One GoogleTest executable per package, its cases registered with CTest.
function(panel_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_test ${ARG_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${name})
endfunction()

# The generated header build_version.h (PANEL_BUILD_VERSION), refreshed at every build.
add_custom_target(panel_build_version
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR}
          -DOUT=${CMAKE_BINARY_DIR}/generated/build_version.h -P ${CMAKE_SOURCE_DIR}/cmake/version.cmake
  BYPRODUCTS ${CMAKE_BINARY_DIR}/generated/build_version.h)

# panel_bench(<package> SOURCES a_bench.cpp ... DEPS target ...)
# A Google Benchmark executable <package>_bench, built with the tree and run only by hand.
function(panel_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_bench ${ARG_SOURCES})
  target_link_libraries(${name}_bench PRIVATE ${ARG_DEPS} benchmark::benchmark_main)
endfunction()
