# Helpers that keep each package's CMakeLists.txt to a few lines.

# panel_package(<package> [RECURSE] DEPS target ... [TEST_DEPS target ...])
# Builds the .cpp files of the calling directory (all but *_test.cpp, *_bench.cpp and
# *_fuzz.cpp; with RECURSE, those of its subfolders too) as the static library panel_<package> (alias panel::<package>); the *_test.cpp
# files become one GoogleTest executable <package>_test registered with CTest, and the
# *_bench.cpp files one Google Benchmark executable <package>_bench, built but never run by the
# tests. Tests and benchmarks carry line tables only (-g1): full debug information of their
# optimised code costs a third of their compile time and serves no backtrace.
function(panel_package name)
  cmake_parse_arguments(ARG "RECURSE" "" "DEPS;TEST_DEPS" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  else()
    file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  set(sources "")
  set(tests "")
  set(benches "")
  foreach(f ${all})
    if(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    elseif(f MATCHES "_bench\\.cpp$")
      list(APPEND benches ${f})
    elseif(NOT f MATCHES "_fuzz\\.cpp$")
      list(APPEND sources ${f})
    endif()
  endforeach()

  # A package of headers alone (or one whose first source is still being written) is an
  # interface library, so that it never stops the configure step of the whole tree.
  if(sources)
    add_library(panel_${name} STATIC ${sources})
    target_include_directories(panel_${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(panel_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(panel_${name} INTERFACE)
    target_include_directories(panel_${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(panel_${name} INTERFACE ${ARG_DEPS})
  endif()
  add_library(panel::${name} ALIAS panel_${name})

  if(tests)
    add_executable(${name}_test ${tests})
    target_compile_options(${name}_test PRIVATE $<$<CONFIG:RelWithDebInfo,Debug>:-g1>)
    target_link_libraries(${name}_test PRIVATE panel_${name} ${ARG_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${name})
  endif()
  if(benches)
    add_executable(${name}_bench ${benches})
    target_compile_options(${name}_bench PRIVATE $<$<CONFIG:RelWithDebInfo,Debug>:-g1>)
    target_link_libraries(${name}_bench PRIVATE panel_${name} ${ARG_TEST_DEPS}
                          benchmark::benchmark_main)
  endif()
endfunction()

# The generated header build_version.h (PANEL_BUILD_VERSION), refreshed at every build.
add_custom_target(panel_build_version
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR}
          -DOUT=${CMAKE_BINARY_DIR}/generated/build_version.h -P ${CMAKE_SOURCE_DIR}/cmake/version.cmake
  BYPRODUCTS ${CMAKE_BINARY_DIR}/generated/build_version.h)
include(${CMAKE_CURRENT_LIST_DIR}/embed.cmake)
