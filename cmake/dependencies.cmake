# Every outside library the updater uses, found once for all folders.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Boost 1.74 REQUIRED)
pkg_check_modules(LIBFTDI1 REQUIRED IMPORTED_TARGET libftdi1)
pkg_check_modules(LIBUSB1 REQUIRED IMPORTED_TARGET libusb-1.0)
pkg_check_modules(LIBTELNET REQUIRED IMPORTED_TARGET libtelnet)
if(KORVEX_WITH_GUI)
  find_package(wxWidgets 3.2 REQUIRED COMPONENTS html adv core base)
endif()
if(NOT KORVEX_FUZZ)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  if(KORVEX_BENCH)
    find_package(benchmark QUIET)
  endif()
endif()

# Headers of libftdi1 and libusb without their libraries: production code compiles against the
# real headers and is linked either to the real libraries (korvex_ftdi_real) or to the simulated
# hardware under sim/ (korvex_sim).
add_library(korvex_ftdi_headers INTERFACE)
target_include_directories(korvex_ftdi_headers SYSTEM INTERFACE ${LIBFTDI1_INCLUDE_DIRS} ${LIBUSB1_INCLUDE_DIRS})
add_library(korvex_ftdi_real INTERFACE)
target_link_libraries(korvex_ftdi_real INTERFACE PkgConfig::LIBFTDI1 PkgConfig::LIBUSB1)
