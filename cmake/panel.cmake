# Helpers that keep each package's CMakeLists.txt to a few lines.

# panel_package(<package> [RECURSE] DEPS target ... [TEST_DEPS target ...])
# Builds the .cpp files of the calling directory (all but *_test.cpp, *_bench.cpp and
# *_fuzz.cpp; with RECURSE, those of its subfolders too) as the static library panel_<package> (alias panel::<package>); the *_test.cpp
# files become one GoogleTest executable <package>_test registered with CTest (linked with
# panel::testkit, the tests' shared helpers), and the
# *_bench.cpp files one Google Benchmark executable <package>_bench, built but never run by the
# tests. Tests and benchmarks carry line tables only (-g1), in the Debug build too. Tests compile
# at -O0 (the libraries they test keep -O2): -O1 adds two fifths to their compile time, and a
# test's own code runs for microseconds. Benchmarks keep -O2.
#
# The sources of a package, and its test files apart, compile together PANEL_UNITY_BATCH (tests PANEL_UNITY_TEST_BATCH) at a
# time into one translation unit (a unity build): each file spends half of its compile time or
# more parsing the same headers, so a batch of eight test files builds in about a third of the
# CPU time, and a batch of library sources (or of benchmarks) in about half. At -O2 a unit also
# optimises and emits every inline function and template its files use, once per unit, so a
# batch of sixteen library sources costs much less than two of eight; more than sixteen gains
# little and takes more memory (see the compile pool in the top CMakeLists.txt). Test files, at
# -O0 and with less code each, still gain from thirty-two. The files of a batch share one scope, so two files' file-local helpers (even in anonymous namespaces) need different names: a clash
# is an error at best, and at worst a silent overload where a call in one file picks the other
# file's helper. The files of PANEL_UNITY_ALONE below compile by themselves, NO_UNITY compiles
# all sources and tests of a package so, and -DPANEL_UNITY_BATCH=0 those of the whole tree.
set(PANEL_UNITY_BATCH 16 CACHE STRING "files compiled as one unit (0: each alone)")
set(PANEL_UNITY_TEST_BATCH 32 CACHE STRING "test files compiled as one unit")
# Files (or patterns) with a file-local helper named as one of another file of the same package
# (one file of each such pair is enough). A helper named as a standard function (quoted) clashes
# in every unit, since the precompiled headers bring the standard headers into all of them.
set(PANEL_UNITY_ALONE
    internal/certs/renewal_test.cpp
    internal/db/install.cpp
    internal/db/snapshot.cpp
    internal/dns/manager_test.cpp
    internal/dns/records_test.cpp
    internal/dns/switch_test.cpp
    internal/mail/lean.cpp
    internal/mail/sendercheck_test.cpp
    internal/mail/tls_test.cpp
    internal/server/access/api_page.cpp
    internal/server/access/login2fa.cpp
    internal/server/accounts/account.cpp
    internal/server/accounts/jails.cpp
    internal/server/accounts/jails_test.cpp
    internal/server/backups/oauthpages_test.cpp
    internal/server/databases/databases.cpp
    internal/server/databases/dbserver.cpp
    internal/server/dns/dnssys.cpp
    internal/server/dns/domains.cpp
    internal/server/ftp/ftp.cpp
    internal/server/jobs/jobs.cpp
    internal/server/pgsql/pgdatabases.cpp
    internal/server/pgsql/pgserver.cpp
    internal/server/routes.cpp
    internal/server/sites/editor.cpp
    internal/server/sites/mods.cpp
    internal/server/sites/php.cpp
    internal/server/sites/sites.cpp
    internal/server/sites/sites_live_test.cpp
    internal/server/system/mail_settings.cpp
    internal/server/webstack/defvhosts.cpp
    internal/server/webstack/frontserver.cpp
    internal/site/dnscheck_test.cpp
    internal/site/logs_test.cpp
    internal/tmpl/escapers.cpp
    internal/tmpl/tmpl_test.cpp)
function(panel_package name)
  cmake_parse_arguments(ARG "RECURSE;NO_UNITY" "TEST_TIMEOUT" "DEPS;TEST_DEPS;PCH;TEST_PCH" ${ARGN})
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
    panel_unity(panel_${name})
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
    panel_test_options(${name}_test)
    panel_unity(${name}_test)
    target_link_libraries(${name}_test PRIVATE panel_${name} ${ARG_TEST_DEPS} panel::testkit
                          GTest::gmock GTest::gtest_main)
    # TEST_TIMEOUT (seconds) raises ctest's limit for a package whose tests run whole services.
    set(timeout "")
    if(ARG_TEST_TIMEOUT)
      set(timeout TIMEOUT ${ARG_TEST_TIMEOUT})
    endif()
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${name} ${timeout})
  endif()
  if(benches)
    add_executable(${name}_bench ${benches})
    target_compile_options(${name}_bench PRIVATE $<$<CONFIG:Debug>:-g1>)
    panel_unity(${name}_bench)
    target_link_libraries(${name}_bench PRIVATE panel_${name} ${ARG_TEST_DEPS}
                          benchmark::benchmark_main)
  endif()
endfunction()

# The optimisation and debug information of test code (see above), and -pthread, which a test's
# own dependencies may or may not bring, for one set of options that the precompiled headers serve.
function(panel_test_options target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-g1>
                         $<$<CONFIG:RelWithDebInfo,Release>:-O0> -pthread)
endfunction()

# Precompiled headers for the tests: GoogleTest, fmt, tl::expected and the standard headers most
# files include are parsed once for the whole tree instead of once per unit. g++ takes them only
# into a compile with the options and macros they were built with (-O, -pthread, FMT_SHARED), so
# the tests of the packages on base share the ones of panel_pch_test, which compiles as they do
# (allocator, below base, has other macros); the libraries and benchmarks on base share those of
# panel_pch_lib, the same headers at their optimisation. They come with the unity batches, which hide a missing
# include as they do (a build with -DPANEL_UNITY_BATCH=0 shows it), and only where compiles skip
# ccache: it caches no compile that reads a precompiled header unless told to be sloppy about
# macros, and a warm cache serves a build better than they do.
if(PANEL_UNITY_BATCH GREATER 1 AND NOT PANEL_CCACHE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(pch_source ${CMAKE_BINARY_DIR}/pch/pch.cpp)
  file(CONFIGURE OUTPUT ${pch_source} CONTENT "// The precompiled headers' own unit.\n")
  add_library(panel_pch_test OBJECT ${pch_source})
  target_link_libraries(panel_pch_test PRIVATE fmt::fmt tl::expected GTest::gtest)
  target_compile_options(panel_pch_test PRIVATE -Wno-subobject-linkage)
  panel_test_options(panel_pch_test)
  set(PANEL_PCH_HEADERS <algorithm> <chrono> <cstdint> <filesystem> <functional> <map> <memory>
    <mutex> <optional> <set> <string> <string_view> <thread> <utility> <vector> <fmt/format.h>
    <tl/expected.hpp>)
  set(PANEL_TEST_PCH_HEADERS ${PANEL_PCH_HEADERS} <gtest/gtest.h>)
  target_precompile_headers(panel_pch_test PRIVATE ${PANEL_TEST_PCH_HEADERS})
  # The standard headers are most of what a library's unit parses, at -O2 as at -O0.
  add_library(panel_pch_lib OBJECT ${pch_source})
  target_link_libraries(panel_pch_lib PRIVATE fmt::fmt tl::expected)
  target_compile_options(panel_pch_lib PRIVATE -Wno-subobject-linkage -pthread)
  target_precompile_headers(panel_pch_lib PRIVATE ${PANEL_PCH_HEADERS})
endif()

# A test executable of a command (cmd/*) built as the packages' tests are: at -O0, with the tests'
# precompiled headers and with panel::testkit. Its target must link panel::base (directly or
# not), whose fmt macros the precompiled headers were built with.
function(panel_command_test target)
  panel_test_options(${target})
  target_link_libraries(${target} PRIVATE panel::testkit)
  if(TARGET panel_pch_test)
    target_precompile_headers(${target} REUSE_FROM panel_pch_test)
  endif()
endfunction()

# Compiles the sources of a target in unity batches (see above), the tests of a package on base
# with the precompiled headers, unless NO_UNITY or the cache variable turns it off. A package
# whose tests are many units that share a fixture names it in TEST_PCH: its tests then get
# precompiled headers of their own, with that fixture (and all it includes) parsed once. A
# library of many units that all include the same few headers of its own names them in PCH,
# for the same, where those headers take seconds to parse.
macro(panel_unity target)
  if(TARGET panel_pch_test AND "${target}" STREQUAL "panel_${name}" AND ARG_PCH
     AND NOT ARG_NO_UNITY)
    target_precompile_headers(${target} PRIVATE ${PANEL_PCH_HEADERS} ${ARG_PCH})
  elseif(TARGET panel_pch_lib AND "${target}" MATCHES "^panel_${name}$|_bench$" AND NOT ARG_NO_UNITY
         AND (name STREQUAL "base" OR "panel::base" IN_LIST ARG_DEPS))
    # At -O2 with precompiled headers, g++ 12 reports the std::string code it inlines from
    # them (-Warray-bounds, -Wstringop-overread: bounds it cannot see), which it holds back for a
    # header it parsed; the builds with -DPANEL_UNITY_BATCH=0 still warn of the tree's own.
    target_compile_options(${target} PRIVATE -pthread -Wno-array-bounds -Wno-stringop-overread)
    target_precompile_headers(${target} REUSE_FROM panel_pch_lib)
  endif()
  if(TARGET panel_pch_test AND "${target}" MATCHES "_test$" AND NOT ARG_NO_UNITY
     AND (name STREQUAL "base" OR "panel::base" IN_LIST ARG_DEPS))
    if(ARG_TEST_PCH)
      target_precompile_headers(${target} PRIVATE ${PANEL_TEST_PCH_HEADERS} ${ARG_TEST_PCH})
    else()
      target_precompile_headers(${target} REUSE_FROM panel_pch_test)
    endif()
  endif()
  if(PANEL_UNITY_BATCH GREATER 1 AND NOT ARG_NO_UNITY)
    set(batch ${PANEL_UNITY_BATCH})
    if("${target}" MATCHES "_test$")
      set(batch ${PANEL_UNITY_TEST_BATCH})
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
    # A batch includes its sources, so g++ takes a class of one of them with a member of an
    # anonymous-namespace type for a header's, which it warns about; the builds with
    # -DPANEL_UNITY_BATCH=0 still warn where it matters.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    foreach(pattern ${PANEL_UNITY_ALONE})
      file(GLOB alone CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${pattern})
      if(alone)
        set_source_files_properties(${alone} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
endmacro()

# The generated header build_version.h (PANEL_BUILD_VERSION), refreshed at every build.
add_custom_target(panel_build_version
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR}
          -DOUT=${CMAKE_BINARY_DIR}/generated/build_version.h -P ${CMAKE_SOURCE_DIR}/cmake/version.cmake
  BYPRODUCTS ${CMAKE_BINARY_DIR}/generated/build_version.h)
include(${CMAKE_CURRENT_LIST_DIR}/embed.cmake)
