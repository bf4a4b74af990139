# Imported targets for the Debian packages the tree links. Packages name them panel::dep::<lib>.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(LibArchive REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(tomlplusplus REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(tl-expected REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(PostgreSQL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)

pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LDNS REQUIRED IMPORTED_TARGET ldns)
# ldns's common.h defines bool, true and false as macros (false as 0) unless told that they
# exist. In C++ they are keywords already, and the macros turn every later false of the unit
# into an int: a JSON false sent as 0 by a file that shares a unity batch with an ldns user.
set_property(TARGET PkgConfig::LDNS APPEND PROPERTY
             INTERFACE_COMPILE_DEFINITIONS __bool_true_false_are_defined=1)
pkg_check_modules(PSL REQUIRED IMPORTED_TARGET libpsl)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
find_library(PAM_LIBRARY pam REQUIRED)
